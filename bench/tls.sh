#!/bin/bash
# TLS benchmarks over loopback: handshakes per second (ECDSA P-256, RSA-2048), bulk throughput
# through a TLS listener and memory per idle TLS connection, for ferrimond, HAProxy and nginx's
# stream module, with `openssl speed` (signatures per second) as the limit for handshakes.
set -euo pipefail

bin=$(realpath "${1:-build/ferrimond}")
here=$(cd "$(dirname "$0")" && pwd)
SECS=${BENCH_SECONDS:-5}
IDLE=${BENCH_TLS_IDLE:-2000}
PY=/usr/bin/python3

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

g++ -std=c++20 -O2 -pthread -o "$work/loadgen" "$here/loadgen.cpp"
lg=$work/loadgen

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "bench: nothing listens on port $1" >&2
    exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" -out "$work/ec.crt" \
    -subj /CN=localhost -days 2 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" \
    -subj /CN=localhost -days 2 2>/dev/null
cat "$work/ec.crt" "$work/ec.key" >"$work/ec.pem"
cat "$work/rsa.crt" "$work/rsa.key" >"$work/rsa.pem"

SINK=32001
ECHO=32002
"$lg" sink $SINK &
pids+=($!)
"$lg" echo $ECHO &
pids+=($!)
wait_port $SINK
wait_port $ECHO

# Each target listens on base+1 (ECDSA -> echo), base+2 (RSA -> echo), base+3 (ECDSA -> sink).
start_ferrimond() {
    cat >"$work/ferrimond.json" <<JSON
{"tunnels": [
  {"listen": {"address": "127.0.0.1", "port": 32011, "certs": [{"cert": "$work/ec.crt", "key": "$work/ec.key"}]},
   "connect": {"address": "127.0.0.1", "port": $ECHO}},
  {"listen": {"address": "127.0.0.1", "port": 32012, "certs": [{"cert": "$work/rsa.crt", "key": "$work/rsa.key"}]},
   "connect": {"address": "127.0.0.1", "port": $ECHO}},
  {"listen": {"address": "127.0.0.1", "port": 32013, "certs": [{"cert": "$work/ec.crt", "key": "$work/ec.key"}]},
   "connect": {"address": "127.0.0.1", "port": $SINK}}]}
JSON
    "$bin" --foreground --mono --config "$work/ferrimond.json" >/dev/null 2>"$work/ferrimond.err" &
    pids+=($!)
    proc_pid=$!
}
start_haproxy() {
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
CFG
    haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 &
    pids+=($!)
    proc_pid=$!
}
start_nginx() {
    [[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || { proc_pid=""; return 1; }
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
    server { listen 127.0.0.1:32031 ssl; ssl_certificate $work/ec.crt; ssl_certificate_key $work/ec.key; proxy_pass 127.0.0.1:$ECHO; }
    server { listen 127.0.0.1:32032 ssl; ssl_certificate $work/rsa.crt; ssl_certificate_key $work/rsa.key; proxy_pass 127.0.0.1:$ECHO; }
    server { listen 127.0.0.1:32033 ssl; ssl_certificate $work/ec.crt; ssl_certificate_key $work/ec.key; proxy_pass 127.0.0.1:$SINK; }
}
CFG
    nginx -c "$work/nginx.conf" >/dev/null 2>&1 &
    pids+=($!)
    proc_pid=$!
}

rss_kib() {
    local total=0 p
    for p in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# Full handshakes per second from two s_time clients (TLS 1.3, no resumption).
handshakes() {
    local port=$1 total=0 n i clients=()
    for i in 1 2; do
        openssl s_time -connect "127.0.0.1:$port" -new -time "$SECS" 2>/dev/null |
            awk '/connections in .* real seconds/ {print $1 / $4}' >"$work/st.$i" &
        clients+=($!)
    done
    wait "${clients[@]}" || true
    for f in "$work"/st.*; do n=$(cat "$f" 2>/dev/null || echo 0); total=$(awk -v a="$total" -v b="${n:-0}" 'BEGIN {print a + b}'); done
    rm -f "$work"/st.*
    printf '%.0f' "$total"
}

# MiB/s written by one TLS client into a listener whose backend discards.
bulk() {
    $PY - "$1" "$SECS" <<'PYEOF'
import socket, ssl, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
buf = b"x" * (1 << 16); sent = 0; end = time.monotonic() + secs
while time.monotonic() < end:
    s.sendall(buf); sent += len(buf)
print(f"{sent / secs / (1 << 20):.0f}")
PYEOF
}

# KiB of resident memory per idle TLS connection (handshake done, one byte relayed).
idle() {
    local pid=$1 port=$2
    $PY - "$pid" "$port" "$IDLE" <<'PYEOF'
import socket, ssl, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    import subprocess
    out = subprocess.run(["bash", "-c", f"for p in {pid} $(pgrep -P {pid}); do awk '/^VmRSS/ {{print $2}}' /proc/$p/status; done"],
                         capture_output=True, text=True).stdout.split()
    return sum(int(x) for x in out)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def one():
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    s.sendall(b"x"); s.recv(1)
    return s
warm = [one() for _ in range(50)]
time.sleep(0.5)
before = rss()
conns = [one() for _ in range(n)]
time.sleep(1)
print(f"{(rss() - before) / n:.2f}")
PYEOF
}

declare -A R
measure() {
    local name=$1 base=$2 pid=$3
    wait_port $((base + 1)); wait_port $((base + 2)); wait_port $((base + 3))
    echo "bench: $name" >&2
    R[$name,ec]=$(handshakes $((base + 1)))
    R[$name,rsa]=$(handshakes $((base + 2)))
    R[$name,bulk]=$(bulk $((base + 3)))
    R[$name,idle]=$(idle "$pid" $((base + 1)))
    sleep 1
}

start_ferrimond
measure ferrimond 32010 "$proc_pid"
start_haproxy
measure haproxy 32020 "$proc_pid"
names=(ferrimond haproxy)
if start_nginx; then
    measure nginx 32030 "$proc_pid"
    names+=(nginx)
fi

speed=$(openssl speed -seconds "$SECS" ecdsap256 rsa2048 2>/dev/null)
ec_limit=$(awk '/256 bits ecdsa/ {print $(NF-1)}' <<<"$speed")
rsa_limit=$(awk '/^rsa 2048 bits/ {print $(NF-1)}' <<<"$speed")

echo
echo "Loopback, $(nproc) CPUs, ${SECS} s per figure; stunnel and hitch are not installed here."
echo "Handshakes: full TLS 1.3 handshakes/s from two openssl s_time clients (client-bound on a small machine)."
echo "Limit: signatures/s of one core from openssl speed (ECDSA P-256: $ec_limit, RSA-2048: $rsa_limit)."
printf '%-10s %14s %14s %16s %16s\n' target "ECDSA hs/s" "RSA-2048 hs/s" "bulk MiB/s" "KiB/idle conn"
for name in "${names[@]}"; do
    printf '%-10s %14s %14s %16s %16s\n' "$name" "${R[$name,ec]}" "${R[$name,rsa]}" "${R[$name,bulk]}" "${R[$name,idle]}"
done
