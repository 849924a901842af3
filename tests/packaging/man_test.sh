#!/usr/bin/env bash
# Checks the manual page: man and groff render it without a single warning,
# its .TH line carries the project version, and every long option of the
# usage text appears in it and in the bash completion file.
# Usage: man_test.sh MAN_PAGE COMPLETION_FILE EXECUTABLE VERSION
set -u
page=$1 completion=$2 exe=$3 version=$4
for tool in man groff; do
  command -v "$tool" >/dev/null || {
    echo "SKIP: $tool is not installed (apt-get install man-db groff-base)"
    exit 77
  }
done
export LC_ALL=C.UTF-8
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Warnings are the only thing either tool may write to standard error.
err=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
  fail "man -l exited with status $?"
[[ -z $err ]] || fail "man -l warned:"$'\n'"$err"
err=$(groff -man -ww -z "$page" 2>&1) || fail "groff exited with status $?"
[[ -z $err ]] || fail "groff -ww warned:"$'\n'"$err"

grep -q "^\.TH WEIGHTEDPICKER2D 1 [0-9-]* \"weightedPicker 2D $version\"" \
  "$page" || fail ".TH line does not name version $version:" \
  "$(grep '^\.TH' "$page")"

# --help writes nothing but the usage text (and exits with status 1).
usage=$("$exe" --help)
options=$(grep -o -- '--[a-z_]*' <<<"$usage")
[[ -n $options ]] || fail "no long option found in the usage text"
for long in $options; do
  grep -q -- "\\\\-\\\\-${long#--}" "$page" ||
    fail "$long is in the usage text but not in the manual page"
  grep -q -- "$long" "$completion" ||
    fail "$long is in the usage text but not in the completion file"
done

[[ $failures -eq 0 ]] && echo "manual page: all checks passed"
exit $((failures > 0))
