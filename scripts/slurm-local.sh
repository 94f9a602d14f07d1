#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, to try `KvPeer --slurm` and to run its tests.
#   scripts/slurm-local.sh start   installs slurm-wlm and munge when missing, starts munged,
#                                  slurmctld and slurmd (as root) and waits until the node is idle
#   scripts/slurm-local.sh stop    stops exactly the daemons that start started
#   scripts/slurm-local.sh env     prints the export line that points Slurm's commands at it
# Everything lives in one folder, KV_SLURM_DIR (default: /tmp/kv-slurm-local): the generated
# slurm.conf, the munge key, the daemons' state, spool, logs and pid files. Slurm's commands find
# the cluster through SLURM_CONF=KV_SLURM_DIR/slurm.conf. KV_SLURM_CPUS sets the node's CPUs
# (default: the machine's), KV_SLURM_CTLD_PORT and KV_SLURM_NODE_PORT the ports (6817, 6818).
set -euo pipefail

dir="${KV_SLURM_DIR:-${TMPDIR:-/tmp}/kv-slurm-local}"
# How long start waits for the node to come up (seconds).
wait_limit="${KV_SLURM_WAIT:-60}"

usage() {
    echo "usage: $0 start|stop|env" >&2
    exit 2
}

# The pid in a pid file, when that process still runs.
live_pid() {
    local file="$1" pid
    [ -f "$file" ] || return 1
    pid="$(cat "$file" 2>/dev/null || true)"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_daemon() {
    local name="$1" file="$dir/$1.pid" pid i
    if pid="$(live_pid "$file")"; then
        kill "$pid" 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "slurm-local: $name (pid $pid) did not stop; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$file"
}

stop() {
    # The node daemon first, so that no job step outlives the controller.
    stop_daemon slurmd
    stop_daemon slurmctld
    stop_daemon munged
    # Only a folder that this script filled (or left empty) is removed.
    if [ -d "$dir" ] && { [ -f "$dir/slurm.conf" ] || [ -z "$(ls -A "$dir")" ]; }; then
        rm -rf "$dir"
    fi
    echo "slurm-local: stopped"
}

install_packages() {
    local packages=(slurm-wlm munge) missing=() p sudo=""
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

fail() {
    echo "slurm-local: $*" >&2
    for log in munged slurmctld slurmd; do
        if [ -s "$dir/$log.log" ]; then
            echo "--- last lines of $dir/$log.log" >&2
            tail -n 15 "$dir/$log.log" >&2
        fi
    done
    stop >/dev/null 2>&1 || true
    exit 1
}

start() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "slurm-local: the daemons must be started as root" >&2
        exit 1
    fi
    if live_pid "$dir/slurmctld.pid" >/dev/null || live_pid "$dir/slurmd.pid" >/dev/null; then
        echo "slurm-local: already running in $dir (stop it first)" >&2
        exit 1
    fi
    install_packages

    local host cpus memory
    host="$(hostname -s)"
    cpus="${KV_SLURM_CPUS:-$(nproc --all)}"
    # The node advertises a little less memory than it has, so slurmd's own check passes.
    memory="$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)"

    rm -rf "$dir"
    mkdir -p "$dir"/{munge,state,spool}
    chmod 700 "$dir" "$dir/munge"

    # munged insists on a key of its own readable by its user only.
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$dir/munge/munge.key"
    munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
        --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
        --seed-file="$dir/munge/munged.seed" ||
        fail "munged did not start"

    cat >"$dir/slurm.conf" <<EOF
ClusterName=kvlocal
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/slurmd-%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldPort=${KV_SLURM_CTLD_PORT:-6817}
SlurmdPort=${KV_SLURM_NODE_PORT:-6818}
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
MinJobAge=2
KillWait=5
InactiveLimit=0
NodeName=$host CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF="$dir/slurm.conf"

    slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
    slurmd -f "$SLURM_CONF" || fail "slurmd did not start"

    local i state=""
    for ((i = 0; i < wait_limit * 2; i++)); do
        state="$(sinfo --noheader --nodes="$host" --format=%T 2>/dev/null || true)"
        [ "$state" = "idle" ] && break
        sleep 0.5
    done
    [ "$state" = "idle" ] || fail "the node did not become idle within ${wait_limit} s (state: ${state:-none})"
    echo "slurm-local: node $host idle with $cpus CPUs; for Slurm's commands:"
    echo "export SLURM_CONF=$SLURM_CONF"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env) echo "export SLURM_CONF=$dir/slurm.conf" ;;
*) usage ;;
esac
