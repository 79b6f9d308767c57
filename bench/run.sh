#!/bin/bash
# Side-by-side relay benchmarks over loopback (make bench): a direct connection, ferrimond,
# HAProxy, nginx's stream module and socat, with ratios to the direct connection. Rates are medians
# of interleaved rounds over targets that all run at once (BENCH_ROUNDS, 3).
# BENCH_TARGETS="direct ferrimond" measures a subset of the targets (the variants of BENCH_VARIANTS
# always), BENCH_FIGURES="conns requests" a subset of the figures (streams conns requests idle).
set -euo pipefail

bin=$(realpath "${1:-build/ferrimond}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/variants.sh
. "$here/variants.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-3}
IDLE=${BENCH_IDLE:-10000}
TARGETS=" ${BENCH_TARGETS:-direct ferrimond haproxy nginx socat} "
FIGURES=" ${BENCH_FIGURES:-streams conns requests idle} "

bench_scratch

# Every idle connection costs descriptors in the generator, the proxy and the backend.
# A proxy needs two per connection, HAProxy with splice five per two connections; without the
# right to raise the hard limit, fewer idle connections are measured.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 5 * IDLE / 2 + 1000)); then
    IDLE=$((($(ulimit -n) - 1000) * 2 / 5))
    echo "bench: open-file limit $(ulimit -n): measuring $IDLE idle connections" >&2
fi

missing=()
[[ $TARGETS != *" haproxy "* ]] || command -v haproxy >/dev/null || missing+=(haproxy)
[[ $TARGETS != *" socat "* ]] || command -v socat >/dev/null || missing+=(socat)
[[ $TARGETS != *" nginx "* ]] || command -v nginx >/dev/null || missing+=(nginx)
[[ $TARGETS != *" nginx "* ]] || [[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || missing+=(libnginx-mod-stream)
if ((${#missing[@]})); then
    echo "bench: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

g++ -std=c++20 -O2 -pthread -o "$work/loadgen" "$here/loadgen.cpp"
lg=$work/loadgen

# Backends: a sink for bulk streams, an echo server for everything else; each process listens on
# its port, on port + 500 and + 600 (further servers of the same backend) and on a Unix socket
# (bench/variants.sh).
SINK=31001
ECHO=31002
"$lg" sink $SINK $((SINK + 500)) $((SINK + 600)) "unix:$work/backend.$SINK.sock" &
pids+=($!)
"$lg" echo $ECHO $((ECHO + 500)) $((ECHO + 600)) "unix:$work/backend.$ECHO.sock" &
pids+=($!)
wait_port $SINK
wait_port $ECHO

# Each proxy gets a pair of listeners: base+1 -> sink, base+2 -> echo. Each proxy dials an echo
# backend of its own (port 30000 + (base - 31000) / 10, with its further servers and Unix socket,
# in own_echo): the connections one closes leave TIME_WAIT entries that make later connects to the
# same backend port dearer, and those must not fall on whichever target runs next.
own_echo() {
    echo_port=$((30000 + ($1 - 31000) / 10))
    "$lg" echo $echo_port $((echo_port + 500)) $((echo_port + 600)) "unix:$work/backend.$echo_port.sock" &
    pids+=($!)
    wait_port $echo_port
}
# The daemon with its default configuration, or a variant of it (bench/variants.sh): name, port
# base, top-level and listen members to add, executable.
start_ferrimond() {
    local name=${1:-ferrimond} base=${2:-31010} top=${3:--} listen=${4:--} exe=${5:--} env_assign=${6:--}
    [[ $exe == - ]] && exe=$bin
    [[ $env_assign == - ]] && env_assign=
    own_echo "$base"
    variant_config "$top" "$listen" >"$work/$name.json" <<JSON
{"tunnels": [
  {"listen": {"address": "127.0.0.1", "port": $((base + 1))}, "connect": {"address": "127.0.0.1", "port": $SINK}},
  {"listen": {"address": "127.0.0.1", "port": $((base + 2))}, "connect": {"address": "127.0.0.1", "port": $echo_port}}]}
JSON
    env ${env_assign:+"$env_assign"} "$exe" --foreground --mono --config "$work/$name.json" >/dev/null 2>"$work/$name.err" &
    pids+=($!)
    proc_pids=$!
}
start_haproxy() {
    own_echo 31020
    cat >"$work/haproxy.cfg" <<CFG
global
    maxconn $((IDLE + 200))
    nbthread $(nproc)
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    option splice-auto
listen sink
    bind 127.0.0.1:31021
    server s 127.0.0.1:$SINK
listen echo
    bind 127.0.0.1:31022
    server e 127.0.0.1:$echo_port
CFG
    haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 &
    pids+=($!)
    proc_pids=$!
}
start_nginx() {
    own_echo 31030
    cat >"$work/nginx.conf" <<CFG
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes $(nproc);
worker_rlimit_nofile $(ulimit -n);
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections $(ulimit -n); }
stream {
    server { listen 127.0.0.1:31031; proxy_pass 127.0.0.1:$SINK; }
    server { listen 127.0.0.1:31032; proxy_pass 127.0.0.1:$echo_port; }
}
CFG
    nginx -c "$work/nginx.conf" >/dev/null 2>&1 &
    pids+=($!)
    proc_pids=$!
}
start_socat() {
    own_echo 31040
    socat TCP-LISTEN:31041,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:$SINK &
    pids+=($!)
    socat TCP-LISTEN:31042,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:$echo_port &
    pids+=($!)
    # The CPU figures use the echo listener's process (its connections' processes are reaped by it).
    proc_pids=$!
}

# CPU time in clock ticks of a process, its live children and the children it has reaped.
cpu_ticks() {
    local total=0 p
    [[ -n $1 ]] || { echo 0; return; }
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13 + $14 + $15}' || echo 0)))
    done
    echo "$total"
}
HZ=$(getconf CLK_TCK)
# Microseconds of the target's CPU per unit of work: ticks used, rate per second, seconds.
per_unit() {
    awk -v t="$1" -v r="$2" -v s="$3" -v hz="$HZ" 'BEGIN { if (t > 0 && r + 0 > 0) printf "%.1f", t / hz / (r * s) * 1e6; else print "-" }'
}

# Resident memory of a process and its children, in KiB.
rss_kib() {
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

declare -A R
# Every target runs at once and each figure is taken in rounds, one target after the other within a
# round (the order turning from round to round), and reported as the median of the rounds: the speed
# of this machine drifts by a fifth within minutes, which would otherwise favour whichever target
# happened to run in a fast minute.
ROUNDS=${BENCH_ROUNDS:-3}
median() { tr ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -g | awk '{v[NR] = $1} END { if (NR) print v[int((NR + 1) / 2)]; else print "failed" }'; }

declare -A SINKP ECHOP PIDS
SINKP[direct]=$SINK ECHOP[direct]=$ECHO PIDS[direct]=""
declare -A BASEP=([ferrimond]=31010 [haproxy]=31020 [nginx]=31030 [socat]=31040)
for name in ferrimond haproxy nginx socat; do
    [[ $TARGETS == *" $name "* ]] || continue
    "start_$name"
    SINKP[$name]=$((BASEP[$name] + 1)) ECHOP[$name]=$((BASEP[$name] + 2)) PIDS[$name]=$proc_pids
    wait_port "${SINKP[$name]}"
    wait_port "${ECHOP[$name]}"
done
variants=()
vbase=31100
for v in ${BENCH_VARIANTS:-}; do
    read -r name top listen exe env_assign <<<"$(variant_spec "$v" "$work" $((vbase + 9)))"
    start_ferrimond "$name" $vbase "$top" "$listen" "$exe" "$env_assign"
    SINKP[$name]=$((vbase + 1)) ECHOP[$name]=$((vbase + 2)) PIDS[$name]=$proc_pids
    wait_port "${SINKP[$name]}"
    wait_port "${ECHOP[$name]}"
    variants+=("$name")
    vbase=$((vbase + 10))
    if [[ $name == ferri-reload ]]; then
        (while kill -HUP "$proc_pids" 2>/dev/null; do sleep 1; done) &
        pids+=($!)
    fi
done
targets=()
for name in direct ferrimond "${variants[@]}" haproxy nginx socat; do
    [[ $TARGETS == *" $name "* || " ${variants[*]} " == *" $name "* ]] && targets+=("$name")
done

# One round of every rate figure for one target. A figure a target fails to deliver reads
# "failed" in its row; the other figures and targets go on.
one_round() {
    local name=$1 sink=${SINKP[$1]} echo=${ECHOP[$1]} f v i=0
    if [[ $FIGURES == *" streams "* ]]; then
        R[$name,t1s]+=" $("$lg" stream 127.0.0.1 "$sink" 1 "$SECONDS_PER_RUN" || echo failed)"
        R[$name,t4s]+=" $("$lg" stream 127.0.0.1 "$sink" 4 "$SECONDS_PER_RUN" || echo failed)"
    fi
    local pid=${PIDS[$1]} t0 t1 rate
    if [[ $FIGURES == *" conns "* ]]; then
    t0=$(cpu_ticks "$pid")
    rate=$("$lg" connrate 127.0.0.1 "$echo" 4 "$SECONDS_PER_RUN" || echo failed)
    t1=$(cpu_ticks "$pid")
    R[$name,cpss]+=" $rate"
    [[ -n $pid ]] && R[$name,ccpus]+=" $(per_unit $((t1 - t0)) "$rate" "$SECONDS_PER_RUN")"
    sleep 1  # let the closed connections leave the port space
    fi
    [[ $FIGURES == *" requests "* ]] || return 0
    t0=$(cpu_ticks "$pid")
    for v in $("$lg" rr 127.0.0.1 "$echo" 100 "$SECONDS_PER_RUN" || echo failed - -); do
        f=(rps p50 p99)
        R[$name,${f[i]}s]+=" $v"
        i=$((i + 1))
    done
    t1=$(cpu_ticks "$pid")
    [[ -n $pid ]] && R[$name,rcpus]+=" $(per_unit $((t1 - t0)) "${R[$name,rpss]##* }" "$SECONDS_PER_RUN")"
    return 0
}
for ((r = 0; r < ROUNDS; r++)); do
    echo "bench: round $((r + 1)) of $ROUNDS" >&2
    for ((k = 0; k < ${#targets[@]}; k++)); do
        one_round "${targets[(k + r) % ${#targets[@]}]}"
    done
done
for name in "${targets[@]}"; do
    for f in t1 t4 cps ccpu rps rcpu p50 p99; do
        # A figure not measured (BENCH_FIGURES) reads "-", one that failed in every round "failed".
        if [[ -v "R[$name,${f}s]" ]]; then R[$name,$f]=$(median <<<"${R[$name,${f}s]}"); else R[$name,$f]=-; fi
    done
    [[ -n ${PIDS[$name]} ]] || R[$name,ccpu]=- R[$name,rcpu]=-
    R[$name,idle]="n/a"
done

# Idle memory, one target at a time while the others idle.
for name in ferrimond "${variants[@]}" haproxy nginx; do
    [[ $FIGURES == *" idle "* && " ${targets[*]} " == *" $name "* ]] || continue
    pid=${PIDS[$name]}
    echo "bench: $name idle connections" >&2
    before=$(rss_kib "$pid")
    fifo=$work/idle.$name
    mkfifo "$fifo"
    "$lg" idle 127.0.0.1 "${ECHOP[$name]}" "$IDLE" <"$fifo" >"$fifo.out" &
    idler=$!
    exec 4>"$fifo"
    for _ in $(seq 600); do
        grep -q ready "$fifo.out" 2>/dev/null && break
        sleep 0.1
    done
    sleep 0.5
    after=$(rss_kib "$pid")
    exec 4>&-
    wait "$idler" || true
    R[$name,idle]=$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {printf "%.2f", (a - b) / n}')
    sleep 1
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "Loopback, $(nproc) CPUs, ${SECONDS_PER_RUN} s per figure, median of $ROUNDS interleaved rounds; (x.xx) = ratio to a direct connection"
[[ $FIGURES != *" idle "* ]] || echo "Idle memory: resident set growth of the proxy's processes per connection, $IDLE idle connections"
echo "CPU us: the proxy's own CPU time (user and system) per new connection and per request, which"
echo "does not depend on how the two cores were shared with the load generator and the backends"
printf '%-14s %18s %18s %16s %8s %16s %8s %9s %9s %14s\n' target "1 stream MiB/s" "4 streams MiB/s" "new conn/s" "CPU us" "req/s (100 c)" "CPU us" "p50 us" "p99 us" "KiB/idle conn"
for f in t1 t4 cps rps; do R[direct,$f]=${R[direct,$f]:--}; done
for name in "${targets[@]}"; do
    printf '%-14s %10s (%5s) %10s (%5s) %8s (%5s) %8s %8s (%5s) %8s %9s %9s %14s\n' "$name" \
        "${R[$name,t1]}" "$(ratio "${R[$name,t1]}" "${R[direct,t1]}")" \
        "${R[$name,t4]}" "$(ratio "${R[$name,t4]}" "${R[direct,t4]}")" \
        "${R[$name,cps]}" "$(ratio "${R[$name,cps]}" "${R[direct,cps]}")" "${R[$name,ccpu]}" \
        "${R[$name,rps]}" "$(ratio "${R[$name,rps]}" "${R[direct,rps]}")" "${R[$name,rcpu]}" \
        "${R[$name,p50]}" "${R[$name,p99]}" "${R[$name,idle]}"
done
if [[ $TARGETS == *" haproxy "* || $TARGETS == *" nginx "* || $TARGETS == *" socat "* ]]; then
echo
echo "ferrimond against the best peer (throughput and rates: >1 is better; CPU and memory: <1 is better):"
best() { # best peer value of a figure; $2 = max or min
    for n in haproxy nginx socat; do echo "${R[$n,$1]:-}"; done | grep -E '^[0-9.]+$' |
        awk -v m="$2" 'NR == 1 || (m == "max" && $1 > b) || (m == "min" && $1 < b) { b = $1 } END { print b }'
}
for f in t1 t4 cps rps; do
    printf '  %-4s %s\n' "$f" "$(ratio "${R[ferrimond,$f]}" "$(best $f max)")"
done
for f in ccpu rcpu idle; do
    printf '  %-4s %s\n' "$f" "$(ratio "${R[ferrimond,$f]}" "$(best $f min)")"
done
fi
if ((${#variants[@]})); then
    echo
    echo "Variants against the default configuration of the same run (rates: >1 is better; CPU and memory: <1 is better):"
    for name in "${variants[@]}"; do
        line="  $name:"
        for f in t1 t4 cps rps ccpu rcpu idle; do
            line+=" $f $(ratio "${R[$name,$f]}" "${R[ferrimond,$f]}")"
        done
        echo "$line"
    done
fi
