#include "libc_rand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The first values after srand(seed), recorded from the GNU C library on
// x86-64 Linux. Seeds of 2^31 and more pin the library's 32-bit signed
// running word; 0 is taken as 1.
TEST(LibcRandom, FirstValuesOfSeededSequences) {
  struct Case {
    uint32_t seed;
    uint32_t want[5];
  };
  const Case cases[] = {
      {0u, {1804289383, 846930886, 1681692777, 1714636915, 1957747793}},
      {1u, {1804289383, 846930886, 1681692777, 1714636915, 1957747793}},
      {2u, {1505335290, 1738766719, 190686788, 260874575, 747983061}},
      {42u, {71876166, 708592740, 1483128881, 907283241, 442951012}},
      {2147483647u,
       {1065668062, 2142264300, 1066566375, 1064012770, 2141034222}},
      {2147483648u, {1336741213, 1210407648, 1447044896, 337392383, 82502902}},
      {4294967295u, {254925627, 1205188300, 366127624, 1401405153, 76053476}},
  };
  for (const Case& c : cases) {
    LibcRandom rng(c.seed);
    for (uint32_t w : c.want) EXPECT_EQ(rng.next(), w) << "seed " << c.seed;
  }
}

// The state as far as next() shows it: enough values to cover all 31 words
// several times over.
std::vector<uint32_t> upcoming(LibcRandom rng) {
  std::vector<uint32_t> values(100);
  for (uint32_t& v : values) v = rng.next();
  return values;
}

LibcRandom stepped(LibcRandom rng, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) rng.next();
  return rng;
}

LibcRandom jumped(LibcRandom rng, uint64_t n) {
  rng.jump(n);
  return rng;
}

// Offsets around the lags (3, 31), the seeding's 310, the size of the
// window and the bits of n, from generators whose ring starts at several
// positions (0, 5, 29 and 31 values already taken).
TEST(LibcRandom, JumpMatchesStepping) {
  const uint64_t offsets[] = {
      0,  1,  2,   3,    28,   30,   31,    32,
      33, 62, 310, 1000, 4095, 4096, 65537, (uint64_t{1} << 20) + 7};
  for (uint32_t seed : {1u, 42u, 4294967295u}) {
    for (int taken : {0, 5, 29, 31}) {
      const LibcRandom start = stepped(LibcRandom(seed), taken);
      for (uint64_t n : offsets) {
        EXPECT_EQ(upcoming(jumped(start, n)), upcoming(stepped(start, n)))
            << "seed " << seed << ", " << taken << " taken, jump " << n;
      }
    }
  }
}

// discard() steps below some length and jumps from it on; both agree.
TEST(LibcRandom, DiscardMatchesStepping) {
  for (uint64_t n : {0, 1, 8191, 8192, 8193, 100000}) {
    LibcRandom rng(7);
    rng.next();
    const LibcRandom start = rng;
    rng.discard(n);
    EXPECT_EQ(upcoming(rng), upcoming(stepped(start, n))) << "discard " << n;
  }
}

// Far offsets, where stepping takes too long for a test: jump(a + b) must
// equal jump(a) then jump(b), and jump(a) then a few steps.
TEST(LibcRandom, JumpsCompose) {
  constexpr uint64_t k31 = uint64_t{1} << 31;
  constexpr uint64_t k32 = uint64_t{1} << 32;
  const struct {
    uint64_t a, b;
  } cases[] = {
      {k31 - 1, 1},
      {k31, 1},
      {k31, k31},
      {k31 - 1000, 1000},
      {k32, 5},
      {k32 + 5, k32 - 5},
      {uint64_t{1} << 40, (uint64_t{1} << 40) + 3},
      {uint64_t{1} << 63, (uint64_t{1} << 63) - 1},
      {0x0123456789abcdefu, 0x0fedcba987654321u},
  };
  for (uint32_t seed : {1u, 4294967295u}) {
    const LibcRandom start = stepped(LibcRandom(seed), 11);
    for (const auto& c : cases) {
      const std::vector<uint32_t> whole = upcoming(jumped(start, c.a + c.b));
      EXPECT_EQ(upcoming(jumped(jumped(start, c.a), c.b)), whole)
          << "seed " << seed << ", jump " << c.a << " + " << c.b;
      if (c.b <= 1000) {
        EXPECT_EQ(upcoming(stepped(jumped(start, c.a), c.b)), whole)
            << "seed " << seed << ", jump " << c.a << ", step " << c.b;
      }
    }
  }
}

// Values far into the sequence, recorded by stepping the C library's own
// generator (random_r after srandom_r(seed), TYPE_3) that many times: the
// value that follows `index` values.
TEST(LibcRandom, JumpReachesRecordedFarValues) {
  const struct {
    uint32_t seed;
    uint64_t index;
    uint32_t want;
  } cases[] = {
      {1u, 2147483647u, 52479496},
      {1u, 2147483648u, 850182889},
      {1u, 2147483649u, 2103788022},
      {1u, 4294967295u, 2061227136},
      {1u, 4294967301u, 7603450},
      {1u, 8589934595u, 1040325632},
      {4294967295u, 2147483647u, 1455920203},
      {4294967295u, 2147483648u, 2074042333},
      {4294967295u, 2147483649u, 1381363459},
      {4294967295u, 4294967295u, 724602278},
      {4294967295u, 4294967301u, 1896675489},
      {4294967295u, 8589934595u, 209767375},
  };
  for (const auto& c : cases) {
    LibcRandom rng(c.seed);
    rng.jump(c.index);
    EXPECT_EQ(rng.next(), c.want) << "seed " << c.seed << ", index " << c.index;
  }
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

// rand() is one generator per process, so each seed is set right before its
// row is read.
TEST(LibcRandom, MatchesGlibcSrand) {
  constexpr int kValues = 3'000'000;
  for (uint32_t seed :
       {0u, 1u, 2u, 42u, 2147483647u, 2147483648u, 4294967295u}) {
    srand(seed);
    LibcRandom rng(seed);
    int mismatch = -1;
    uint32_t got = 0, want = 0;
    for (int i = 0; i < kValues; ++i) {
      want = static_cast<uint32_t>(rand());
      got = rng.next();
      if (got != want) {
        mismatch = i;
        break;
      }
    }
    EXPECT_EQ(mismatch, -1) << "seed " << seed << ": value " << mismatch
                            << " is " << got << ", rand() gives " << want;
  }
}
#endif

}  // namespace
}  // namespace wp2d
