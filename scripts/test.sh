#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything, runs clang-tidy and the whole test suite
# headless: unit tests need no display; every end-to-end test starts its own
# X server, window manager and private session bus. Beside the suite, the unit
# tests once more under ASan and UBSan. Exits non-zero on any failure.
#
# clang-tidy looks only at what differs from the last tree it passed (see
# scripts/lint.sh); LINT_FULL=1 lints every source, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# The sources as clang-format 19 writes them; any difference fails.
./scripts/format.sh --check
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

# The unit tests built with ASan and UBSan in a build of their own (only the
# unit-test programs are built there), at a lower priority than the lint and
# the suite, which leave cores idle; its output is shown once it ends.
sanitizer_log=build/sanitize-unit.log
set -m
nice -n 10 ./scripts/sanitize.sh unit "$@" >"$sanitizer_log" 2>&1 &
sanitizer=$!
set +m
# Its whole process group goes when this script stops early.
trap 'kill -- -"$sanitizer" 2>/dev/null || true' EXIT

# clang-tidy with the repository's .clang-tidy over src/; any finding fails.
./scripts/lint.sh build
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
status=0
# No ambient display or bus leaks into the tests.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs" "$@" || status=1

sanitizer_status=0
wait "$sanitizer" || sanitizer_status=$?
trap - EXIT
echo "== the unit tests under ASan and UBSan (scripts/sanitize.sh unit; log in $sanitizer_log)"
if [ "$sanitizer_status" -eq 0 ]; then
  grep -E '^[0-9]+% tests passed|^Total Test time' "$sanitizer_log" || true
else
  cat "$sanitizer_log"
  status=1
fi
exit "$status"
