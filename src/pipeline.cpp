#include "pipeline.h"

#include "aggregate.h"
#include "console.h"
#include "output_file.h"
#include "reader.h"
#include "sampler.h"
#include "writer.h"

namespace wp2d {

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

  ReadResult read;
  ReadOptions options{state->fieldDelimiter, state->inputFile_has_headers};
  if (!readRecords(state->input.text(), options, path, &read, err)) {
    return false;
  }
  if (read.dim1Header) state->dim1_header = std::string(*read.dim1Header);
  if (read.dim2Header) state->dim2_header = std::string(*read.dim2Header);

  say("Sorting input data by " + state->dim1_header + " and then prob..");
  groupRows(&read);
  orderGroups(state->input.text(), &read.groups);
  sortGroups(&read.rows, read.groups);

  say("Aggregating data..");
  state->inputdata = std::move(read.rows);
  state->aggregatedData = std::move(read.groups);
  return buildCumulative(state->input.text(), state->dim1_header,
                         &state->inputdata, &state->aggregatedData, err);
}

bool sample(const RunState& state, int32_t count, std::string* err) {
  say("Sampling..");
  if (!checkDrawBudget(state.aggregatedData.size(), count, err)) return false;
  size_t failed = 0;
  if (!checkDraws(state.aggregatedData, count, &failed)) {
    *err = "Opss... found a random number higher than the cumProb for "
           "individual ";
    err->append(state.dim1Of(state.aggregatedData[failed]));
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
  if (!loadData(settings.inputFileName, &state, &err) ||
      !sample(state, settings.sampleCount, &err) ||
      !printOutput(settings.outputFileName, settings.sampleCount, &state,
                   &err)) {
    complain(err);
    return 1;
  }
  printReport(settings, state);
  return 0;
}

}  // namespace wp2d
