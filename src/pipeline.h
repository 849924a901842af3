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

#include "front_end.h"

namespace wp2d {

// The whole run after the settings are resolved; returns the exit status.
int run(const Settings& settings);

}  // namespace wp2d

#endif  // WP2D_PIPELINE_H_
