#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/install-deps.sh"
export KV_BUILD_DIR="${KV_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
cd "$KV_BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
