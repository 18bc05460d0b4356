#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs
# each for a bounded time, several at once. Not part of scripts/test.sh.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Seeds come from fuzz/corpus/<target>; the growing corpus lives in
# build-fuzz/corpus/<target> and anything found in build-fuzz/findings/<target>.
# Exits non-zero when a target found a crash, leak or broken property.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

# libstdc++ 12's <expected> needs a clang whose concepts are C++20 complete.
cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++; do
  if command -v "$candidate" >/dev/null &&
     printf '#include <expected>\nstd::expected<int,int> e;\n' |
       "$candidate" -std=c++2b -fsyntax-only -x c++ - 2>/dev/null; then
    cxx=$candidate
    break
  fi
done
if [ -z "$cxx" ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get install -y clang-19 libclang-rt-19-dev >/dev/null
  cxx=clang++-19
fi
cc=${cxx/clang++/clang}

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

CC=$cc CXX=$cxx cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMET_FUZZ=ON -DQUILLMET_TESTS=OFF -DQUILLMET_BENCH=OFF >/dev/null
# The machine may be shared: no more compilers at once than fuzzers later.
cmake --build build-fuzz --target fuzz_all -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build-fuzz/logs
status=0
running=0
# Faults of deep nesting show only in long inputs (100,000 levels are 200 KB),
# so what reads network JSON is fuzzed with inputs of up to 1 MiB.
max_len_of() {
  case $1 in
    json_document | manifest) echo 1048576 ;;
    *) echo 16384 ;;
  esac
}
run_one() {
  local target=$1
  local corpus=build-fuzz/corpus/$target findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  "build-fuzz/fuzz/${target}_fuzz" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" \
    -max_len="$(max_len_of "$target")" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    >"build-fuzz/logs/$target.log" 2>&1
}
pids=()
names=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  names+=("$target")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}" 2>/dev/null; then :; fi
done
printf '%-22s %12s %8s  %s\n' target executions exec/s findings
for target in "${targets[@]}"; do
  log=build-fuzz/logs/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "build-fuzz/findings/$target" -type f | wc -l)
  printf '%-22s %12s %8s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$found"
  if [ "$found" -gt 0 ] || grep -q "ERROR: libFuzzer\|SUMMARY: .*Sanitizer" "$log"; then
    status=1
    grep -m3 "property broken\|ERROR:\|SUMMARY:" "$log" | sed 's/^/    /'
  fi
done
exit $status
