// The output text: a header line and one line per drawn pair.
#ifndef WP2D_WRITER_H_
#define WP2D_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "run_state.h"

namespace wp2d {

// Receives the output in large pieces; returns false with *err to stop.
using ByteSink = std::function<bool(const char*, size_t, std::string*)>;

// Writes the output text to `sink`:
//   dim1_header, fieldDelimiter, dim2_header, "\n"
//   then for each group in order, `count` draws (none when count <= 0):
//   dim1, "\t", dim2, "\n"
// The pairs are state.results when kept; otherwise each group's
// distribution is built again and drawn from a fresh LibcRandom, which gives
// the same pairs.
// REQUIRES: every draw of the run was checked (none fails).
// Returns false with *err when the sink fails.
bool writeOutput(const RunState& state, int32_t count, const ByteSink& sink,
                 std::string* err);

}  // namespace wp2d

#endif  // WP2D_WRITER_H_
