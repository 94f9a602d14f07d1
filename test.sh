#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with ctest.
#   ./test.sh                     native build in build/
#   ./test.sh --windows           32-bit Windows build in build-windows/, run under Wine
#   ./test.sh --sanitize=address  AddressSanitizer + UndefinedBehaviorSanitizer build in
#                                 build-asan/, the whole suite under it
#   ./test.sh --sanitize=thread   ThreadSanitizer build in build-tsan/, the whole suite under it
# The Slurm end-to-end tests need a cluster: scripts/slurm-tests.sh runs them. Extra arguments go
# to ctest (e.g. -R Relay). A sanitizer leg fails when any process of the
# suite, the runner and the helpers included, reported an error; the reports are kept in the
# build folder's sanitizer-reports/.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
sanitize=""
case "${1:-}" in
    --windows)
        shift
        exec "$root/scripts/test-windows.sh" "$@"
        ;;
    --sanitize=address | --sanitize=thread)
        sanitize="${1#--sanitize=}"
        shift
        ;;
    --sanitize=*)
        echo "test.sh: --sanitize takes address or thread" >&2
        exit 2
        ;;
esac
"$root/scripts/install-deps.sh"
# Headless Chromium renders KvPeer's HTML report in the tests; without it they skip.
"$root/scripts/install-browser.sh"

if [ -z "$sanitize" ]; then
    export KV_BUILD_DIR="${KV_BUILD_DIR:-$root/build}"
    "$root/scripts/build.sh"
    cd "$KV_BUILD_DIR"
    exec ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --label-exclude slurm "$@"
fi

short="${sanitize/address/asan}"
short="${short/thread/tsan}"
export KV_BUILD_DIR="${KV_BUILD_DIR:-$root/build-$short}"
"$root/scripts/build.sh" -DKV_SANITIZE="$sanitize" -DKV_BUILD_BENCH=OFF
reports="$KV_BUILD_DIR/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every process writes its reports to a file of its own there, so that none is lost in a
# child's captured output.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
cd "$KV_BUILD_DIR"
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --label-exclude slurm "$@" ||
    status=$?
if [ -n "$(ls -A "$reports")" ]; then
    echo "test.sh: sanitizer reports:" >&2
    for f in "$reports"/*; do
        echo "== $f" >&2
        cat "$f" >&2
    done
    status=1
fi
exit "$status"
