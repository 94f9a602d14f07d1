#!/usr/bin/env bash
# Configures (once) and builds the native tree in build/ (or $KV_BUILD_DIR), incrementally.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
type="${KV_BUILD_TYPE:-RelWithDebInfo}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
