// The run: the stages in the order main() calls them, on every worker.
//
//   "Loading input.."          the input is read in chunks on every worker;
//                              rows keep their probability, dim2 text and
//                              group (loader.h)
//   "Sorting input data by X and then prob.."
//                              the groups are put in key order (key_order.h)
//   "Aggregating data.."       range by range of groups in key order, each
//   "Sampling.."               group's rows are gathered (group_rows.h), its
//                              distribution built (distribution.h) and its
//                              draws made (draws.h) and formatted (writer.h)
//   "Printing output.."        the output is complete and given its name
//
// The progress lines come in that order, each before the errors of its
// stage; the work of the middle stages goes on range by range on every
// worker, and the output is written in key order as ranges are done. A
// target that is written in place gets nothing until every draw is known to
// succeed (the output is held back meanwhile), so no failure leaves a
// partial file behind.
#ifndef WP2D_PIPELINE_H_
#define WP2D_PIPELINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front_end.h"
#include "loader.h"
#include "parallel.h"
#include "writer.h"

namespace wp2d {

// The whole run after the settings are resolved; returns the exit status.
int run(const Settings& settings);

// The parts of the run that a run of several processes (mpi_run.h) shares
// out: each process holds the rows of one range of groups in key order and
// aggregates and draws them here, the way run() does for all groups.

// Where a process's groups stand in the whole run: its group 0 is group
// `firstGroup` of the run's key order. A single process holds them all.
struct GroupSlice {
  uint64_t firstGroup = 0;
};

// The decisions of sampleGroups() that take every process of a run of
// several processes; each is called by every process at the same point, the
// same number of times. The defaults are a single process deciding alone.
class RunPeers {
 public:
  virtual ~RunPeers() = default;
  // After every group is built: whether a group of any process cannot be
  // drawn from.
  virtual bool anyBuildFailed(bool here) { return here; }
  // Draws without replacement: the generator values that the groups of the
  // processes before this one take per replicate, given those that this
  // one's take.
  virtual uint64_t valuesBefore(uint64_t here) {
    (void)here;
    return 0;
  }
  // After replicate `replicate` (from 0) is drawn and every piece of it
  // delivered: whether a draw of any process failed.
  virtual bool anyDrawFailed(uint32_t replicate, bool here) {
    (void)replicate;
    return here;
  }
  // Whether every replicate must be drawn and delivered before the next is
  // begun, for anyDrawFailed; alone, the next may begin meanwhile.
  virtual bool replicatesApart() const { return false; }
};

// What sampleGroups() found, by group rank within its LoadedInput.
struct GroupFindings {
  size_t overflowAt = SIZE_MAX;    // the first group whose sum overflows
  size_t emptyAt = SIZE_MAX;       // the first group of total 0 (normalize)
  uint64_t failedAt = UINT64_MAX;  // the first failed draw: replicate *
                                   // in.groups() + group
  uint64_t shortGroups = 0;  // groups with fewer drawable rows than the
                             // count (without replacement)
};

// The output's header line: the dimension names, with a first column
// "replicate" when there are several replicates.
void outputHeader(const Settings& settings, const std::string& dim1Header,
                  const std::string& dim2Header, OutputText* out);

// The work of "Aggregating data.." and "Sampling..": range by range of the
// groups of *in (REQUIRES: orderGroups() was called; the rows of its chunks
// are sorted by range first, sortRowsByRange), on every worker of
// `pool`, builds each group's distribution and, when `drawing` (a count
// above 0 within the pair limit), draws from it as `settings` say, group k
// with the generator values of group slice.firstGroup + k of the run. The
// lines go to *out as pieces 1, 2, ... in output order (piece 0, the header,
// is the caller's). After a failure, the draws that follow are only checked,
// and no further replicate is drawn.
void sampleGroups(LoadedInput* in, const Settings& settings,
                  bool drawing, const GroupSlice& slice, WorkerPool* pool,
                  RunPeers* peers, OrderedOutput* out,
                  GroupFindings* findings);

// The error lines of the middle stages, and of a failed write (`inPlace`:
// the target was written in place, so it may be partly written).
std::string overflowError(const std::string& dim1Header,
                          std::string_view dim1);
std::string emptyError(const std::string& dim1Header, std::string_view dim1);
std::string drawFailure(std::string_view dim1);
std::string writeError(const std::string& path, const std::string& reason,
                       bool inPlace);

// The report of a complete run over `groups` groups.
void printReport(const Settings& settings, uint64_t groups,
                 const std::string& dim1Header, const std::string& dim2Header,
                 uint64_t shortGroups);

}  // namespace wp2d

#endif  // WP2D_PIPELINE_H_
