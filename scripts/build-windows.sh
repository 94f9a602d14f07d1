#!/usr/bin/env bash
# Installs what is missing and cross-builds every program and the test suite as 32-bit Windows
# programs in build-windows/ (or $KV_WINDOWS_BUILD_DIR), incrementally; the libraries built for
# the target are kept in a cache outside the tree (scripts/build-windows-deps.sh).
# KV_WARNINGS_AS_ERRORS=ON in the environment makes every warning an error (CI does so).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/install-windows-deps.sh"
"$root/scripts/build-windows-deps.sh"

build="${KV_WINDOWS_BUILD_DIR:-$root/build-windows}"
type="${KV_BUILD_TYPE:-RelWithDebInfo}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# A Wine prefix of the build's own; scripts/wine-run.sh runs each test program in it.
prefix="$build/wine-prefix"
options=()
if [ -n "${KV_WARNINGS_AS_ERRORS:-}" ]; then
    options+=("-DKV_WARNINGS_AS_ERRORS=$KV_WARNINGS_AS_ERRORS")
fi
if [ ! -f "$build/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh;$prefix" \
        "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$("$root/scripts/jobs.sh")"
