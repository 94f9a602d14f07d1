#!/usr/bin/env bash
# Installs what is missing, builds, and runs KvTaskRunner on a profile.
#   ./run.sh [PROFILE] [INSTANCE]   default: the example profile in examples/basic
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
runner="${KV_BUILD_DIR:-$root/build}/bin/KvTaskRunner"

if [ $# -eq 0 ]; then
    cd "$root/examples/basic"
    set -- KvProfile.xml
fi
set +e
"$runner" "$@"
code=$?
set -e
echo "KvTaskRunner exit code: $code"
