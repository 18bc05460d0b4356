#!/usr/bin/env bash
# Formats the C and C++ sources with the pinned clang-format, or with
# --check reports every difference and fails on one.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-19
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  "$format" --dry-run --Werror "${files[@]}"
else
  "$format" -i "${files[@]}"
fi
