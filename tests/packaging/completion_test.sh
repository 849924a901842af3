#!/usr/bin/env bash
# Sources the bash completion file and checks what it offers for a table of
# command lines. Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1" || exit 1

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch data.tsv data2.tsv 'with space.tsv' other.txt
mkdir dir

failures=0
# check EXPECTED WORD... : completes the last WORD as bash would, with the
# words already split at bash's word breaks, and compares the offered words
# (sorted, one per line) with EXPECTED.
check() {
  local want=$1
  shift
  COMP_WORDS=(weightedpicker2d "$@")
  COMP_CWORD=$#
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _weightedpicker2d weightedpicker2d "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  want=$(printf '%s\n' "$want" | LC_ALL=C sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL: weightedpicker2d $*"
    echo "  want: ${want//$'\n'/ | }"
    echo "  got:  ${got//$'\n'/ | }"
    failures=$((failures + 1))
  fi
}

all=$'-h\n--help\n-i\n--input_file\n-o\n--output_file\n-d\n--field_delimiter'
all+=$'\n-s\n--sample\n-n\n--noheaders\n--threads\n--seed\n--replicates'
all+=$'\n--without-replacement\n--normalize\n-q\n--quiet\n--columns'
data=$'data.tsv\ndata2.tsv'
files=$'data.tsv\ndata2.tsv\ndir\nother.txt\nwith space.tsv'

# Option names.
check "$all" ''
check "$all" -
check $'--help\n--input_file\n--output_file\n--field_delimiter\n--sample\n--noheaders\n--threads\n--seed\n--replicates\n--without-replacement\n--normalize\n--quiet\n--columns' --
check $'--sample\n--seed' -i data.tsv --s
check $'--noheaders\n--normalize' --no
check "$all" -s 3 ''
check '' stray
# File names after the input and output options, in every form.
check "$data" -i da
check "$data" --input_file da
check "$files" -o ''
check "$data" --output_file = da
check "$files" --input_file =
check $'--input_file=data.tsv\n--input_file=data2.tsv' --input_file=da
check 'with space.tsv' -i wi
check "$data" -hi da
check "$all" -idata.tsv ''
# `true` after -n and --noheaders.
check true -n ''
check true -n t
check true --noheaders ''
check true --noheaders = t
check --noheaders=true --noheaders=
check true -hn ''
check '' -n x
# Nothing to offer for a delimiter or a count.
check '' -d ''
check '' --field_delimiter ''
check '' -s ''
check '' --sample =

complete -p weightedpicker2d >/dev/null || {
  echo "FAIL: no completion registered for weightedpicker2d"
  failures=$((failures + 1))
}
[[ $failures -eq 0 ]] && echo "completion: all cases passed"
exit $((failures > 0))
