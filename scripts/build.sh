#!/usr/bin/env bash
# Configures and builds the native tree in build/ (or $KV_BUILD_DIR), incrementally. Arguments
# are CMake options; with none, an existing configuration is kept. KV_WARNINGS_AS_ERRORS=ON in
# the environment makes every warning an error (CI does so).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
type="${KV_BUILD_TYPE:-RelWithDebInfo}"
options=("$@")
if [ -n "${KV_WARNINGS_AS_ERRORS:-}" ]; then
    options+=("-DKV_WARNINGS_AS_ERRORS=$KV_WARNINGS_AS_ERRORS")
fi
if [ ! -f "$build/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$("$root/scripts/jobs.sh")"
