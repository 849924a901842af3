#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "distribution.h"
#include "draws.h"
#include "group_rows.h"
#include "input_file.h"
#include "libc_rand.h"
#include "loader.h"
#include "output_file.h"
#include "parallel.h"
#include "writer.h"

namespace wp2d {
namespace {

constexpr size_t kNone = SIZE_MAX;

// A range's output goes on to the ordered output once it holds this much.
constexpr size_t kDeliverAt = size_t{4} << 20;

// What the middle stages found, for every group in key order.
struct Findings {
  std::atomic<size_t> overflowAt{kNone};  // first group whose sum overflows
  std::atomic<size_t> failedAt{kNone};    // first group whose draw fails
  bool anyFailure() const {
    return overflowAt.load(std::memory_order_relaxed) != kNone ||
           failedAt.load(std::memory_order_relaxed) != kNone;
  }
};

// How the draws are made.
struct DrawSettings {
  int32_t count = 0;     // per group
  bool drawing = false;  // count > 0 and within the pair limit
  char delim = '\t';
};

// A worker's reusable memory for the ranges it takes.
struct RangeWork {
  GroupRows rows;
  RowArray scratch;
  DrawScratch drawScratch;
  OutputText text;
};

// Gathers, builds and draws one range of groups and delivers its lines as
// piece `piece` of the output.
void processRange(const LoadedInput& in, const GroupRange& range,
                  const DrawSettings& d, size_t piece, RangeWork* work,
                  Findings* findings, OrderedOutput* out) {
  work->rows.gather(in, range);
  const auto count = static_cast<uint64_t>(d.drawing ? d.count : 0);
  // Group k draws values k * count ... of the one sequence.
  LibcRandom rng;
  if (d.drawing) rng.jump(range.first * count);
  for (size_t k = range.first; k < range.last; ++k) {
    RowEntry* const rows = work->rows.rows(k);
    const size_t n = work->rows.count(k);
    sortRows(rows, n, &work->scratch);
    double maxKey = 0;
    if (!buildCumulative(rows, n, &maxKey)) {
      atomicMin(&findings->overflowAt, k);
      rng.discard(count);
      continue;
    }
    if (!d.drawing) continue;
    if (findings->anyFailure()) {
      // Nothing will be written: only whether a draw fails matters.
      if (!checkGroupDraws(maxKey, d.count, &rng)) {
        atomicMin(&findings->failedAt, k);
      }
      continue;
    }
    const std::string_view dim1 = in.keyOfRank(k);
    uint64_t used = 0;
    const bool ok = drawGroupWith(
        rows, n, maxKey, d.count,
        [&rng, &used] {
          ++used;
          return rng.next();
        },
        &work->drawScratch,
        [&](const RowEntry& e) { work->text.pair(dim1, dim2Of(e, d.delim)); });
    if (!ok) {
      atomicMin(&findings->failedAt, k);
      rng.discard(count - used);
    }
    if (work->text.size() >= kDeliverAt) out->deliver(piece, &work->text, false);
  }
  out->deliver(piece, &work->text, true);
}

// Rows per range: few ranges, since each goes over every row's group once,
// but enough for every worker and a bounded buffer each.
uint64_t rowsPerRange(uint64_t rows, unsigned workers) {
  constexpr uint64_t kMin = uint64_t{1} << 16;
  constexpr uint64_t kMax = uint64_t{1} << 22;
  return std::clamp<uint64_t>(rows / (uint64_t{4} * workers) + 1, kMin, kMax);
}

// Draws per range: keeps a range's output text to some tens of megabytes.
constexpr uint64_t kDrawsPerRange = uint64_t{1} << 20;

std::string writeError(const std::string& path, const std::string& reason,
                       bool inPlace) {
  return "Error: writing the output file " + path + " failed: " + reason +
         (inPlace ? "" : "; the file was left as it was");
}

std::string overflowError(const std::string& dim1Header,
                          std::string_view dim1) {
  std::string e = "Error: the probabilities of " + dim1Header + " \"";
  e.append(dim1);
  e += "\" add up to a sum beyond the largest double "
       "(1.7976931348623157e308); no draw can be made from it";
  return e;
}

std::string drawFailure(std::string_view dim1) {
  std::string e =
      "Opss... found a random number higher than the cumProb for "
      "individual ";
  e.append(dim1);
  e += ". Sure the sum of the probability is 1 ??";
  return e;
}

void printReport(const Settings& settings, size_t groups,
                 const std::string& dim1Header,
                 const std::string& dim2Header) {
  say("");
  say("**** Sampling report ****");
  say("All done.");
  say("Input file used:\t" + settings.inputFileName);
  say("Sampled pairs saved to:\t" + settings.outputFileName);
  say("Found " + std::to_string(groups) + " elements of " + dim1Header +
      " for which we sampled " + std::to_string(settings.sampleCount) + " " +
      dim2Header + " each.");
  say("");
}

// The run from the first stage to the report; returns false with *err, the
// error line, on a fatal condition.
bool runStages(const Settings& settings, WorkerPool* pool, std::string* err) {
  std::string dim1Header = "Dim1";
  std::string dim2Header = "Dim2";

  say("Loading input..");
  InputStream input;
  bool notOpened = false;
  std::string reason;
  if (!input.open(settings.inputFileName, &notOpened, &reason)) {
    *err = notOpened ? "Error: input file could not be opened"
                     : "Error: reading the input file " +
                           settings.inputFileName + " failed: " + reason;
    return false;
  }
  OutputFile output;
  if (!output.open(settings.outputFileName, &reason)) {
    *err = "Error: file could not be opened for writing";
    return false;
  }
  LoadedInput in;
  const ReadOptions options{settings.fieldDelimiter,
                            settings.inputFile_has_headers};
  const InputReader reader{
      [&input](char* buf, size_t size, size_t* got, std::string* e) {
        return input.read(buf, size, got, e);
      },
      chunkSizeFor(input.size(), pool->size())};
  if (!loadRows(reader, options, settings.inputFileName, pool, &in, err)) {
    input.checkDataAfterError(settings.inputFileName, err);
    return false;
  }
  if (in.dim1Header) dim1Header = *in.dim1Header;
  if (in.dim2Header) dim2Header = *in.dim2Header;

  say("Sorting input data by " + dim1Header + " and then prob..");
  orderGroups(pool, &in);

  say("Aggregating data..");
  DrawSettings d;
  d.count = settings.sampleCount;
  d.delim = settings.fieldDelimiter;
  std::string budgetError;
  d.drawing =
      d.count > 0 && checkDrawBudget(in.groups(), d.count, &budgetError);

  // A target written in place gets nothing before every draw is known to
  // succeed; any other goes to a temporary file that only a complete run
  // names.
  HeldOutput held;
  const ByteSink toFile = [&output](const char* p, size_t n, std::string* e) {
    return output.write(p, n, e);
  };
  const ByteSink toHeld = [&held](const char* p, size_t n, std::string* e) {
    return held.add(p, n, e);
  };
  OrderedOutput ordered(output.inPlace() ? &toHeld : &toFile);
  {
    OutputText header;
    header.header(dim1Header, settings.fieldDelimiter, dim2Header);
    ordered.deliver(0, &header, true);
  }
  const std::vector<GroupRange> ranges = splitGroups(
      in, rowsPerRange(in.rows, pool->size()),
      d.drawing ? static_cast<uint64_t>(d.count) : 0, kDrawsPerRange);
  Findings findings;
  TaskCounter tasks(ranges.size());
  pool->runOnAll([&](unsigned) {
    RangeWork work;
    size_t r;
    while (tasks.next(&r)) {
      processRange(in, ranges[r], d, r + 1, &work, &findings, &ordered);
    }
  });
  if (findings.overflowAt != kNone) {
    *err = overflowError(dim1Header, in.keyOfRank(findings.overflowAt));
    return false;
  }

  say("Sampling..");
  if (!budgetError.empty()) {
    *err = budgetError;
    return false;
  }
  if (findings.failedAt != kNone) {
    *err = drawFailure(in.keyOfRank(findings.failedAt));
    return false;
  }

  say("Printing output..");
  if (!ordered.ok(&reason) ||
      (output.inPlace() && !held.replay(toFile, &reason)) ||
      !output.commit(&reason)) {
    output.abandon();
    *err = writeError(settings.outputFileName, reason, output.inPlace());
    return false;
  }
  printReport(settings, in.groups(), dim1Header, dim2Header);
  return true;
}

}  // namespace

int run(const Settings& settings) {
  WorkerPool pool(settings.threads);
  std::string err;
  if (!runStages(settings, &pool, &err)) {
    complain(err);
    return 1;
  }
  if (!standardOutputOk()) {
    // The output file is complete, but the report that says so was lost;
    // a script must not take the run for a plain success.
    complain("Error: the report could not be written to standard output");
    return 1;
  }
  return 0;
}

}  // namespace wp2d
