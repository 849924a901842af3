#!/usr/bin/env bash
# Builds the Debian package with cpack into a scratch directory, checks its
# control fields and contents, unpacks it with dpkg -x and runs the unpacked
# binary on the bundled example. With --lintian, runs lintian on the package
# instead, which must report no error and no warning.
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION [--lintian]
set -u
build=$1 src=$2 version=$3 mode=${4:-}
tools=(cpack dpkg dpkg-deb gzip)
[[ $mode == --lintian ]] && tools+=(lintian)
for tool in "${tools[@]}"; do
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

if [[ $mode == --lintian ]]; then
  # Informational notes may stay (a few are false positives for this
  # binary); an error or a warning fails.
  lintian "$deb" >lintian.log 2>&1
  if grep -q '^[EW]: ' lintian.log; then
    cat lintian.log
    echo "FAIL: lintian reports errors or warnings"
    exit 1
  fi
  cat lintian.log
  echo "lintian: no errors or warnings"
  exit 0
fi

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
# Every file of the package, and what it holds: the source file, or for a
# .gz the source file compressed with gzip -9n (no name, no time stamp).
doc=usr/share/doc/weightedpicker2d
expected="usr/bin/weightedpicker2d:
usr/share/bash-completion/completions/weightedpicker2d:packaging/weightedpicker2d.bash-completion
$doc/changelog.gz:packaging/changelog
$doc/copyright:packaging/copyright
usr/share/man/man1/weightedpicker2d.1.gz:packaging/weightedpicker2d.1"
listed=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[[ $listed == "$(cut -d: -f1 <<<"$expected")" ]] ||
  fail "the package holds other files:"$'\n'"$listed"
while IFS=: read -r file source; do
  installed=$root/$file
  if [[ ! -f $installed ]]; then
    fail "$file is not in the package"
  elif [[ -z $source ]]; then
    continue
  elif [[ $file == *.gz ]]; then
    if ! gzip -dc "$installed" | cmp -s - "$src/$source"; then
      fail "$file does not unpack to $source"
    fi
    # Bytes 4-7 of a gzip header are the time stamp; flag 8 a stored name.
    header=$(od -An -tu1 -N8 "$installed" | tr -s ' ')
    [[ $header == " 31 139 8 0 0 0 0 0" ]] ||
      fail "$file has a name or a time stamp in its header:$header"
  elif ! cmp -s "$installed" "$src/$source"; then
    fail "$file differs from $source"
  fi
done <<<"$expected"
head -n 1 "$src/packaging/changelog" |
  grep -q "^weightedpicker2d ($version) " ||
  fail "packaging/changelog does not start with version $version:" \
    "$(head -n 1 "$src/packaging/changelog")"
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
