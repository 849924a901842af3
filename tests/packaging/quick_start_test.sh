#!/usr/bin/env bash
# Runs README.md's quick-start command as a new user would, on a machine
# without GoogleTest: the first sh block under "## Quick start", with
# -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON added to its first cmake call. It runs
# in a scratch directory that mirrors the source tree (symbolic links to its
# entries, no build directory), so neither the source nor any build tree is
# touched. Checks that configure says the tests are off, that the command
# succeeds, and that the run wrote the expected sample of the example.
# Usage: quick_start_test.sh SOURCE_DIR
set -u
src=$1
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cmd=$(awk '/^## Quick start/{f=1} f&&/^```sh/{getline; print; exit}' \
  "$src/README.md")
if [[ $cmd != "cmake -S . -B build "* ]]; then
  echo "FAIL: README's quick-start command does not start with" \
    "'cmake -S . -B build ': $cmd"
  exit 1
fi
cmd="cmake -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ${cmd#cmake }"

mkdir "$scratch/src" || exit 1
for entry in "$src"/*; do
  case ${entry##*/} in
    build*) ;;
    *) ln -s "$entry" "$scratch/src/${entry##*/}" || exit 1 ;;
  esac
done

cd "$scratch/src" || exit 1
echo "+ $cmd"
if ! bash -c "$cmd" >log 2>&1; then
  cat log
  echo "FAIL: the quick-start command failed"
  exit 1
fi
grep -q 'GoogleTest was not found, so the tests are off' log ||
  fail "configure did not say that the tests are off"
grep -qx 'Found 4 elements of region for which we sampled 3 product each.' \
  log || fail "no report line in the output"
cmp -s sampling_results.txt "$src/tests/packaging/fruit_by_region_s3.tsv" ||
  fail "sampling_results.txt differs from" \
    "tests/packaging/fruit_by_region_s3.tsv:" \
    "$(diff sampling_results.txt "$src/tests/packaging/fruit_by_region_s3.tsv")"

[[ $failures -eq 0 ]] && echo "quick start: all checks passed"
exit $((failures > 0))
