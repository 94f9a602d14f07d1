#!/usr/bin/env bash
# Cross-builds every program and the test suite as 32-bit Windows programs
# (scripts/build-windows.sh: build-windows/ or $KV_WINDOWS_BUILD_DIR) and runs the suite under
# Wine with ctest. Extra arguments go to ctest. KV_WARNINGS_AS_ERRORS=ON in the environment makes
# every warning an error (CI does so).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build-windows.sh"
build="$(cd "${KV_WINDOWS_BUILD_DIR:-$root/build-windows}" && pwd)"
export WINEPREFIX="$build/wine-prefix"

# One Wine server for the whole run: every test process and every program it starts talks to
# it, instead of each starting and stopping its own.
mkdir -p "$WINEPREFIX"
WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT
"$root/scripts/wine-run.sh" --prepare "$WINEPREFIX"

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
