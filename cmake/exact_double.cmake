# Every double operation must be rounded to double precision on its own:
# the Kahan sums, the cumulative keys, their comparison with the thresholds
# and the conversion of probability texts all rely on it, and with it the
# same input gives the same draws on every machine. (-ffp-contract=off in
# WP2D_FP_FLAGS keeps the compiler from fusing a multiply and an add.)
#
# 32-bit x86 computes in the x87 unit's 80-bit format by default, which
# rounds twice and keeps more range than a double; there the build selects
# SSE2 double arithmetic. Any target that still evaluates doubles in excess
# precision (FLT_EVAL_METHOD other than 0, for example because of an added
# -mfpmath=387) is refused here, at configure time.
include(CheckCXXSourceCompiles)

# The compiler's own view of the target, so a toolchain file or a -m32 in
# CMAKE_CXX_FLAGS counts as well as the processor name.
unset(WP2D_TARGET_X86_32 CACHE)
check_cxx_source_compiles([=[
#if !defined(__i386__)
#error not 32-bit x86
#endif
int main() { return 0; }
]=] WP2D_TARGET_X86_32)
if(WP2D_TARGET_X86_32)
  # Ahead of the user's flags, for every target of the build: an explicit
  # other choice there (-mfpmath=387) still wins, and is refused below.
  string(PREPEND CMAKE_CXX_FLAGS "-msse2 -mfpmath=sse ")
endif()

# Checked on every configure: flags may have changed since the last one.
unset(WP2D_EXACT_DOUBLE CACHE)
list(JOIN WP2D_FP_FLAGS " " CMAKE_REQUIRED_FLAGS)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <cfloat>
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error double operations are evaluated in excess precision
#endif
int main() { return 0; }
]=] WP2D_EXACT_DOUBLE)
unset(CMAKE_REQUIRED_QUIET)
if(NOT WP2D_EXACT_DOUBLE)
  message(FATAL_ERROR
    "This target evaluates double arithmetic in excess precision "
    "(FLT_EVAL_METHOD is not 0 with the flags \"${CMAKE_CXX_FLAGS} "
    "${CMAKE_REQUIRED_FLAGS}\"), as the x87 unit of 32-bit x86 does. "
    "weightedPicker 2D needs every double operation rounded to double "
    "precision, or the same input could give different draws than on other "
    "machines, so it does not build here. On 32-bit x86 the build selects "
    "SSE2 (-msse2 -mfpmath=sse) by itself: remove any flag that overrides "
    "it (such as -mfpmath=387) and use a processor with SSE2.")
endif()
unset(CMAKE_REQUIRED_FLAGS)
