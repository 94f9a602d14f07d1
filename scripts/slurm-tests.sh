#!/usr/bin/env bash
# Runs the end-to-end tests of `KvPeer --slurm` (ctest label "slurm") against a one-node cluster
# that scripts/slurm-local.sh starts for them and stops again on every way out. Needs root to
# start the daemons; without it (or when the cluster cannot be started) the tests are skipped
# with the reason. Builds first, like ./test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
export KV_BUILD_DIR="${KV_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "slurm tests: skipped: starting the daemons of a local cluster needs root"
    exit 0
fi
export KV_SLURM_DIR="${KV_SLURM_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kv-slurm.XXXXXX")}"
trap '"$root/scripts/slurm-local.sh" stop' EXIT
if ! "$root/scripts/slurm-local.sh" start; then
    echo "slurm tests: skipped: the local cluster could not be started (see above)"
    exit 0
fi
export SLURM_CONF="$KV_SLURM_DIR/slurm.conf"
cd "$KV_BUILD_DIR"
ctest --output-on-failure --timeout 600 --label-regex slurm
