#!/usr/bin/env bash
# The Windows build's idle cost under Wine: CPU time of KvPeer and its runner while the run's one
# task sleeps, with the Wine server's share shown apart, beside a lone sleeping Wine process for
# reference; given an older build's bin folder, that build's figures side by side.
#
#   bench/windows-idle.sh [SECONDS [BEFORE_BIN]]
#       SECONDS: how long the idle run is watched (default 20)
#       BEFORE_BIN: an older Windows build's bin folder (KvPeer.exe, KvTaskRunner.exe, kvh_task.exe)
# Needs ./test.sh --windows to have built build-windows/ and its Wine prefix. Figures are CPU time
# from /proc (utime + stime) as a percentage of one core over the watched time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
before="${2:-}"
after="$root/build-windows/bin"
export WINEPREFIX="$root/build-windows/wine-prefix"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -x "$after/KvPeer.exe" ] || {
    echo "windows-idle.sh: build it first: ./test.sh --windows" >&2
    exit 2
}
ticks=$(getconf CLK_TCK)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
wineserver -p60 </dev/null >/dev/null 2>&1 || true

# utime + stime of a process, in clock ticks; 0 once it has gone.
cpu() {
    if [ -n "$1" ] && [ -r "/proc/$1/stat" ]; then
        awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"
    else
        echo 0
    fi
}
# The process whose command line holds $1 and ends in $2 (first word).
find_pid() {
    local p
    for p in /proc/[0-9]*; do
        local line
        line=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
        if grep -q -- "$1" <<<"$line" && awk '{print $1}' <<<"$line" | grep -q -- "$2"; then
            echo "${p#/proc/}"
            return 0
        fi
    done
    return 1
}
# The Wine server of this prefix: it works in a folder named after the prefix's device and inode.
server_pid() {
    local dir p
    dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for p in /proc/[0-9]*; do
        if [ "$(basename "$(readlink "$p/cwd" 2>/dev/null)")" = "$dir" ]; then
            echo "${p#/proc/}"
            return 0
        fi
    done
    return 1
}
percent() { awk -v t="$1" -v s="$seconds" -v hz="$ticks" 'BEGIN {printf "%.3f", 100 * t / hz / s}'; }

# One watched run of BIN: prints "PEER+RUNNER SERVER" percentages.
idle_run() {
    local bin="$1" name="idle-$$-$RANDOM" dir="$work/$RANDOM" peer runner server p0 r0 s0 p1 r1 s1
    mkdir -p "$dir/out"
    cat >"$dir/KvProfile.xml" <<XML
<BuildSet><Environments><Environment><Tools><Tool Name="t" Path="$(winepath -w "$bin/kvh_task.exe" 2>/dev/null)"/></Tools></Environment></Environments><Project WorkingDir="." OutputDir="out" StdoutFilenameSuffix=".txt"><Task Tool="t" Params="--sleep=$(((seconds + 10) * 1000))" Caption="idle" Id="idle"/></Project></BuildSet>
XML
    (cd "$dir" && wine "$bin/KvPeer.exe" --instance "$name" --no-status --progress-every 0 \
        KvProfile.xml >"$dir/log" 2>&1) &
    local started=$!
    for _ in $(seq 200); do
        peer=$(find_pid "$name" "KvPeer.exe" || true)
        runner=$(find_pid "$name" "KvTaskRunner.exe" || true)
        # The task has started once its output file exists.
        if [ -n "$peer" ] && [ -n "$runner" ] && [ -e "$dir/out/idle.txt" ]; then break; fi
        sleep 0.1
    done
    server=$(server_pid)
    sleep 2  # past the start
    p0=$(cpu "$peer"); r0=$(cpu "$runner"); s0=$(cpu "$server")
    sleep "$seconds"
    p1=$(cpu "$peer"); r1=$(cpu "$runner"); s1=$(cpu "$server")
    wait "$started" || true
    echo "$(percent $((p1 - p0 + r1 - r0))) $(percent $((s1 - s0)))"
}

# A lone Wine process that sleeps: what any Wine program costs here.
lone_run() {
    local bin="$1" pid s0 s1 p0 p1 server
    wine "$bin/kvh_task.exe" --sleep=$(((seconds + 3) * 1000)) &
    local started=$!
    sleep 2
    pid=$(find_pid "--sleep=$(((seconds + 3) * 1000))" "kvh_task.exe")
    server=$(server_pid)
    p0=$(cpu "$pid"); s0=$(cpu "$server")
    sleep "$seconds"
    p1=$(cpu "$pid"); s1=$(cpu "$server")
    wait "$started" || true
    echo "$(percent $((p1 - p0))) $(percent $((s1 - s0)))"
}

printf '%-44s %14s %14s\n' "% of a core over ${seconds} s idle" "programs" "Wine server"
if [ -n "$before" ]; then
    read -r a b <<<"$(idle_run "$before")"
    printf '%-44s %14s %14s\n' "before: KvPeer + runner over a sleeping task" "$a" "$b"
fi
read -r a b <<<"$(idle_run "$after")"
printf '%-44s %14s %14s\n' "after:  KvPeer + runner over a sleeping task" "$a" "$b"
read -r a b <<<"$(lone_run "$after")"
printf '%-44s %14s %14s\n' "a lone sleeping Wine process" "$a" "$b"
