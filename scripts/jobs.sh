#!/usr/bin/env bash
# Prints how many compile jobs to run at once: KV_JOBS when set, otherwise one per core but no
# more than one per GiB of available memory, since a C++ compile of the tests takes up to about
# 600 MiB and a machine without swap stalls rather than slows when memory runs out.
set -euo pipefail
if [ -n "${KV_JOBS:-}" ]; then
    echo "$KV_JOBS"
    exit 0
fi
cores="$(nproc)"
avail_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
if [ -z "$avail_kib" ]; then
    echo "$cores"
    exit 0
fi
by_memory=$(( avail_kib / 1048576 ))
[ "$by_memory" -ge 1 ] || by_memory=1
echo $(( cores < by_memory ? cores : by_memory ))
