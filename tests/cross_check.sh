#!/usr/bin/env bash
# Cross check: the tool built for i686, aarch64 and s390x (big-endian) with
# Debian's cross compilers (static, tests off, -O2) and run under qemu-user
# must write exactly what the native build writes.
#
#   cross_check.sh SOURCE_DIR WORK_DIR NATIVE_EXE E2E_TESTS CROSS_COMPARE
#
# 1. A target that can only evaluate doubles in x87 excess precision is
#    refused at configure time (i686 with -mfpmath=387).
# 2. Each target's tool is built in WORK_DIR/<target> (kept, so later runs
#    only rebuild what changed).
# 3. The end-to-end tables (E2E_TESTS, whose expectations are exact) run
#    against each cross-built tool under its emulator.
# 4. Seeded random inputs (CROSS_COMPARE: ties, keys on thresholds, sums
#    near the largest double, long decimals at every buffer position) run
#    natively and on each target; output file, standard output (with the
#    compile line normalised), standard error and status must be identical.
#    Differing cases are kept in WORK_DIR/differing.
#
# Settings: WP2D_CROSS_SEED (default 16), WP2D_CROSS_CASES (default 200),
# WP2D_CROSS_TARGETS (a subset such as "s390x i686").
# Exit status: 0 all identical, 1 a difference or a failed build, 77 when a
# cross compiler or qemu is missing (CTest reports the test as skipped).
set -uo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 SOURCE_DIR WORK_DIR NATIVE_EXE E2E_TESTS CROSS_COMPARE" >&2
  exit 2
fi
src=$1
work=$2
native=$3
e2e=$4
compare=$5
seed=${WP2D_CROSS_SEED:-16}
count=${WP2D_CROSS_CASES:-200}

declare -A pids
declare -A emulator=([i686]=qemu-i386 [aarch64]=qemu-aarch64 [s390x]=qemu-s390x)
targets=(${WP2D_CROSS_TARGETS:-i686 aarch64 s390x})

missing=()
for t in "${targets[@]}"; do
  [ -n "${emulator[$t]:-}" ] || { echo "unknown target $t" >&2; exit 2; }
  command -v "$t-linux-gnu-g++" >/dev/null || missing+=("g++-$t-linux-gnu")
  command -v "${emulator[$t]}" >/dev/null || missing+=("${emulator[$t]} (qemu-user)")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross check skipped: missing ${missing[*]}"
  exit 77
fi

mkdir -p "$work"
failed=0
start=$(date +%s)
lap=$start
step() {
  local now
  now=$(date +%s)
  echo "  ($((now - lap)) s)"
  lap=$now
}

# 1. The configure-time refusal of x87 arithmetic.
echo "== i686 with x87 arithmetic is refused"
rm -rf "$work/x87"
if cmake -S "$src" -B "$work/x87" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/i686-linux-gnu.cmake" \
    -DWP2D_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-mfpmath=387 \
    >"$work/x87.log" 2>&1; then
  echo "FAIL: configure accepted -mfpmath=387"
  failed=1
elif ! grep -q "evaluates double arithmetic in excess precision" \
    "$work/x87.log"; then
  echo "FAIL: configure failed without the excess-precision message:"
  tail -20 "$work/x87.log"
  failed=1
else
  echo "refused"
fi
rm -rf "$work/x87"
step

# 2. Builds.
for t in "${targets[@]}"; do
  echo "== build $t"
  dir="$work/$t"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    if ! cmake -S "$src" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$t-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
        -DCMAKE_EXE_LINKER_FLAGS=-static -DWP2D_BUILD_TESTS=OFF \
        >"$work/$t-configure.log" 2>&1; then
      echo "FAIL: configure for $t:"
      tail -20 "$work/$t-configure.log"
      rm -rf "$dir"
      exit 1
    fi
  fi
  if ! nice cmake --build "$dir" --target weightedpicker2d -j2 \
      >"$work/$t-build.log" 2>&1; then
    echo "FAIL: build for $t:"
    grep -E "error|Error" "$work/$t-build.log" | head -20
    exit 1
  fi
  grep -c "warning:" "$work/$t-build.log" | sed 's/^/warnings: /'
  step
done

# 3. The end-to-end tables on each target, all at once: the runs wait on
#    process start-up and the emulator more than on the processor. The
#    cross builds have no decompression libraries (no cross -dev packages),
#    so the tables of compressed input are left out.
echo "== end-to-end tables"
no_codecs='-PipelineInput.EachCompressedFormatGivesThePlainRun'
no_codecs+=':PipelineInput.ConcatenatedCompressedPartsAreOneStream'
no_codecs+=':PipelineInput.TruncatedOrCorruptCompressedInputFailsCleanly'
for t in "${targets[@]}"; do
  WP2D_E2E_EXE="$work/$t/weightedpicker2d" \
    WP2D_E2E_WRAPPER="$(command -v "${emulator[$t]}")" "$e2e" \
    --gtest_brief=1 --gtest_filter="$no_codecs" >"$work/$t-e2e.log" 2>&1 &
  pids[$t]=$!
done
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    echo "$t: $(grep -E "^\[  PASSED  \]" "$work/$t-e2e.log")"
  else
    echo "FAIL on $t (${emulator[$t]}):"
    grep -E "Failure|FAILED|Which is|Expected" "$work/$t-e2e.log" | head -40
    failed=1
  fi
done
step

# 4. Seeded inputs, native against each target.
echo "== seeded inputs (WP2D_CROSS_SEED=$seed, WP2D_CROSS_CASES=$count)"
rm -rf "$work/differing"
compareArgs=()
for t in "${targets[@]}"; do
  compareArgs+=("$t" "$(command -v "${emulator[$t]}")" "$work/$t/weightedpicker2d")
done
"$compare" "$seed" "$count" "$work/differing" "$native" "${compareArgs[@]}" ||
  failed=1
step

echo "== total $(($(date +%s) - start)) s"
if [ $failed -ne 0 ]; then
  echo "cross check FAILED"
  exit 1
fi
echo "cross check passed: ${targets[*]}"
exit 0
