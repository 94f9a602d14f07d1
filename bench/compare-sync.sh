#!/usr/bin/env bash
# Runs the handshake and relay benchmarks of two builds side by side, unpinned, pinned to two
# cores and pinned to one, alternating the builds so that both see the same machine; prints the
# median of each, then the idle CPU figures, both runners' CPU while a peer's words keep them
# waiting, and how soon a notification is seen.
#
#   bench/compare-sync.sh BEFORE_BIN AFTER_BIN [REPEATS [REPORTS [MEGABYTES [IDLE]]]]
#       BIN: a build's bin folder (bench_control, bench_relay, KvTaskRunner, KvPeer beside them)
#       defaults: 5 repeats, 200000 reports, 100 MB, 10 s idle
# Handshake and relay figures are wall-clock rates: on a shared machine, repeat and compare
# medians. The idle figures are CPU time (getrusage).
set -euo pipefail
if [ $# -lt 2 ]; then
    sed -n '2,11p' "$0" >&2
    exit 2
fi
before="$1"
after="$2"
repeats="${3:-5}"
reports="${4:-200000}"
megabytes="${5:-100}"
idle="${6:-10}"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One figure from one run: reports per second of a single round, or the relay's MB/s.
control() { $1 "$2/bench_control" "$reports" 1 | awk '/^round/ {print $3}'; }
relay() { $1 "$2/bench_relay" "$megabytes" 0 | awk '/KvTaskRunner relay:/ {print $3}'; }

printf '%-22s %14s %14s %8s\n' "median of $repeats" before after after/before
for placement in "unpinned" "0,1" "0"; do
    if [ "$placement" = unpinned ]; then pin=""; label="unpinned ($(nproc) cores)"; else
        pin="taskset -c $placement"
        label="pinned to cpu $placement"
    fi
    for bench in control relay; do
        b=()
        a=()
        for ((i = 0; i < repeats; i++)); do
            b+=("$($bench "$pin" "$before")")
            a+=("$($bench "$pin" "$after")")
        done
        mb="$(printf '%s\n' "${b[@]}" | median)"
        ma="$(printf '%s\n' "${a[@]}" | median)"
        unit="reports/s"
        [ "$bench" = relay ] && unit="MB/s"
        printf '%-22s %14.1f %14.1f %8.2f  %s\n' "$label" "$mb" "$ma" \
            "$(awk -v a="$ma" -v b="$mb" 'BEGIN {print a / b}')" "$unit"
    done
done

for side in before after; do
    dir="$before"
    [ "$side" = after ] && dir="$after"
    echo "== $side: idle CPU over $idle s"
    "$dir/bench_relay" 1 "$idle" | grep -E '^(idle|KvPeer)'
done
if [ -x "$after/bench_stuck" ]; then
    echo "== both runners kept waiting by a peer's words"
    "$after/bench_stuck" "$before/KvTaskRunner" "$after/KvTaskRunner"
fi
for side in before after; do
    dir="$before"
    [ "$side" = after ] && dir="$after"
    if [ -x "$dir/bench_wake" ]; then
        echo "== $side: notification latency"
        "$dir/bench_wake"
    fi
done
