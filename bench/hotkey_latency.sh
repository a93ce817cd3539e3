#!/usr/bin/env bash
# Runs the hotkey latency benchmark on a private test desktop (Xvfb + openbox), which it stops afterwards.
# Usage: bench/hotkey_latency.sh [path/to/hotkey_latency] [benchmark options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/bench/hotkey_latency}
[ $# -gt 0 ] && shift
exec bash "$root/scripts/test-session.sh" "$bin" "$@"
