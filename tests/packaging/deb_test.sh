#!/usr/bin/env bash
# Builds the Debian package with cpack into a scratch directory, checks its
# control fields and contents, unpacks it with dpkg -x and runs the unpacked
# binary on the bundled example.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION
set -u
build=$1 src=$2 version=$3
for tool in cpack dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || {
    echo "SKIP: $tool is not installed"
    exit 77
  }
done
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cd "$scratch" || exit 1
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" \
  >cpack.log 2>&1; then
  cat cpack.log
  echo "FAIL: cpack -G DEB failed"
  exit 1
fi
debs=("$scratch"/pkg/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  cat cpack.log
  echo "FAIL: expected one .deb, found: ${debs[*]##*/}"
  exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == weightedpicker2d ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
for lib in libc6 libstdc++6; do
  [[ ", $(field Depends)," == *", $lib "* ]] ||
    fail "Depends lacks $lib: $(field Depends)"
done

root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
for pair in \
  usr/bin/weightedpicker2d: \
  usr/share/man/man1/weightedpicker2d.1:packaging/weightedpicker2d.1 \
  usr/share/bash-completion/completions/weightedpicker2d:packaging/weightedpicker2d.bash-completion; do
  installed=$root/${pair%%:*} source=${pair#*:}
  if [[ ! -f $installed ]]; then
    fail "${pair%%:*} is not in the package"
  elif [[ -n $source ]] && ! cmp -s "$installed" "$src/$source"; then
    fail "${pair%%:*} differs from $source"
  fi
done
[[ -x $root/usr/bin/weightedpicker2d ]] ||
  fail "usr/bin/weightedpicker2d is not executable"

mkdir run && cd run || exit 1
"$root/usr/bin/weightedpicker2d" -i "$src/examples/fruit_by_region.tsv" \
  -s 3 -o out.tsv >stdout 2>stderr
status=$?
[[ $status -eq 0 ]] || fail "the packaged binary exited with status $status"
[[ ! -s stderr ]] || fail "standard error: $(cat stderr)"
grep -qx 'Found 4 elements of region for which we sampled 3 product each.' \
  stdout || fail "no report line on standard output: $(cat stdout)"
cmp -s out.tsv "$src/tests/packaging/fruit_by_region_s3.tsv" ||
  fail "out.tsv differs from tests/packaging/fruit_by_region_s3.tsv:" \
    "$(diff out.tsv "$src/tests/packaging/fruit_by_region_s3.tsv")"

[[ $failures -eq 0 ]] && echo "debian package: all checks passed"
exit $((failures > 0))
