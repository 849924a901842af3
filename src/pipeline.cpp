#include "pipeline.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "aggregate.h"
#include "console.h"
#include "input_file.h"
#include "libc_rand.h"
#include "output_file.h"
#include "reader.h"
#include "sampler.h"
#include "writer.h"

namespace wp2d {

namespace {

// Groups are gathered from the notes group by group unless their runs average
// fewer lines than this.
constexpr uint64_t kMinRunRows = 32;

// The input passes through a buffer of this size (more for longer lines).
constexpr size_t kReadBuffer = size_t{1} << 20;

std::string readError(const std::string& path, const std::string& reason) {
  return "Error: reading the input file " + path + " failed: " + reason;
}

}  // namespace

bool loadData(const std::string& path, RunState* state, std::string* err,
              const std::function<bool(std::string*)>& beforeReading) {
  say("Loading input..");
  bool notOpened = false;
  std::string reason;
  InputStream in;
  if (!in.open(path, &notOpened, &reason)) {
    *err = notOpened ? "Error: input file could not be opened"
                     : readError(path, reason);
    return false;
  }
  if (beforeReading && !beforeReading(err)) return false;

  ScanResult scan;
  const ReadOptions options{state->fieldDelimiter,
                            state->inputFile_has_headers};
  const ReadPiece read = [&](char* buf, size_t size, size_t* got,
                             std::string* e) {
    if (in.read(buf, size, got, &reason)) return true;
    *e = readError(path, reason);
    return false;
  };
  if (!scanPieces(read, kReadBuffer, options, path, &scan, err)) return false;
  if (scan.dim1Header) state->dim1_header = std::move(*scan.dim1Header);
  if (scan.dim2Header) state->dim2_header = std::move(*scan.dim2Header);
  state->keys = std::move(scan.keys);
  state->dim2s = std::move(scan.dim2s);
  state->aggregatedData = std::move(scan.groups);
  state->runs = std::move(scan.runs);
  state->notes = std::move(scan.notes);

  say("Sorting input data by " + state->dim1_header + " and then prob..");
  // Groups scattered over many short runs are copied in one pass into
  // place; otherwise each group is gathered from the notes when its turn
  // comes, without holding every row twice.
  state->usePlaced = state->runs.size() > state->aggregatedData.size() &&
                     scan.rows < state->runs.size() * kMinRunRows;
  if (state->usePlaced) {
    placeRows(&state->aggregatedData, state->runs, state->notes,
              &state->placed);
  }
  orderGroups(std::string_view(state->keys.data(), state->keys.size()),
              &state->aggregatedData);
  return true;
}

bool aggregate(RunState* state, int32_t count, DrawCheck* check,
               std::string* err, size_t maxPrecomputedDraws) {
  say("Aggregating data..");
  const std::vector<databydim1>& groups = state->aggregatedData;
  const size_t numGroups = groups.size();
  const bool drawing =
      count > 0 && checkDrawBudget(numGroups, count, &check->budgetError);
  const size_t perGroup = drawing ? static_cast<size_t>(count) : 0;
  const size_t totalDraws = numGroups * perGroup;

  // Groups are visited in the order their rows stand in memory, so the
  // notes (or the placed rows) are read front to back. The draws must follow
  // the groups' key order, so the generator's values are taken up front, in
  // that order, and each group uses its own slice of them; its draws go to
  // the same slice of the results. Only when the draws are too many for that
  // are the groups visited in key order, and drawn again by the writer.
  const bool precomputed = totalDraws <= maxPrecomputedDraws;
  std::vector<size_t> order(numGroups);
  for (size_t k = 0; k < numGroups; ++k) order[k] = k;
  if (precomputed) {
    const auto position = [state](const databydim1& g) {
      return state->usePlaced ? g.first : state->runs[g.firstRun].firstRow;
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return position(groups[a]) < position(groups[b]);
    });
  }
  BigArray<uint32_t> values;
  LibcRandom rng;
  if (precomputed && drawing) {
    values.resize(totalDraws);
    for (size_t i = 0; i < totalDraws; ++i) values[i] = rng.next();
    state->results.resize(totalDraws);
  }
  state->resultsKept = precomputed && drawing;

