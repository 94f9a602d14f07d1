#!/usr/bin/env bash
# Cross-builds every program and the test suite as 32-bit Windows programs and runs the suite
# under Wine with ctest. Installs what is missing first; the libraries built for the target are
# kept in a cache outside the tree (scripts/build-windows-deps.sh), the build in build-windows/
# (or $KV_WINDOWS_BUILD_DIR), incrementally. Extra arguments go to ctest. KV_WARNINGS_AS_ERRORS=ON
# in the environment makes every warning an error (CI does so).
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
export WINEPREFIX="$build/wine-prefix"
options=()
if [ -n "${KV_WARNINGS_AS_ERRORS:-}" ]; then
    options+=("-DKV_WARNINGS_AS_ERRORS=$KV_WARNINGS_AS_ERRORS")
fi
if [ ! -f "$build/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh;$WINEPREFIX" \
        "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$("$root/scripts/jobs.sh")"

# One Wine server for the whole run: every test process and every program it starts talks to
# it, instead of each starting and stopping its own.
mkdir -p "$WINEPREFIX"
WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT
"$root/scripts/wine-run.sh" --prepare "$WINEPREFIX"

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
