/*
 * Puts messages and a rewritable progress line on the process's two output streams. Message
 * writers take one mutex and erase any pending progress line before their text, so lines from
 * several threads don't mix. Muting redirects the descriptors themselves and keeps a copy of
 * standard error, which urgent messages write to directly.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace wp2d {
namespace {

Chatter gChatter = Chatter::kStandardOutput;

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

bool gProgressOnScreen = false;
bool gMuted = false;
int gUnmutedError = STDERR_FILENO;  // standard error as the process started

// Clears a progress line from the terminal. REQUIRES: consoleMutex held.
void clearProgressLocked() {
  if (!gProgressOnScreen) return;
  std::cerr << "\r\033[K" << std::flush;
  gProgressOnScreen = false;
}

}  // namespace

void setChatter(Chatter chatter) { gChatter = chatter; }

void muteConsole() {
  std::cout.flush();
  std::cerr.flush();
  // The copy gets the lowest free descriptor from 3 up, so the dup2 calls below cannot overwrite
  // it.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || devNull < 0) return;  // then the lines stay visible
  gUnmutedError = saved;
  ::dup2(devNull, STDOUT_FILENO);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);
  gMuted = true;
}

void urgent(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  clearProgressLocked();
  std::cout.flush();
  std::string line(text);
  line += '\n';
  // write may accept only part of the line: if 4 of 10 bytes go out, the next pass offers the
  // other 6. An error ends the loop and drops the rest.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n =
        ::write(gUnmutedError, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void say(std::string_view text) {
  if (gChatter == Chatter::kQuiet) return;
  std::lock_guard<std::mutex> lock(consoleMutex());
  clearProgressLocked();
  if (gChatter == Chatter::kStandardError) {
    std::cerr << text << std::endl;
  } else {
    std::cout << text << std::endl;
  }
}

bool chatterOk() {
  switch (gChatter) {
    case Chatter::kStandardOutput:
      // A stream's error state sticks, so a failure on an earlier line also shows here.
      return static_cast<bool>(std::cout.flush());
    case Chatter::kStandardError:
      return static_cast<bool>(std::cerr.flush());
    case Chatter::kQuiet:
      break;
  }
  return true;
}

void complain(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  clearProgressLocked();
  std::cout.flush();
  std::cerr << text << std::endl;
}

void fatal(std::string_view text) {
  if (gMuted) {
    urgent(text);
  } else {
    complain(text);
  }
  std::exit(1);
}

bool progressShown() {
  // Tested once, at the first call; later muting is caught by gMuted instead.
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal && gChatter != Chatter::kQuiet && !gMuted;
}

void showProgress(std::string_view text) {
  if (!progressShown()) return;
  std::lock_guard<std::mutex> lock(consoleMutex());
  // Erasing after the text removes the tail of a longer previous line.
  std::cerr << '\r' << text << "\033[K" << std::flush;
  gProgressOnScreen = true;
}

void clearProgress() {
  std::lock_guard<std::mutex> lock(consoleMutex());
  clearProgressLocked();
}

}  // namespace wp2d
