// Invariant checks for the fuzz targets: a failed check names itself on
// stderr and traps, which libFuzzer reports as a crash with the input saved.
#ifndef WP2D_FUZZ_FUZZ_CHECK_H_
#define WP2D_FUZZ_FUZZ_CHECK_H_

#include <cstdio>

#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      __builtin_trap();                                                     \
    }                                                                       \
  } while (false)

#endif  // WP2D_FUZZ_FUZZ_CHECK_H_
