// Lines on standard output and standard error. Every line is flushed as it
// is written, so the two streams interleave in the order of writing.
#ifndef WP2D_CONSOLE_H_
#define WP2D_CONSOLE_H_

#include <string_view>

namespace wp2d {

// Where the banner, the progress lines and the report go: standard output
// (the default), standard error (when standard output carries the sample),
// or nowhere (--quiet). Errors and warnings always go to standard error.
enum class Chatter { kStandardOutput, kStandardError, kQuiet };
void setChatter(Chatter chatter);

// In a run of several processes, every process but the first says nothing:
// after this call its standard output and standard error go to /dev/null,
// whoever writes to them (the usage text, say(), complain()), and progress
// is not shown. urgent() and fatal() still reach the standard error the
// process started with: the only word from a process that must end at once.
void muteConsole();

// Writes text and a line feed to standard error, muted or not, and flushes.
void urgent(std::string_view text);

// Writes text and a line feed where the chatter goes, then flushes.
void say(std::string_view text);

// Writes text and a line feed to standard error, then flushes.
void complain(std::string_view text);

// Whether every line said so far reached its stream (a full disk makes it
// false).
bool chatterOk();

// Writes one error line to standard error (urgent()) and ends the process
// with status 1.
[[noreturn]] void fatal(std::string_view text);

// A line of progress on standard error, rewritten in place: only when
// standard error is a terminal and the chatter is not quiet. Any line said
// or complained meanwhile first clears it. Safe to call from any thread.
bool progressShown();
void showProgress(std::string_view text);
void clearProgress();

}  // namespace wp2d

#endif  // WP2D_CONSOLE_H_
