#!/usr/bin/env bash
# Builds the native tests with AddressSanitizer + UndefinedBehaviorSanitizer in their own build folder and
# runs them on a private desktop. Leaks inside GTK, fontconfig, GLib's type system and the web engine that
# live for the whole process are suppressed (scripts/sanitize/lsan.supp); everything else fails the run.
#   SANITIZE_OUT   build folder (default build-sanitize)
#   SANITIZE_JOBS  build and test parallelism (default nproc)
#   ctest arguments may follow, e.g. -R settings
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${SANITIZE_OUT:-$root/build-sanitize}"
jobs="${SANITIZE_JOBS:-$(nproc)}"

web=ON
# The page bundle does not change with the sanitizers: reuse one that is already built.
[ -f "$root/web/dist/index.html" ] && web=OFF

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BENCH=OFF -DKR_WEB="$web" \
    >/dev/null
cmake --build "$out" -j"$jobs"

supp="$root/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# GLib's slice allocator hides frees from the leak checker.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
export KR_ARTIFACTS="$out/artifacts"
mkdir -p "$KR_ARTIFACTS"
bash "$root/scripts/test-session.sh" ctest --test-dir "$out" --output-on-failure -j"$jobs" --timeout 900 "$@"
