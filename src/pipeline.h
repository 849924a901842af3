// The stages of a run, in the order main() calls them. Each writes its
// progress line first; on a fatal condition each returns false with *err
// holding the one error line to print (status 1, nothing after it runs).
#ifndef WP2D_PIPELINE_H_
#define WP2D_PIPELINE_H_

#include <cstddef>
#include <functional>
#include <string>

#include "front_end.h"
#include "output_file.h"
#include "run_state.h"

namespace wp2d {

// What the aggregation pass learned about the draws, for the sampling stage.
struct DrawCheck {
  std::string budgetError;  // the run asks for too many pairs
  bool failed = false;      // a draw found no entry ...
  size_t failedGroup = 0;   // ... first in this group
};

// Reads the input file, checks every line, finds the groups and orders them
// ("Loading input..", "Sorting input data by ..."). `beforeReading`, when
// given, is called once the input is open and before any of it is read; a
// false return ends loading with the *err it filled.
bool loadData(const std::string& path, RunState* state, std::string* err,
              const std::function<bool(std::string*)>& beforeReading = {});

// Generator values taken up front at most (4 bytes each) by aggregate();
// beyond this the groups are visited in key order instead.
inline constexpr size_t kMaxPrecomputedDraws = size_t{1} << 25;

// Builds every group's cumulative distribution and makes the group's draws
// from it right away, keeping the drawn pairs as output lines when they are
// not too many ("Aggregating data.."). Fails when a group's running sum
// leaves the finite doubles (the first such group in key order is named);
// draw failures are only recorded in *check. Up to maxPrecomputedDraws
// draws in all, groups are visited in the order their rows stand in memory;
// above it, in key order, and the pairs are not kept.
bool aggregate(RunState* state, int32_t count, DrawCheck* check,
               std::string* err,
               size_t maxPrecomputedDraws = kMaxPrecomputedDraws);

// Reports what the draws found ("Sampling..").
bool sample(const RunState& state, const DrawCheck& check, std::string* err);

// Opens the output file `path` into *out (see OutputFile::open), failing
// with the fixed line "Error: file could not be opened for writing".
bool openOutput(const std::string& path, OutputFile* out, std::string* err);

// Writes the output file opened by openOutput() and commits it, or abandons
// it on failure ("Printing output.."); `path` names it in the error line.
bool printOutput(const std::string& path, int32_t count, RunState* state,
                 OutputFile* out, std::string* err);

// The closing report.
void printReport(const Settings& settings, const RunState& state);

// The whole run after the settings are resolved; returns the exit status.
int run(const Settings& settings);

}  // namespace wp2d

#endif  // WP2D_PIPELINE_H_
