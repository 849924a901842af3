#include "libc_rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace wp2d {
namespace {

TEST(LibcRandom, FirstValuesOfAnUnseededProcess) {
  LibcRandom rng;
  const uint32_t want[] = {1804289383, 846930886, 1681692777, 1714636915,
                           1957747793};
  for (uint32_t w : want) EXPECT_EQ(rng.next(), w);
}

TEST(LibcRandom, ValuesStayBelowTwoToThe31) {
  LibcRandom rng;
  for (int i = 0; i < 100000; ++i) ASSERT_LT(rng.next(), 2147483648u);
}

#ifdef __GLIBC__
// Started with WP2D_EMIT_RAND=N in its environment, this test binary does
// nothing but write the first N values of rand() of its own fresh process to
// standard output, then exits. The test below runs it that way.
const bool kRandEmitter = [] {
  const char* count = std::getenv("WP2D_EMIT_RAND");
  if (count == nullptr) return false;
  const long n = std::strtol(count, nullptr, 10);
  static uint32_t chunk[4096];
  for (long done = 0; done < n;) {
    long k = 0;
    for (; k < 4096 && done < n; ++k, ++done) {
      chunk[k] = static_cast<uint32_t>(rand());
    }
    const char* p = reinterpret_cast<const char*>(chunk);
    size_t left = static_cast<size_t>(k) * sizeof(uint32_t);
    while (left > 0) {
      const ssize_t w = write(STDOUT_FILENO, p, left);
      if (w <= 0) _exit(2);
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  _exit(0);
}();

TEST(LibcRandom, MatchesGlibcRandOfAFreshProcess) {
  constexpr int kValues = 1'000'000;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("WP2D_EMIT_RAND", std::to_string(kValues).c_str(), 1);
    execl("/proc/self/exe", "libc_rand_emitter", static_cast<char*>(nullptr));
    _exit(3);
  }
  close(fds[1]);
  LibcRandom rng;
  uint32_t buffer[4096];
  char* raw = reinterpret_cast<char*>(buffer);
  size_t carry = 0;
  int seen = 0;
  for (;;) {
    const ssize_t n = read(fds[0], raw + carry, sizeof buffer - carry);
    if (n <= 0) break;
    carry += static_cast<size_t>(n);
    const size_t whole = carry / sizeof(uint32_t);
    for (size_t i = 0; i < whole; ++i, ++seen) {
      ASSERT_EQ(buffer[i], rng.next()) << "value " << seen;
    }
    const size_t rest = carry % sizeof(uint32_t);
    std::memmove(raw, raw + whole * sizeof(uint32_t), rest);
    carry = rest;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, kValues);
}
#endif

}  // namespace
}  // namespace wp2d
