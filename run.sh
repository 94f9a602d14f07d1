#!/usr/bin/env bash
# Installs what is missing, builds, and runs a profile through KvPeer, the controlling program
# that shows each task as it ends.
#   ./run.sh                          the demo in examples/demo
#   ./run.sh PROFILE [KVPEER-OPTION...]   another profile (see KvPeer --help)
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
peer="${KV_BUILD_DIR:-$root/build}/bin/KvPeer"

if [ $# -eq 0 ]; then
    cd "$root/examples/demo"
    set -- KvProfile.xml
fi
set +e
"$peer" "$@"
code=$?
set -e
echo "KvPeer exit code: $code"
