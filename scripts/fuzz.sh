#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ (or $KV_FUZZ_BUILD_DIR) and runs them for
# SECONDS in all, shared between them (the nesting guard's half, the readers' the rest), each
# starting from its inputs kept in fuzz/: corpus/ (the nesting guard against the XML reader) and
# readers-corpus/ (the runner's loader against KvPeer's reading).
#   scripts/fuzz.sh [SECONDS]   (default 60)
# A finding stops the run with the input written to build-fuzz/; keep it as a case of the
# regression table in tests/XmlDepthTest.cpp (the guard) or tests/ProfileSchemaTest.cpp (the
# readers) once the code is mended, and the input in the target's corpus folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${KV_FUZZ_BUILD_DIR:-$root/build-fuzz}"

"$root/scripts/install-deps.sh"
need=()
for p in clang libclang-rt-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        need+=("$p")
    fi
done
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing: ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# KV_WARNINGS_AS_ERRORS=ON in the environment makes every warning an error, as in build.sh.
options=()
if [ -n "${KV_WARNINGS_AS_ERRORS:-}" ]; then
    options+=("-DKV_WARNINGS_AS_ERRORS=$KV_WARNINGS_AS_ERRORS")
fi
if [ ! -f "$build/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$("$root/scripts/jobs.sh")" \
    --target fuzz_xml_depth fuzz_profile_readers

# Each target gets at least a second: a max_total_time of 0 would mean no limit.
depth_seconds=$((seconds / 2))
if [ "$depth_seconds" -lt 1 ]; then depth_seconds=1; fi
readers_seconds=$((seconds - depth_seconds))
if [ "$readers_seconds" -lt 1 ]; then readers_seconds=1; fi

# New inputs go to a scratch corpus; the kept ones are only read.
mkdir -p "$build/corpus" "$build/readers-corpus"
cd "$build"
./bin/fuzz_xml_depth -max_total_time="$depth_seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -dict="$root/fuzz/xml.dict" -print_final_stats=1 \
    "$build/corpus" "$root/fuzz/corpus"
# This target works in a scratch folder of its own: findings go to the build folder.
./bin/fuzz_profile_readers -max_total_time="$readers_seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -dict="$root/fuzz/profile.dict" -print_final_stats=1 \
    -artifact_prefix="$build/" "$build/readers-corpus" "$root/fuzz/readers-corpus"
