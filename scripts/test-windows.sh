#!/usr/bin/env bash
# Cross-builds every program and the test suite as 32-bit Windows programs and runs the suite
# under Wine with ctest. Installs what is missing first; the libraries built for the target are
# kept in a cache outside the tree (scripts/build-windows-deps.sh), the build in build-windows/
# (or $KV_WINDOWS_BUILD_DIR), incrementally. Extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/install-windows-deps.sh"
"$root/scripts/build-windows-deps.sh"

build="${KV_WINDOWS_BUILD_DIR:-$root/build-windows}"
type="${KV_BUILD_TYPE:-RelWithDebInfo}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# A Wine prefix of the build's own. Wine's messages stay off the test output, and its first-run
# installers of .NET and the HTML engine, which nothing here needs, are not offered.
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_env=(WINEPREFIX="$WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all "WINEDLLOVERRIDES=$WINEDLLOVERRIDES")

if [ ! -f "$build/CMakeCache.txt" ]; then
    emulator="env"
    for v in "${wine_env[@]}"; do emulator+=";$v"; done
    emulator+=";wine"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"

# One Wine server for the whole run: every test process and every program it starts talks to
# it, instead of each starting and stopping its own.
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

# Boost.Interprocess keeps its shared-memory objects in a folder named after the boot stamp it
# reads from the registry; a fresh prefix lacks the value and every segment operation would fail.
boot_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters'
if ! wine reg query "$boot_key" /v BootId >/dev/null 2>&1; then
    echo "Preparing the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wine reg add "$boot_key" /v BootId /t REG_DWORD /d 1 /f >/dev/null
fi

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
