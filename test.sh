#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with ctest.
#   ./test.sh            native build in build/
#   ./test.sh --windows  32-bit Windows build in build-windows/, run under Wine
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" = "--windows" ]; then
    shift
    exec "$root/scripts/test-windows.sh" "$@"
fi
"$root/scripts/install-deps.sh"
export KV_BUILD_DIR="${KV_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
cd "$KV_BUILD_DIR"
# The Slurm end-to-end tests need a cluster: scripts/slurm-tests.sh runs them.
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --label-exclude slurm
