#include "pipeline.h"

#include "aggregate.h"
#include "console.h"
#include "output_file.h"
#include "reader.h"
#include "sampler.h"
#include "writer.h"
#include "libc_rand.h"

namespace wp2d {

namespace {

// Output lines beyond this many bytes are not kept in memory; the writer
// then draws again as it writes.
constexpr size_t kKeptResultBytes = size_t{512} << 20;

// Groups are read from the text group by group unless their runs average
// fewer lines than this.
constexpr uint64_t kMinRunRows = 32;

}  // namespace

bool loadData(const std::string& path, RunState* state, std::string* err) {
  say("Loading input..");
  bool notOpened = false;
  std::string reason;
  if (!state->input.load(path, &notOpened, &reason)) {
    *err = notOpened ? "Error: input file could not be opened"
                     : "Error: reading the input file " + path +
                           " failed: " + reason;
    return false;
  }

  if (state->input.text().size() >= kMaxInputSize) {
    *err = "Error: the input file " + path + " is larger than 256 TiB";
    return false;
  }
  ScanResult scan;
  const ReadOptions options{state->fieldDelimiter,
                            state->inputFile_has_headers};
  if (!scanInput(state->input.text(), options, path, &scan, err)) {
    return false;
  }
  if (scan.dim1Header) state->dim1_header = std::string(*scan.dim1Header);
  if (scan.dim2Header) state->dim2_header = std::string(*scan.dim2Header);
  state->aggregatedData = std::move(scan.groups);
  state->runs = std::move(scan.runs);

  say("Sorting input data by " + state->dim1_header + " and then prob..");
  // Groups scattered over many short runs are read in one pass into place;
  // otherwise each group is read straight from the text when its turn
  // comes, without holding every row in memory.
  state->usePlaced = state->runs.size() > state->aggregatedData.size() &&
                     scan.rows < state->runs.size() * kMinRunRows;
  if (state->usePlaced) {
    placeRows(state->input.text(), state->fieldDelimiter,
              &state->aggregatedData, state->runs, &state->placed);
  }
  orderGroups(state->input.text(), &state->aggregatedData);
  return true;
}

bool aggregate(RunState* state, int32_t count, DrawCheck* check,
               std::string* err) {
  say("Aggregating data..");
  const std::vector<databydim1>& groups = state->aggregatedData;
  bool drawing = count > 0 &&
                 checkDrawBudget(groups.size(), count, &check->budgetError);
  state->resultsKept = drawing;

  const std::string_view text = state->input.text();
  const char delim = state->fieldDelimiter;
  LibcRandom rng;
  RowArray rows, scratch;
  DrawScratch drawScratch;
  for (size_t k = 0; k < groups.size(); ++k) {
    Distribution d;
    if (!buildDistribution(state, groups[k], &rows, &scratch, &d)) {
      *err = "Error: the probabilities of " + state->dim1_header + " \"" +
             std::string(state->dim1Of(groups[k])) +
             "\" add up to a sum beyond the largest double "
             "(1.7976931348623157e308); no draw can be made from it";
      return false;
    }
    if (!drawing) continue;
    bool drawn;
    if (state->resultsKept) {
      const std::string_view dim1 = state->dim1Of(groups[k]);
      drawn = drawGroup(d.entries, d.n, d.maxKey, count, &rng,
                        &drawScratch, text.data(), [&](const idata& e) {
                          appendPair(dim1, dim2Text(text, delim, e.dim2),
                                     &state->results);
                        });
      if (state->results.size() > kKeptResultBytes) {
        // Too large to hold: the writer will draw again as it writes.
        state->results = BigArray<char>();
        state->resultsKept = false;
      }
    } else {
      drawn = checkGroupDraws(d.maxKey, count, &rng);
    }
    if (!drawn) {
      check->failed = true;
      check->failedGroup = k;
      drawing = false;  // the run will stop; only overflows still matter
    }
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
    *err = "Opss... found a random number higher than the cumProb for "
           "individual ";
    err->append(state.dim1Of(state.aggregatedData[check.failedGroup]));
    *err += ". Sure the sum of the probability is 1 ??";
    return false;
  }
  return true;
}

bool printOutput(const std::string& path, int32_t count, RunState* state,
                 std::string* err) {
  say("Printing output..");
  OutputFile out;
  std::string reason;
  if (!out.open(path, &state->input, &reason)) {
    *err = "Error: file could not be opened for writing";
    return false;
  }
  const ByteSink sink = [&out](const char* data, size_t size,
                               std::string* e) {
    return out.write(data, size, e);
  };
  if (!writeOutput(*state, count, sink, &reason) || !out.commit(&reason)) {
    out.abandon();
    *err = "Error: writing the output file " + path + " failed: " + reason +
           (out.inPlace() ? "" : "; the file was left as it was");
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
  say("Found " + std::to_string(state.aggregatedData.size()) +
      " elements of " + state.dim1_header + " for which we sampled " +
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
  if (!loadData(settings.inputFileName, &state, &err) ||
      !aggregate(&state, settings.sampleCount, &check, &err) ||
      !sample(state, check, &err) ||
      !printOutput(settings.outputFileName, settings.sampleCount, &state,
                   &err)) {
    complain(err);
    return 1;
  }
  printReport(settings, state);
  return 0;
}

}  // namespace wp2d