  RowArray rows, scratch;
  DrawScratch drawScratch;
  size_t overflowAt = SIZE_MAX;  // first group, in key order, that fails
  size_t failedAt = SIZE_MAX;
  for (const size_t k : order) {
    Distribution d;
    if (!buildDistribution(state, groups[k], &rows, &scratch, &d)) {
      overflowAt = std::min(overflowAt, k);
      continue;
    }
    if (!drawing) continue;
    if (!precomputed) {
      if (failedAt == SIZE_MAX && !checkGroupDraws(d.maxKey, count, &rng)) {
        failedAt = k;
      }
      continue;
    }
    const uint32_t* const mine = values.data() + k * perGroup;
    if (!checkGroupValues(d.maxKey, mine, count)) {
      failedAt = std::min(failedAt, k);
      continue;
    }
    if (failedAt != SIZE_MAX || overflowAt != SIZE_MAX) {
      continue;  // nothing will be written from these draws
    }
    const uint32_t* next = mine;
    uint64_t* drawn = state->results.data() + k * perGroup;
    drawGroupWith(
        d.entries, d.n, d.maxKey, count, [&next] { return *next++; },
        &drawScratch, nullptr, [&drawn](const idata& e) { *drawn++ = e.dim2; });
  }
  if (overflowAt != SIZE_MAX) {
    *err = "Error: the probabilities of " + state->dim1_header + " \"" +
           std::string(state->dim1Of(groups[overflowAt])) +
           "\" add up to a sum beyond the largest double "
           "(1.7976931348623157e308); no draw can be made from it";
    return false;
  }
  if (failedAt != SIZE_MAX) {
    check->failed = true;
    check->failedGroup = failedAt;
  }
  return true;
}

bool sample(const RunState& state, const DrawCheck& check, std::string* err) {
  say("Sampling..");
  if (!check.budgetError.empty()) {
    *err = check.budgetError;
    return false;
  }
  if (check.failed) {
    *err =
        "Opss... found a random number higher than the cumProb for "
        "individual ";
    err->append(state.dim1Of(state.aggregatedData[check.failedGroup]));
    *err += ". Sure the sum of the probability is 1 ??";
    return false;
  }
  return true;
}

bool openOutput(const std::string& path, OutputFile* out, std::string* err) {
  std::string reason;
  if (out->open(path, &reason)) return true;
  *err = "Error: file could not be opened for writing";
  return false;
}

bool printOutput(const std::string& path, int32_t count, RunState* state,
                 OutputFile* out, std::string* err) {
  say("Printing output..");
  std::string reason;
  const ByteSink sink = [out](const char* data, size_t size, std::string* e) {
    return out->write(data, size, e);
  };
  if (!writeOutput(*state, count, sink, &reason) || !out->commit(&reason)) {
    out->abandon();
    *err = "Error: writing the output file " + path + " failed: " + reason +
           (out->inPlace() ? "" : "; the file was left as it was");
    return false;
  }
  return true;
}

void printReport(const Settings& settings, const RunState& state) {
  say("");
  say("**** Sampling report ****");
  say("All done.");
  say("Input file used:\t" + settings.inputFileName);
  say("Sampled pairs saved to:\t" + settings.outputFileName);
  say("Found " + std::to_string(state.aggregatedData.size()) + " elements of " +
      state.dim1_header + " for which we sampled " +
      std::to_string(settings.sampleCount) + " " + state.dim2_header +
      " each.");
  say("");
}

int run(const Settings& settings) {
  RunState state;
  state.fieldDelimiter = settings.fieldDelimiter;
  state.inputFile_has_headers = settings.inputFile_has_headers;
  std::string err;
  DrawCheck check;
  // The output is opened once the input is: a target that cannot be made
  // fails the run before any data is read. A failure later abandons it.
  OutputFile out;
  const auto openTarget = [&](std::string* e) {
    return openOutput(settings.outputFileName, &out, e);
  };
  if (!loadData(settings.inputFileName, &state, &err, openTarget) ||
      !aggregate(&state, settings.sampleCount, &check, &err) ||
      !sample(state, check, &err) ||
      !printOutput(settings.outputFileName, settings.sampleCount, &state, &out,
                   &err)) {
    complain(err);
    return 1;
  }
  printReport(settings, state);
  if (!standardOutputOk()) {
    // The output file is complete, but the report that says so was lost;
    // a script must not take the run for a plain success.
    complain("Error: the report could not be written to standard output");
    return 1;
  }
  return 0;
}

}  // namespace wp2d
