#!/usr/bin/env bash
# Static analysis of the program's sources: clang-tidy (bugprone, performance
# and cert checks) and cppcheck. Every finding is either fixed or carries a
# NOLINT comment that says why it stays. Needs a configured build/ with
# compile_commands.json (cmake --preset release).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || cmake --preset release >/dev/null

mapfile -t sources < <(ls src/*.cpp | grep -v '_test\.cpp$')
status=0
clang-tidy -p build --quiet --warnings-as-errors='*' \
  --checks='-*,bugprone-*,performance-*,cert-*' "${sources[@]}" || status=1
cppcheck --enable=warning,performance,portability --std=c++20 --quiet \
  --inline-suppr --error-exitcode=1 -I src "${sources[@]}" || status=1
exit "$status"
