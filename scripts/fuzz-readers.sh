#!/usr/bin/env bash
# Builds the fuzz targets of the readers of outside input that have no script of their own (libFuzzer + ASan +
# UBSan) outside the main tree and runs each for a bounded time, one after another: the shared image decoder
# (every format), the account picture's decoder, the media server's request reader and the service path rule.
# Exits non-zero when a fuzzer finds a crash, a sanitizer report or a broken check; exits 0 with a "skipped"
# line when no suitable clang is installed.
#
#   FUZZ_CXX, FUZZ_RUNS   as in fuzz-settings.sh
#   FUZZ_SECONDS          time limit of each target's run (default 10)
#   FUZZ_OUT              build and work folder (default build-fuzz-readers in the repository)
#   FUZZ_JOBS             compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY       when set: build the targets, then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-10}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-readers}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-readers: skipped: no clang++ here compiles std::expected with this C++ library"
    exit 0
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src")
# shellcheck disable=SC2207 # pkg-config prints several flags on purpose
pictures_cflags=($(pkg-config --cflags gdk-pixbuf-2.0 libpng pixman-1))
# shellcheck disable=SC2207
pictures_libs=($(pkg-config --libs gdk-pixbuf-2.0 libpng pixman-1))
# shellcheck disable=SC2207
glib_cflags=($(pkg-config --cflags glib-2.0))
# shellcheck disable=SC2207
glib_libs=($(pkg-config --libs glib-2.0))

# name|corpus (a folder of the repository)|what
targets=(
  "fuzz_image_decode|src/ocr/fuzz_corpus|the shared image decoder"
  "fuzz_avatar|src/ocr/fuzz_corpus|the account picture's decoder"
  "fuzz_media_request|src/video/fuzz_request_corpus|the media server's request reader"
  "fuzz_api_path|src/account/fuzz_path_corpus|the service path rule"
)

echo "fuzz-readers: building with $cxx"
fuzz_target "$out/fuzz_image_decode" "${flags[@]}" "${pictures_cflags[@]}" -- \
    "$root/src/image/fuzz_decode.cpp" "$root/src/image/decode.cpp" -- "${pictures_libs[@]}"
fuzz_target "$out/fuzz_avatar" "${flags[@]}" "${pictures_cflags[@]}" -- \
    "$root/src/account/fuzz_avatar.cpp" "$root/src/account/avatar_picture.cpp" "$root/src/image/decode.cpp" -- \
    "${pictures_libs[@]}"
fuzz_target "$out/fuzz_media_request" "${flags[@]}" "${glib_cflags[@]}" -- \
    "$root/src/video/fuzz_media_request.cpp" "$root/src/video/media_server.cpp" -- "${glib_libs[@]}"
fuzz_target "$out/fuzz_api_path" "${flags[@]}" -- \
    "$root/src/account/fuzz_api_path.cpp" "$root/src/account/api_path.cpp" --
fuzz_build
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

failed=0
for t in "${targets[@]}"; do
    IFS='|' read -r name corpus what <<< "$t"
    mkdir -p "$out/corpus-$name"
    echo "fuzz-readers: $what for at most ${seconds}s / ${runs} inputs"
    log="$out/$name.log"
    status=0
    # The pixbuf loaders are system libraries without instrumentation: leaks inside them are theirs. Their
    # BMP loader asks for a buffer as large as a header field says before any size is known: a refused
    # allocation returns null as it would outside the fuzzer.
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$out/$name" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=4200 -artifact_prefix="$out/$name-" -print_final_stats=1 \
        -print_funcs=0 "$out/corpus-$name" "$root/$corpus" > "$log" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        tail -n 60 "$log"
        echo "fuzz-readers: $name failed (status $status); inputs are in $out"
        failed=1
        continue
    fi
    grep -E '^stat::number_of_executed_units' "$log" || true
done
((failed == 0)) || exit 1
echo "fuzz-readers: no failure found"
