// The stages of a run, in the order main() calls them. Each writes its
// progress line first; on a fatal condition each returns false with *err
// holding the one error line to print (status 1, nothing after it runs).
#ifndef WP2D_PIPELINE_H_
#define WP2D_PIPELINE_H_

#include <string>

#include "front_end.h"
#include "run_state.h"

namespace wp2d {

// Reads the input file, groups its rows, orders the groups and builds their
// cumulative distributions ("Loading input..", "Sorting input data by ...",
// "Aggregating data..").
bool loadData(const std::string& path, RunState* state, std::string* err);

// Checks that every draw of the run can be served ("Sampling..").
bool sample(const RunState& state, int32_t count, std::string* err);

// Draws and writes the output file ("Printing output..").
bool printOutput(const std::string& path, int32_t count, RunState* state,
                 std::string* err);

// The closing report.
void printReport(const Settings& settings, const RunState& state);

// The whole run after the settings are resolved; returns the exit status.
int run(const Settings& settings);

}  // namespace wp2d

#endif  // WP2D_PIPELINE_H_
