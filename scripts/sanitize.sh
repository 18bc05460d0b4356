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
  # Leaks LeakSanitizer may see in code this project does not build. Each entry
  # names memory a library keeps for the life of the process on purpose.
  cat >"$dir/lsan.supp" <<'SUPP'
# fontconfig's configuration and font cache, loaded once per process by GTK.
leak:FcConfigSubstituteWithPat
leak:FcFontSetCreate
leak:libfontconfig.so
# GTK/GDK module and theme state made at gtk_init and never freed.
leak:gtk_init_check
leak:gtk_css_provider_load_internal
leak:gdk_display_manager_get
# GObject type registrations and interned strings live until exit by design.
leak:g_type_register_static
leak:g_type_register_fundamental
leak:g_quark_from_static_string
leak:g_quark_from_string
# WebKitGTK and its JavaScript engine keep per-process singletons.
leak:libwebkit2gtk-4.1.so
leak:libjavascriptcoregtk-4.1.so
# The accessibility bridge and D-Bus connection cache of GIO.
leak:libatk-bridge-2.0.so
leak:g_bus_get_sync
SUPP
  # ThreadSanitizer cannot see the synchronisation inside these uninstrumented
  # libraries (GLib's futex-based mutexes and its own thread pool), so their
  # internals look racy to it. Our code's accesses are still checked.
  cat >"$dir/tsan.supp" <<'SUPP'
# GLib: GMutex/GCond/GRecMutex use raw futexes TSan does not intercept.
race:libglib-2.0.so
race:libgobject-2.0.so
race:libgio-2.0.so
# GTK, WebKitGTK and the graphics stack run their own threads.
race:libgtk-3.so
race:libgdk-3.so
race:libwebkit2gtk-4.1.so
race:libjavascriptcoregtk-4.1.so
race:libEGL_mesa.so
race:libgallium
race:libfontconfig.so
race:libpango-1.0.so
# libcurl's and OpenSSL's internal locking and caches.
race:libcurl.so
race:libcrypto.so
# Same as above for the deadlock detector's view of GLib's locks.
deadlock:libglib-2.0.so
called_from_lib:libwebkit2gtk-4.1.so
SUPP
}

run_ctest() {
  local build=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "$@"
}

asan_env() {
  write_suppressions "$root/$1/sanitizers"
  export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:abort_on_error=0"
  export LSAN_OPTIONS="suppressions=$root/$1/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

asan_all() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_SANITIZE=ON \
    -DQUILLMET_BENCH=OFF >/dev/null
  cmake --build build-asan
  asan_env build-asan
  run_ctest build-asan "$@"
}

asan_unit() {
  cmake -S . -B build-asan-unit -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_SANITIZE=ON \
    -DQUILLMET_BENCH=OFF >/dev/null
  mapfile -t targets < <(gtest_targets build-asan-unit unit)
  cmake --build build-asan-unit --target "${targets[@]}"
  asan_env build-asan-unit
  # Only the programs built here; unit tests driven by scripts run in the main build.
  run_ctest build-asan-unit -L unit -E "_NOT_BUILT|^packaging\.publish$" "$@"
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
  export TSAN_OPTIONS="suppressions=$root/build-tsan/sanitizers/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1"
  run_ctest build-tsan -L unit -E "_NOT_BUILT|^packaging\.publish$" "$@"
  run_ctest build-tsan -L e2e -E "_NOT_BUILT" \
    -R "^(desktop\.|UpdateHttps?\.|e2e\.test_(update_flow|update_dialogs|update_page|desktop_single_instance|page)$)" "$@"
}

case "$mode" in
  asan) asan_all "$@" ;;
  unit) asan_unit "$@" ;;
  tsan) tsan "$@" ;;
  all) asan_all "$@" && tsan "$@" ;;
  *) echo "usage: $0 [asan|unit|tsan|all] [ctest args]" >&2; exit 2 ;;
esac
