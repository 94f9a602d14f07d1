#!/usr/bin/env bash
# Makes the packages, in dist/ (or $KV_DIST_DIR), from the builds the test scripts use:
#   scripts/package.sh          both
#   scripts/package.sh --deb    the Debian packages kvtaskrunner and kvtaskrunner-dev, from the
#                               native build (build/ or $KV_BUILD_DIR)
#   scripts/package.sh --zip    the zip of the 32-bit Windows programs, from the Windows build
#                               (build-windows/ or $KV_WINDOWS_BUILD_DIR)
# Installs what is missing and builds incrementally first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deb=1
zip=1
case "${1:-}" in
    "") ;;
    --deb) zip=0 ;;
    --zip) deb=0 ;;
    *)
        echo "usage: scripts/package.sh [--deb|--zip]" >&2
        exit 2
        ;;
esac
dist="${KV_DIST_DIR:-$root/dist}"
mkdir -p "$dist"

# cpack keeps its staging folder beside the packages: it stays in the build folder.
if [ "$deb" -eq 1 ]; then
    "$root/scripts/install-deps.sh"
    build="${KV_BUILD_DIR:-$root/build}"
    KV_BUILD_DIR="$build" "$root/scripts/build.sh"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G DEB -B "$build/packages")
    cp "$build"/packages/*.deb "$dist/"
fi
if [ "$zip" -eq 1 ]; then
    "$root/scripts/build-windows.sh"
    build="${KV_WINDOWS_BUILD_DIR:-$root/build-windows}"
    rm -rf "$build/packages"
    (cd "$build" && cpack -G ZIP -B "$build/packages")
    cp "$build"/packages/*.zip "$dist/"
fi
ls -l "$dist"
