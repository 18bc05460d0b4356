#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file in
# src/ that the build's compilation database lists. The kept checks are
# errors, so any finding fails the step.
#
#   scripts/lint.sh [build-dir [file-regex ...]]
#                                 build-dir defaults to build, configured and built
#                                 first, since sources include generated headers;
#                                 file regexes narrow the run to matching sources
#   LINT_JOBS=n                   parallel clang-tidy runs (default: the cores, at most 6)
# Exits non-zero on any finding or when clang-tidy cannot parse a file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
shift || true
files=("$@")
# Generated sources in the build tree are not ours to lint: by default only
# the files under src/ of this checkout.
[ ${#files[@]} -eq 0 ] && files=("^$root/src/")
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; configure and build first" >&2
  exit 2
fi
jobs=${LINT_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
# The findings only: not each file's command line nor clang-tidy's counts of
# what it suppressed in system headers.
set +e
run-clang-tidy-19 -p "$build" -j "$jobs" -quiet -clang-tidy-binary clang-tidy-19 "${files[@]}" 2>&1 |
  grep --line-buffered -v -E -e '^\[ *[0-9]+/[0-9]+\]\[[0-9.]+s\] clang-tidy' -e '^[0-9]+ warnings? generated\.$' \
    -e '^Suppressed [0-9]+ warnings' -e '^Use -(header-filter|system-headers)' -e '^$'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || echo "lint: clang-tidy found problems (see above)" >&2
exit "$status"
