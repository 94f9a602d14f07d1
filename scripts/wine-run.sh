#!/usr/bin/env bash
# Runs one Windows program under Wine in the Wine prefix PREFIX. It is ctest's emulator for the
# Windows build (so that ctest can also be run by hand in build-windows/), and prepares prefixes:
#   scripts/wine-run.sh PREFIX PROGRAM [ARGS...]
#   scripts/wine-run.sh --prepare PREFIX
# Wine's own messages stay off the output. When no Wine server runs for PREFIX yet, one is
# started (it lingers 30 s after the last program) and the prefix is prepared first, away from
# the caller's output: Wine's background programs, started with the server's first program,
# would otherwise keep the caller's pipes open after the program itself has ended.
set -euo pipefail

prepare=0
if [ "${1:-}" = "--prepare" ]; then
    prepare=1
    shift
fi
if [ $# -lt $((2 - prepare)) ]; then
    echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | wine-run.sh --prepare PREFIX" >&2
    exit 2
fi
export WINEPREFIX="$1"
shift
export WINEARCH=win32
export WINEDEBUG=-all
# Wine would offer to install .NET and its HTML engine into a new prefix; nothing here uses them.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Boost.Interprocess keeps its shared-memory objects in a folder named after the boot stamp it
# reads from the registry value BootId; a fresh prefix lacks it, and every segment operation
# would fail there.
prepare_prefix() {
    local key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters'
    if ! wine reg query "$key" /v BootId >/dev/null 2>&1; then
        wineboot -i >/dev/null 2>&1
        wine reg add "$key" /v BootId /t REG_DWORD /d 1 /f >/dev/null 2>&1
    fi
}

mkdir -p "$WINEPREFIX"
if [ "$prepare" -eq 1 ]; then
    prepare_prefix </dev/null
    exit 0
fi
if wineserver -p30 </dev/null >/dev/null 2>&1; then
    prepare_prefix </dev/null
fi
exec wine "$@"
