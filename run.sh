#!/usr/bin/env bash
# Installs what is missing, builds what a run needs, and runs a profile through KvPeer, the
# controlling program that shows each task as it ends. Exits with KvPeer's exit code, so that
# `if ./run.sh my.xml; then ...` tells a passing run from a failing one; a failed build exits
# with 125, as KvPeer does when it cannot set a run up.
#   ./run.sh                              the demo in examples/demo
#   ./run.sh PROFILE [KVPEER-OPTION...]   another profile (see KvPeer --help)
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
# What is installed and built is said in a line each; the tools' own output goes to logs.
if ! KV_INSTALL_LOG="$build/install.log" KV_INSTALL_WHO=run.sh "$root/scripts/install-deps.sh"; then
    exit 125
fi

# Only the three programs of a run, and their output out of sight unless the build fails.
mkdir -p "$build"
log="$build/run-build.log"
if [ ! -f "$build/bin/KvPeer" ]; then
    echo "run.sh: building KvTaskRunner, KvTestWait.exe and KvPeer (output in $log)" >&2
fi
if ! {
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-RelWithDebInfo}"
    fi
    cmake --build "$build" --parallel "$("$root/scripts/jobs.sh")" --target KvTaskRunner KvTestWait KvPeer
} >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "run.sh: the build failed; its whole output is in $log" >&2
    exit 125
fi
peer="$build/bin/KvPeer"

if [ $# -eq 0 ]; then
    cd "$root/examples/demo"
    set -- KvProfile.xml
fi
set +e
"$peer" "$@"
code=$?
set -e
echo "KvPeer exit code: $code" >&2
exit "$code"
