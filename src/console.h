// Lines on standard output and standard error. Every line is flushed as it
// is written, so the two streams interleave in the order of writing.
#ifndef WP2D_CONSOLE_H_
#define WP2D_CONSOLE_H_

#include <string_view>

namespace wp2d {

// Writes text and a line feed to standard output, then flushes.
void say(std::string_view text);

// Writes text and a line feed to standard error, then flushes.
void complain(std::string_view text);

// Whether every line written to standard output so far reached it (a full
// disk or a closed pipe makes it false).
bool standardOutputOk();

// Writes one error line to standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace wp2d

#endif  // WP2D_CONSOLE_H_
