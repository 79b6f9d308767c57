#!/bin/bash
# System calls the daemon makes per relayed request and per relayed connection, counted by the
# kernel (perf's raw_syscalls:sys_enter on the daemon's process) while the load generator runs
# kept-alive requests and then new connections through a plain tunnel. Counts, not timings: the
# figures do not depend on how busy the machine is.
#   bench/syscalls.sh [NAME=PATH[:VAR=VALUE][+VARIANT]]...   (default: ferrimond=build/ferrimond)
# e.g. bench/syscalls.sh old=/tmp/old/ferrimond new=build/ferrimond epoll=build/ferrimond:FERRIMOND_IO=epoll
# "+VARIANT" applies the configuration of a variant of bench/variants.sh (e.g. rr=build/ferrimond+servers-rr).
# BENCH_ROUNDS (1) runs the list that many times, one target after the other, a row each.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/variants.sh
. "$here/variants.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-3}
targets=("$@")
((${#targets[@]})) || targets=("ferrimond=build/ferrimond")
if ! command -v perf >/dev/null; then
    echo "bench: installing linux-perf" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends linux-perf >/dev/null
fi

bench_scratch

g++ -std=c++20 -O2 -pthread -o "$work/loadgen" "$here/loadgen.cpp"
lg=$work/loadgen
# Every target dials an echo backend of its own (port 30100 + its position): the connections a
# target closes leave TIME_WAIT entries that make later connects to the same backend port dearer,
# which must not fall on the next target. Further servers of the same backend listen on port + 500
# and + 600, and on a Unix socket (bench/variants.sh).
for ((k = 0; k < ${#targets[@]}; k++)); do
    echo_port=$((30100 + k))
    "$lg" echo $echo_port $((echo_port + 500)) $((echo_port + 600)) "unix:$work/backend.$echo_port.sock" &
    pids+=($!)
    wait_port $echo_port
done

# Calls and CPU milliseconds of the process while the command runs; prints "calls ms rate" (rate:
# the command's first word).
count() {
    local pid=$1
    shift
    perf stat -x, -e raw_syscalls:sys_enter,task-clock -p "$pid" -o "$work/perf.out" &
    local perf=$!
    sleep 0.3
    local out
    out=$("$@" || echo failed)
    kill -INT "$perf"
    wait "$perf" || true
    echo "$(awk -F, '/raw_syscalls/ {print $1}' "$work/perf.out") $(awk -F, '/task-clock/ {print $1}' "$work/perf.out") ${out%% *}"
}

printf '%-12s %14s %12s %14s %16s %13s %16s\n' target "calls per req" "CPU us/req" "req/s (perf)" "calls per conn" "CPU us/conn" "conn/s (perf)"
port=31210
for ((round = 0; round < ${BENCH_ROUNDS:-1}; round++)); do
for ((k = 0; k < ${#targets[@]}; k++)); do
    t=${targets[k]} ECHO=$((30100 + k))
    name=${t%%=*} spec=${t#*=} top=- listen=-
    if [[ $spec == *+* ]]; then
        read -r _ top listen _ <<<"$(variant_spec "${spec##*+}" "$work" $((port + 100)))"
        spec=${spec%+*}
    fi
    exe=$(realpath "${spec%%:*}") env_assign=
    [[ $spec == *:* ]] && env_assign=${spec#*:}
    variant_config "$top" "$listen" >"$work/$name.json" <<JSON
{"tunnels": [{"listen": {"address": "127.0.0.1", "port": $port}, "connect": {"address": "127.0.0.1", "port": $ECHO}}]}
JSON
    env ${env_assign:+"$env_assign"} "$exe" --foreground --mono --config "$work/$name.json" >/dev/null 2>"$work/$name.err" &
    pid=$!
    pids+=("$pid")
    wait_port $port
    read -r rcalls rms rps <<<"$(count "$pid" "$lg" rr 127.0.0.1 $port 100 "$SECONDS_PER_RUN")"
    sleep 1
    read -r ccalls cms cps <<<"$(count "$pid" "$lg" connrate 127.0.0.1 $port 4 "$SECONDS_PER_RUN")"
    per() { awk -v c="$1" -v r="$2" -v s="$SECONDS_PER_RUN" -v k="${3:-1}" 'BEGIN { if (r + 0 > 0) printf "%.2f", k * c / (r * s); else print "-" }'; }
    printf '%-12s %14s %12s %14s %16s %13s %16s\n' "$name" "$(per "$rcalls" "$rps")" "$(per "$rms" "$rps" 1000)" "$rps" \
        "$(per "$ccalls" "$cps")" "$(per "$cms" "$cps" 1000)" "$cps"
    kill "$pid"
    port=$((port + 1))
    sleep 1
done
done
echo "(calls and CPU time counted from 0.3 s before to the end of each $SECONDS_PER_RUN s run, divided by rate x seconds;"
echo " CPU time is the daemon's own, user and system, its kernel workers included)"
