#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers.
#
#   scripts/sanitize.sh asan   the whole suite with ASan + UBSan in build-asan
#   scripts/sanitize.sh unit   only the unit tests with ASan + UBSan in build-asan-unit
#                              (what scripts/test.sh runs)
#   scripts/sanitize.sh tsan   the unit tests and the threaded parts (worker pool, dialog
#                              rendezvous, bus thread, update flow) with TSan in build-tsan
#   scripts/sanitize.sh        asan, then tsan
# Extra arguments go to ctest. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
shift || true
root=$PWD
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

# The gtest programs whose tests carry `label`, as the configured build lists them.
gtest_targets() {
  grep -o 'TEST_TARGET=[^ ]* .*TEST_PROPERTIES=[^"]*"' "$1/build.ninja" |
    sed -n "s/TEST_TARGET=\([^ ]*\) .*TEST_PROPERTIES=LABELS;$2[;\"].*/\1/p" | sort -u
}

write_suppressions() {
  local dir=$1
  mkdir -p "$dir"
  # Leaks LeakSanitizer sees in code this project does not build, in tests
  # that host a WebKit view in their own process: both are caches those
  # libraries fill once and keep until exit on purpose.
  cat >"$dir/lsan.supp" <<'SUPP'
# fontconfig's configuration and font cache, loaded by GTK at the first text layout.
leak:libfontconfig.so
# JavaScriptCore's per-process VM structures.
leak:libjavascriptcoregtk-4.1.so
SUPP
  # GLib, GTK and WebKit are not instrumented: TSan sees the malloc/free/memset
  # and pthread calls they make but not the futex-based locks that order them,
  # so memory GLib hands from one thread to another (GDBus's worker thread,
  # GTask results, GType registration) looks racy. Each entry below is limited
  # to what those libraries do themselves: `called_from_lib` drops only the
  # intercepted calls made from inside them, `race_top` only races whose
  # innermost frame is theirs. Every access made by our own code, including
  # in callbacks those libraries run, is still checked.
  cat >"$dir/tsan.supp" <<'SUPP'
called_from_lib:libglib-2.0.so
called_from_lib:libgobject-2.0.so
called_from_lib:libgio-2.0.so
called_from_lib:libjavascriptcoregtk-4.1.so
called_from_lib:libwebkit2gtk-4.1.so
# Font lookup (fontconfig through Pango) and GSettings' dconf backend run
# their own worker threads, opened by GTK's dialogs and file choosers.
called_from_lib:libfontconfig.so
called_from_lib:libpangoft2-1.0.so
called_from_lib:libdconfsettings.so
called_from_lib:libgtk-3.so
race_top:libglib-2.0.so
race_top:libgobject-2.0.so
race_top:libgio-2.0.so
race_top:libgtk-3.so
race_top:libgdk-3.so
race_top:libwebkit2gtk-4.1.so
race_top:libjavascriptcoregtk-4.1.so
# GType's recursive mutexes are set up inside GLib, where TSan cannot see that
# they are recursive, so a nested lock looks like a double lock.
mutex:libgobject-2.0.so
# The same for GDK's thread lock, a GMutex made inside GLib.
mutex:libgdk-3.so
SUPP
}

run_ctest() {
  local build=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "$@"
}

# Reports go to files, so that none is lost in a test's captured standard
# error or in a child process whose exit status nobody reads.
reports_dir() { echo "$root/$1/sanitizers/reports"; }

asan_env() {
  write_suppressions "$root/$1/sanitizers"
  local reports
  reports=$(reports_dir "$1")
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan"
  export LSAN_OPTIONS="suppressions=$root/$1/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
}

check_reports() {
  local reports
  reports=$(reports_dir "$1")
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:" >&2
    for report in "$reports"/*; do
      echo "== $report" >&2
      head -60 "$report" >&2
    done
    return 1
  fi
}

asan_all() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_SANITIZE=ON \
    -DQUILLMET_BENCH=OFF >/dev/null
  cmake --build build-asan
  asan_env build-asan
  local status=0
  run_ctest build-asan "$@" || status=$?
  check_reports build-asan || status=1
  return $status
}

asan_unit() {
  cmake -S . -B build-asan-unit -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_SANITIZE=ON \
    -DQUILLMET_BENCH=OFF >/dev/null
  mapfile -t targets < <(gtest_targets build-asan-unit unit)
  cmake --build build-asan-unit --target "${targets[@]}"
  asan_env build-asan-unit
  # Only the programs built here; unit tests driven by scripts run in the main build.
  local status=0
  run_ctest build-asan-unit -L unit -E "_NOT_BUILT|^packaging\.publish$|^unit\.lint_selection$" "$@" || status=$?
  check_reports build-asan-unit || status=1
  return $status
}

tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_TSAN=ON \
    -DQUILLMET_BENCH=OFF >/dev/null
  mapfile -t targets < <(gtest_targets build-tsan unit)
  # The threaded parts: the bus thread (single instance), the updater's
  # download and install threads, and the application with its worker pool
  # and dialog rendezvous, driven by the end-to-end scripts.
  targets+=(desktop_e2e_tests desktop_instance_helper update_e2e_tests quillmet-e2e)
  cmake --build build-tsan --target "${targets[@]}"
  write_suppressions "$root/build-tsan/sanitizers"
  local reports
  reports=$(reports_dir build-tsan)
  rm -rf "$reports"
  mkdir -p "$reports"
  # GSlice hands memory between threads through its own magazines, which
  # TSan cannot follow; plain malloc it can.
  export G_SLICE=always-malloc
  export TSAN_OPTIONS="suppressions=$root/build-tsan/sanitizers/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan"
  local status=0
  run_ctest build-tsan -L unit -E "_NOT_BUILT|^packaging\.publish$" "$@" || status=$?
  run_ctest build-tsan -L e2e -E "_NOT_BUILT" \
    -R "^(desktop\.|UpdateHttps?\.|e2e\.test_(update_flow|update_dialogs|update_page|desktop_single_instance|page)$)" "$@" ||
    status=$?
  check_reports build-tsan || status=1
  return $status
}

case "$mode" in
  asan) asan_all "$@" ;;
  unit) asan_unit "$@" ;;
  tsan) tsan "$@" ;;
  all) asan_all "$@" && tsan "$@" ;;
  *) echo "usage: $0 [asan|unit|tsan|all] [ctest args]" >&2; exit 2 ;;
esac
