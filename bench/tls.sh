#!/bin/bash
# TLS benchmarks over loopback, side by side: ferrimond, HAProxy, nginx's stream module, stunnel and
# hitch (hitch only terminates TLS, so it has no row for a TLS backend).
#   - full handshakes per second (ECDSA P-256 and RSA-2048) from loadgen's handshake generator, and
#     per CPU-second of the proxy's own processes, against `openssl speed` signatures per second;
#   - one bulk stream through a TLS listener into a sink;
#   - requests per second from plain clients through the tunnel to a TLS echo backend;
#   - resident memory per idle TLS connection.
# Rates are medians of interleaved rounds over targets that all run at once (BENCH_ROUNDS, 3).
set -euo pipefail

bin=$(realpath "${1:-build/ferrimond}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/variants.sh
. "$here/variants.sh"
SECS=${BENCH_SECONDS:-5}
IDLE=${BENCH_TLS_IDLE:-9000}
HS_THREADS=${BENCH_HS_THREADS:-$(nproc)}
HS_CONNS=${BENCH_HS_CONNS:-32}
RR_CONNS=100
# BENCH_TARGETS="ferrimond nginx" measures a subset; BENCH_KEEP=1 keeps the configurations and logs.

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
bench_scratch
trap 'exit 130' INT TERM

# An idle connection costs the proxy two descriptors (client and backend).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 2 * IDLE + 1000)); then
    IDLE=$((($(ulimit -n) - 1000) / 2))
    echo "bench: open-file limit $(ulimit -n): measuring $IDLE idle connections" >&2
fi

missing=()
command -v haproxy >/dev/null || missing+=(haproxy)
command -v nginx >/dev/null || missing+=(nginx)
[[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || missing+=(libnginx-mod-stream)
command -v stunnel4 >/dev/null || missing+=(stunnel4)
command -v hitch >/dev/null || missing+=(hitch)
if ((${#missing[@]})); then
    echo "bench: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
        echo "bench: could not install ${missing[*]}; those peers are skipped" >&2
fi

g++ -std=c++20 -O2 -pthread -DLOADGEN_TLS=1 -o "$work/loadgen" "$here/loadgen.cpp" -lssl -lcrypto
lg=$work/loadgen

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" -out "$work/ec.crt" \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 2>/dev/null
# The mtls variants: a clients' CA, the certificate loadgen presents where one is asked for, and a
# CRL of that CA listing 10,000 revoked serial numbers (none of them the client's).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/clients-ca.key" \
    -out "$work/clients-ca.crt" -subj "/CN=bench clients CA" -days 2 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/client.key" -out "$work/client.csr" \
    -subj /CN=bench-client 2>/dev/null
openssl x509 -req -in "$work/client.csr" -CA "$work/clients-ca.crt" -CAkey "$work/clients-ca.key" \
    -set_serial 0x7fffffff -days 2 -out "$work/client.crt" 2>/dev/null
mkdir -p "$work/crl"
revoked_at=$(date -u +%y%m%d%H%M%SZ)
for i in $(seq 1 10000); do printf 'R\t301231000000Z\t%s\t%04X\tunknown\t/CN=revoked\n' "$revoked_at" "$i"; done \
    >"$work/crl/index.txt"
printf '[ca]\ndefault_ca=c\n[c]\ndatabase=%s\ndefault_md=sha256\ndefault_crl_days=2\n' "$work/crl/index.txt" \
    >"$work/crl/ca.cnf"
openssl ca -config "$work/crl/ca.cnf" -gencrl -keyfile "$work/clients-ca.key" -cert "$work/clients-ca.crt" \
    -out "$work/clients.crl" 2>/dev/null || echo "bench: could not make the CRL of the mtls-checks variant" >&2
export LOADGEN_CERT=$work/client.crt LOADGEN_KEY=$work/client.key

cat "$work/ec.crt" "$work/ec.key" >"$work/ec.pem"
cat "$work/rsa.crt" "$work/rsa.key" >"$work/rsa.pem"

# The limit for handshakes: signatures per second, one process and one per CPU.
echo "bench: openssl speed" >&2
speed1=$(openssl speed -seconds "$SECS" ecdsap256 rsa2048 2>/dev/null)
speedn=$(openssl speed -multi "$(nproc)" -seconds "$SECS" ecdsap256 rsa2048 2>/dev/null)
sign_rate() { awk -v pat="$1" '$0 ~ pat {printf "%.0f", $(NF - 1)}' <<<"$2"; }
ec1=$(sign_rate '256 bits ecdsa' "$speed1")
rsa1=$(sign_rate '^rsa 2048 bits' "$speed1")
ecn=$(sign_rate '256 bits ecdsa' "$speedn")
rsan=$(sign_rate '^rsa 2048 bits' "$speedn")

# Backends shared by every target: a sink, a plain echo server and a TLS echo server (ECDSA).
# A second TLS echo server with the RSA key serves only as the direct reference for handshakes.
SINK=32001
ECHO=32002
TLSECHO=32003
TLSECHO_RSA=32004
"$lg" sink $SINK &
pids+=($!)
"$lg" echo $ECHO &
pids+=($!)
"$lg" echo-tls $TLSECHO "$work/ec.crt" "$work/ec.key" &
pids+=($!)
tlsecho_pid=$!
"$lg" echo-tls $TLSECHO_RSA "$work/rsa.crt" "$work/rsa.key" &
pids+=($!)
tlsecho_rsa_pid=$!
wait_port $SINK || exit 1
wait_port $ECHO || exit 1
wait_port $TLSECHO || exit 1
wait_port $TLSECHO_RSA || exit 1

# Each target listens on base+1 (TLS with ECDSA -> echo), base+2 (TLS with RSA -> echo),
# base+3 (TLS with ECDSA -> sink) and base+4 (plain -> TLS echo backend).
# The daemon with its default configuration, or a variant of it (bench/variants.sh) set in VAR_*.
start_ferrimond() {
    local name=${VAR_NAME:-ferrimond} base=${VAR_BASE:-32010} exe=${VAR_EXE:--} env_assign=${VAR_ENV:--}
    [[ $exe == - ]] && exe=$bin
    [[ $env_assign == - ]] && env_assign=
    variant_config "${VAR_TOP:--}" "${VAR_LISTEN:--}" >"$work/$name.json" <<JSON
{"tunnels": [
  {"listen": {"address": "127.0.0.1", "port": $((base + 1)), "certs": [{"cert": "$work/ec.crt", "key": "$work/ec.key"}]},
   "connect": {"address": "127.0.0.1", "port": $ECHO}},
  {"listen": {"address": "127.0.0.1", "port": $((base + 2)), "certs": [{"cert": "$work/rsa.crt", "key": "$work/rsa.key"}]},
   "connect": {"address": "127.0.0.1", "port": $ECHO}},
  {"listen": {"address": "127.0.0.1", "port": $((base + 3)), "certs": [{"cert": "$work/ec.crt", "key": "$work/ec.key"}]},
   "connect": {"address": "127.0.0.1", "port": $SINK}},
  {"listen": {"address": "127.0.0.1", "port": $((base + 4))},
   "connect": {"address": "127.0.0.1", "port": $TLSECHO, "tls": true, "server-name": "localhost",
               "server-verify": "cert", "ca": ["$work/ec.crt"]}}]}
JSON
    env ${env_assign:+"$env_assign"} "$exe" --foreground --mono --config "$work/$name.json" >/dev/null 2>"$work/$name.err" &
    pids+=($!)
    proc_pid=$!
}
start_haproxy() {
    command -v haproxy >/dev/null || return 1
    cat >"$work/haproxy.cfg" <<CFG
global
    maxconn $((IDLE + 200))
    nbthread $(nproc)
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
listen ec
    bind 127.0.0.1:32021 ssl crt $work/ec.pem
    server e 127.0.0.1:$ECHO
listen rsa
    bind 127.0.0.1:32022 ssl crt $work/rsa.pem
    server e 127.0.0.1:$ECHO
listen sink
    bind 127.0.0.1:32023 ssl crt $work/ec.pem
    server s 127.0.0.1:$SINK
listen origin
    bind 127.0.0.1:32024
    server t 127.0.0.1:$TLSECHO ssl verify required ca-file $work/ec.crt verifyhost localhost sni str(localhost)
CFG
    haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>"$work/haproxy.err" &
    pids+=($!)
    proc_pid=$!
}
start_nginx() {
    [[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || return 1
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
    # Debian's nginx 1.22 offers TLS 1.0 to 1.2 unless told otherwise; every target speaks TLS 1.3 here.
    ssl_protocols TLSv1.2 TLSv1.3;
    proxy_ssl_protocols TLSv1.2 TLSv1.3;
    server { listen 127.0.0.1:32031 ssl; ssl_certificate $work/ec.crt; ssl_certificate_key $work/ec.key; proxy_pass 127.0.0.1:$ECHO; }
    server { listen 127.0.0.1:32032 ssl; ssl_certificate $work/rsa.crt; ssl_certificate_key $work/rsa.key; proxy_pass 127.0.0.1:$ECHO; }
    server { listen 127.0.0.1:32033 ssl; ssl_certificate $work/ec.crt; ssl_certificate_key $work/ec.key; proxy_pass 127.0.0.1:$SINK; }
    server { listen 127.0.0.1:32034; proxy_pass 127.0.0.1:$TLSECHO; proxy_ssl on;
             proxy_ssl_verify on; proxy_ssl_trusted_certificate $work/ec.crt; proxy_ssl_name localhost; proxy_ssl_server_name on; }
}
CFG
    nginx -c "$work/nginx.conf" >/dev/null 2>&1 &
    pids+=($!)
    proc_pid=$!
}
start_stunnel() {
    command -v stunnel4 >/dev/null || return 1
    cat >"$work/stunnel.conf" <<CFG
foreground = yes
pid =
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[ec]
accept = 127.0.0.1:32041
connect = 127.0.0.1:$ECHO
cert = $work/ec.crt
key = $work/ec.key
[rsa]
accept = 127.0.0.1:32042
connect = 127.0.0.1:$ECHO
cert = $work/rsa.crt
key = $work/rsa.key
[sink]
accept = 127.0.0.1:32043
connect = 127.0.0.1:$SINK
cert = $work/ec.crt
key = $work/ec.key
[origin]
client = yes
accept = 127.0.0.1:32044
connect = 127.0.0.1:$TLSECHO
sni = localhost
verifyPeer = yes
CAfile = $work/ec.crt
CFG
    stunnel4 "$work/stunnel.conf" >/dev/null 2>"$work/stunnel.err" &
    pids+=($!)
    proc_pid=$!
}
# hitch has one backend per process: one instance for the echo listeners, one for the sink.
start_hitch() {
    command -v hitch >/dev/null || return 1
    mkdir -p "$work/ocsp"
    # hitch refuses to run its workers as root.
    local common="workers = $(nproc)
user = \"nobody\"
group = \"$(id -gn nobody)\"
daemon = off
log-level = 1
ocsp-dir = \"$work/ocsp\"
backlog = 4096"
    cat >"$work/hitch-echo.conf" <<CFG
$common
frontend = { host = "127.0.0.1" port = "32051" pem-file = "$work/ec.pem" }
frontend = { host = "127.0.0.1" port = "32052" pem-file = "$work/rsa.pem" }
backend = "[127.0.0.1]:$ECHO"
CFG
    cat >"$work/hitch-sink.conf" <<CFG
$common
frontend = { host = "127.0.0.1" port = "32053" pem-file = "$work/ec.pem" }
backend = "[127.0.0.1]:$SINK"
CFG
    hitch --config="$work/hitch-sink.conf" >/dev/null 2>"$work/hitch-sink.err" &
    pids+=($!)
    hitch --config="$work/hitch-echo.conf" >/dev/null 2>"$work/hitch-echo.err" &
    pids+=($!)
    proc_pid=$!
}

# Stops a target and its worker processes.
stop() {
    local p c
    for p in "$@"; do
        for c in $(pgrep -P "$p" 2>/dev/null || true); do kill "$c" 2>/dev/null || true; done
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}

# Resident memory (KiB) and CPU time (clock ticks) of a process and its children.
rss_kib() {
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
cpu_ticks() {
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}' || echo 0)))
    done
    echo "$total"
}
HZ=$(getconf CLK_TCK)

# "rate per-CPU-second client-ms": full handshakes per second, handshakes per CPU-second the target
# used meanwhile, and the generator's own CPU milliseconds per handshake.
handshakes() {
    local port=$1 pid=$2 t0 t1 rate count cpu
    t0=$(cpu_ticks "$pid")
    read -r rate count cpu < <("$lg" handshakes 127.0.0.1 "$port" "$HS_THREADS" "$HS_CONNS" "$SECS")
    t1=$(cpu_ticks "$pid")
    awk -v r="$rate" -v n="$count" -v t="$((t1 - t0))" -v hz="$HZ" -v c="$cpu" \
        'BEGIN { printf "%s %s %s\n", r, (t > 0 ? sprintf("%.0f", n / (t / hz)) : "-"), (n > 0 ? sprintf("%.2f", c * 1000 / n) : "-") }'
}

# KiB of resident memory per idle TLS connection (handshake done, one byte relayed). The client
# holds its connections while its standard input stays open, here a FIFO kept open by a sleeper;
# it is stopped by a signal once the memory is read. Runs in the main shell, so that the trap knows
# both processes.
idle() {
    local name=$1 pid=$2 port=$3 before after fifo=$work/idle.$1 idler holder ok=0
    before=$(rss_kib "$pid")
    mkfifo "$fifo"
    sleep 100000 >"$fifo" &
    holder=$!
    pids+=($holder)
    "$lg" idle-tls 127.0.0.1 "$port" "$IDLE" <"$fifo" >"$fifo.out" &
    idler=$!
    pids+=($idler)
    for _ in $(seq 3000); do
        grep -q ready "$fifo.out" 2>/dev/null && break
        kill -0 "$idler" 2>/dev/null || break
        sleep 0.1
    done
    grep -q ready "$fifo.out" 2>/dev/null && ok=1
    sleep 1
    after=$(rss_kib "$pid")
    kill "$idler" "$holder" 2>/dev/null || true
    wait "$idler" "$holder" 2>/dev/null || true
    R[$name,idle]=failed
    if ((ok)); then
        R[$name,idle]=$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {printf "%.2f", (a - b) / n}')
    fi
}

declare -A R
# Every target runs at once and each figure is taken in rounds, one target after the other within a
# round (the order turning from round to round), and reported as the median of the rounds: the speed
# of this machine drifts by a fifth within minutes, which would otherwise favour whichever target
# happened to run in a fast minute.
ROUNDS=${BENCH_ROUNDS:-3}
median() { tr ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -g | awk '{v[NR] = $1} END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

names=()
declare -A PID BASE ORIGIN
TARGETS=" ${BENCH_TARGETS:-ferrimond haproxy nginx stunnel hitch} "
add_target() {
    local name=$1 base=$2 origin=$3 p ok=1
    [[ $TARGETS == *" $name "* ]] || return 0
    proc_pid=""
    if "start_$name"; then
        for p in 1 2 3 $((origin ? 4 : 1)); do
            wait_port $((base + p)) || ok=0
        done
    else
        ok=0
    fi
    names+=("$name")
    PID[$name]=$proc_pid BASE[$name]=$base ORIGIN[$name]=$origin
    if ((!ok)); then
        echo "bench: $name did not start; see its row" >&2
        R[$name,failed]=1
        return 0
    fi
    # The version and suite a default client agrees with the target, so that every row measures the same handshake.
    local cert=()
    [[ -n ${LOADGEN_CERT:-} ]] && cert=(-cert "$LOADGEN_CERT" -key "$LOADGEN_KEY")
    R[$name,proto]=$(timeout 10 openssl s_client "${cert[@]}" -connect 127.0.0.1:$((base + 1)) </dev/null 2>/dev/null |
        awk '/^New, / {gsub(",", ""); print $2 "/" $5; exit}' || true)
}
add_target ferrimond 32010 1
add_target haproxy 32020 1
add_target nginx 32030 1
add_target stunnel 32040 1
add_target hitch 32050 0
variants=()
vbase=32100
for v in ${BENCH_VARIANTS:-}; do
    read -r VAR_NAME VAR_TOP VAR_LISTEN VAR_EXE VAR_ENV <<<"$(variant_spec "$v" "$work" $((vbase + 9)))"
    VAR_BASE=$vbase
    eval "start_$VAR_NAME() { start_ferrimond; }"
    TARGETS+="$VAR_NAME "
    add_target "$VAR_NAME" $vbase 1
    variants+=("$VAR_NAME")
    vbase=$((vbase + 10))
done
unset VAR_NAME VAR_BASE VAR_TOP VAR_LISTEN VAR_EXE VAR_ENV
live=()
for name in "${names[@]}"; do [[ -n ${R[$name,failed]:-} ]] || live+=("$name"); done

# One round of every rate figure for one target ("direct": loadgen's single-threaded TLS echo
# servers, reached by TLS clients without a relay). Values are collected per round.
one_round() {
    local name=$1 ec rsa bulk=- rr="- - -"
    if [[ $name == direct ]]; then
        ec=$(handshakes $TLSECHO "$tlsecho_pid" || echo "- - -")
        rsa=$(handshakes $TLSECHO_RSA "$tlsecho_rsa_pid" || echo "- - -")
        rr=$("$lg" rr-tls 127.0.0.1 $TLSECHO $RR_CONNS "$SECS" || echo "- - -")
    else
        local base=${BASE[$name]} pid=${PID[$name]}
        ec=$(handshakes $((base + 1)) "$pid" || echo "- - -")
        rsa=$(handshakes $((base + 2)) "$pid" || echo "- - -")
        bulk=$("$lg" stream-tls 127.0.0.1 $((base + 3)) 1 "$SECS" || echo -)
        if ((ORIGIN[$name])); then
            local t0 t1
            t0=$(cpu_ticks "$pid")
            rr=$("$lg" rr 127.0.0.1 $((base + 4)) $RR_CONNS "$SECS" || echo "- - -")
            t1=$(cpu_ticks "$pid")
            # Microseconds of the target's CPU per request.
            R[$name,rrcpus]+=" $(awk -v t="$((t1 - t0))" -v hz="$HZ" -v r="${rr%% *}" -v s="$SECS" \
                'BEGIN { if (t > 0 && r + 0 > 0) printf "%.1f", t / hz / (r * s) * 1e6; else print "-" }')"
        fi
    fi
    local f v i=0
    for v in $ec; do f=(ec eccpu eccli); R[$name,${f[i]}s]+=" $v"; i=$((i + 1)); done
    i=0
    for v in $rsa; do f=(rsa rsacpu rsacli); R[$name,${f[i]}s]+=" $v"; i=$((i + 1)); done
    R[$name,bulks]+=" $bulk"
    i=0
    for v in $rr; do f=(rps p50 p99); R[$name,${f[i]}s]+=" $v"; i=$((i + 1)); done
}
order=(direct "${live[@]}")
for ((r = 0; r < ROUNDS; r++)); do
    echo "bench: round $((r + 1)) of $ROUNDS" >&2
    for ((k = 0; k < ${#order[@]}; k++)); do
        one_round "${order[(k + r) % ${#order[@]}]}"
    done
done
for name in "${order[@]}"; do
    for f in ec eccpu eccli rsa rsacpu rsacli bulk rps rrcpu p50 p99; do
        R[$name,$f]=$(median <<<"${R[$name,${f}s]:-}")
    done
done
stop "$tlsecho_rsa_pid"
for name in "${live[@]}"; do
    echo "bench: $name idle connections" >&2
    idle "$name" "${PID[$name]}" $((BASE[$name] + 1))
    sleep 1 # let the closed connections leave the port space
done

v() { echo "${R[$1]:--}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
best() { # best peer value of a figure; $2 = max or min
    local n
    for n in "${names[@]}"; do
        [[ $n == ferrimond || $n == ferri-* || -n ${R[$n,failed]:-} ]] || echo "${R[$n,$1]:--}"
    done | grep -E '^[0-9.]+$' |
        awk -v m="$2" 'NR == 1 || (m == "max" && $1 > b) || (m == "min" && $1 < b) { b = $1 } END { print b }'
}

echo
echo "Loopback, $(nproc) CPUs, ${SECS} s per figure, median of $ROUNDS interleaved rounds; load average before the run $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Handshakes: full TLS 1.3 handshakes/s from $HS_THREADS x $HS_CONNS concurrent loadgen connections (no resumption),"
echo "  with [handshakes per CPU-second of the target's processes]."
echo "Limit (openssl speed, signatures/s): ECDSA P-256 $ec1 on 1 CPU, $ecn on $(nproc); RSA-2048 $rsa1 on 1 CPU, $rsan on $(nproc)."
echo "direct: loadgen's one-thread TLS echo server reached by TLS clients (bare OpenSSL, no relay)."
echo "req/s: $RR_CONNS plain connections through the target to a TLS echo backend (direct: TLS clients to the backend),"
echo "  with [microseconds of the target's CPU per request]."
echo "Idle: resident set growth of the target's processes per idle TLS connection, $IDLE connections."
printf '%-14s %18s %18s %10s %28s %10s\n' target "ECDSA hs/s [/CPU-s]" "RSA hs/s [/CPU-s]" "bulk MiB/s" "req/s (p50/p99 us) [CPU us]" "KiB/idle"
printf '%-14s %18s %18s %10s %28s %10s\n' limit "$ecn [$ec1]" "$rsan [$rsa1]" - - -
for name in direct "${names[@]}"; do
    if [[ -n ${R[$name,failed]:-} ]]; then
        printf '%-14s %s\n' "$name" "failed to start or to finish (see the messages above)"
        continue
    fi
    rr="$(v "$name,rps")"
    [[ $rr == - ]] || rr="$rr ($(v "$name,p50")/$(v "$name,p99")) [$(v "$name,rrcpu")]"
    printf '%-14s %18s %18s %10s %28s %10s\n' "$name" \
        "$(v "$name,ec") [$(v "$name,eccpu")]" "$(v "$name,rsa") [$(v "$name,rsacpu")]" \
        "$(v "$name,bulk")" "$rr" "$(v "$name,idle")"
done
echo
printf 'Agreed with a default client (ECDSA listener):'
for name in "${names[@]}"; do printf ' %s %s;' "$name" "$(v "$name,proto")"; done
echo
printf 'loadgen'"'"'s own CPU ms per handshake (ECDSA / RSA):'
for name in direct "${names[@]}"; do printf ' %s %s / %s;' "$name" "$(v "$name,eccli")" "$(v "$name,rsacli")"; done
echo
echo
echo "ferrimond against the best peer (rates: >1 is better; CPU and memory: <1 is better) and against the limit:"
for f in ec eccpu rsa rsacpu bulk rps; do
    printf '  %-7s %s\n' "$f" "$(ratio "$(v ferrimond,$f)" "$(best $f max)")"
done
for f in rrcpu idle; do
    printf '  %-7s %s\n' "$f" "$(ratio "$(v ferrimond,$f)" "$(best $f min)")"
done
printf '  %-7s %s of %s signatures/s on %s CPUs; per CPU-second %s of one CPU\n' "ec" \
    "$(ratio "$(v ferrimond,ec)" "$ecn")" "$ecn" "$(nproc)" "$(ratio "$(v ferrimond,eccpu)" "$ec1")"
printf '  %-7s %s of %s signatures/s on %s CPUs; per CPU-second %s of one CPU\n' "rsa" \
    "$(ratio "$(v ferrimond,rsa)" "$rsan")" "$rsan" "$(nproc)" "$(ratio "$(v ferrimond,rsacpu)" "$rsa1")"
if ((${#variants[@]})); then
    echo
    echo "Variants against the default configuration of the same run (rates: >1 is better; CPU and memory: <1 is better):"
    for name in "${variants[@]}"; do
        line="  $name:"
        for f in ec eccpu rsa rsacpu bulk rps rrcpu idle; do
            line+=" $f $(ratio "$(v "$name,$f")" "$(v ferrimond,$f)")"
        done
        echo "$line"
    done
fi
