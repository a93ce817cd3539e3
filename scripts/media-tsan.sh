#!/usr/bin/env bash
# The media library's recorder tests under ThreadSanitizer, in build-tsan/ beside the normal build.
# Usage: bash scripts/media-tsan.sh [ctest -R pattern]
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-^(Recording|RecordRules|RecordLevel|RecordQueue|RecordSegment)}"
cmake -S . -B build-tsan -G Ninja -DKR_TSAN=ON -DKR_BENCH=OFF -DKR_WEB=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-tsan -j3 --target cvmedia record_e2e_test record_rules_test record_segment_test
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/media/tsan.supp"
exec bash scripts/test-session.sh ctest --test-dir build-tsan -R "$pattern" -j4 --output-on-failure
