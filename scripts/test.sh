#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything, runs clang-tidy and the whole test suite
# headless: unit tests need no display; every end-to-end test starts its own
# X server, window manager and private session bus. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# The sources as clang-format 19 writes them; any difference fails.
./scripts/format.sh --check
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
# clang-tidy with the repository's .clang-tidy over src/; any finding fails.
./scripts/lint.sh build
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
# No ambient display or bus leaks into the tests.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs" "$@"
# The unit tests once more, built with ASan and UBSan in a build of their own
# (only the unit-test programs are built there).
./scripts/sanitize.sh unit "$@"
