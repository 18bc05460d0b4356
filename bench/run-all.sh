#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them, one after another. Each
# prints its figures and exits 0 whatever they are; this script fails only
# when the build does.
#
#   bench/run-all.sh [runs]    (runs for the start-up and peer benchmarks, default 5)
#   BUILD_DIR=... to use another build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_BENCH=ON >/dev/null
cmake --build "$build"
export QUILLMET_BUILD_DIR=$PWD/$build
export QUILLMET_E2E_APP=$PWD/$build/tests/e2e/quillmet-e2e
# No ambient display or bus: every benchmark starts its own.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

section() { printf '\n== %s\n' "$1"; }
run() { "$@" || echo "(exited $?)"; }

for program in "$build"/bench/*/*_bench; do
  [ -x "$program" ] || continue
  section "$(basename "$program")"
  run "$program"
done
for script in bench/*/*_bench.py bench/peers/peers.py bench/peers/cpu.py bench/startup/loader_instructions.py; do
  [ -f "$script" ] || continue
  section "$script"
  case "$script" in
    */startup_bench.py|*/recovery_bench.py|*/peers.py) run /usr/bin/python3 "$script" "$runs" ;;
    *) run /usr/bin/python3 "$script" ;;
  esac
done
