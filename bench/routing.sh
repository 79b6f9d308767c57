#!/bin/bash
# A/B of routing by server name over loopback (bench/routing.sh [ferrimond]):
#   - full TLS handshakes per second, and per CPU-second of the daemon, on an endpoint shared by 100
#     tunnels (the client names the 50th) against a dedicated endpoint with the same certificate;
#   - bulk MiB/s, and daemon CPU per GiB, through a passthrough tunnel against a plain tunnel.
# Rounds alternate between the two sides of each A/B (BENCH_ROUNDS, 5); figures are medians.
set -euo pipefail

bin=$(realpath "${1:-build/ferrimond}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/variants.sh
. "$here/variants.sh"
SECS=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-5}
HS_THREADS=${BENCH_HS_THREADS:-$(nproc)}
HS_CONNS=${BENCH_HS_CONNS:-32}
NAMES=100

bench_scratch
trap 'exit 130' INT TERM

g++ -std=c++20 -O2 -pthread -DLOADGEN_TLS=1 -o "$work/loadgen" "$here/loadgen.cpp" -lssl -lcrypto
lg=$work/loadgen
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" -out "$work/ec.crt" \
    -subj /CN=bench.test -addext "subjectAltName=DNS:*.bench.test,DNS:localhost" -days 2 2>/dev/null

SINK=31501
ECHO=31502
SHARED=31510
DEDICATED=31511
PLAIN=31512
PASS=31513
TERM_TLS=31514
"$lg" sink $SINK &
pids+=($!)
"$lg" echo $ECHO &
pids+=($!)
wait_port $SINK
wait_port $ECHO

certs="[{\"cert\": \"$work/ec.crt\", \"key\": \"$work/ec.key\"}]"
{
    echo '{"tunnels": ['
    for i in $(seq 0 $((NAMES - 1))); do
        echo "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": $SHARED, \"certs\": $certs,"
        echo "  \"server-names\": [\"n$i.bench.test\"]}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": $ECHO}},"
    done
    echo "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": $DEDICATED, \"certs\": $certs},"
    echo "  \"connect\": {\"address\": \"127.0.0.1\", \"port\": $ECHO}}"
    echo ']}'
} >"$work/handshakes.json"
# The relay pair: a plain tunnel into the sink; a passthrough tunnel into a TLS-terminating tunnel
# (another process) in front of the same sink, whose CPU is not counted.
cat >"$work/relay.json" <<JSON
{"tunnels": [
 {"listen": {"address": "127.0.0.1", "port": $PLAIN}, "connect": {"address": "127.0.0.1", "port": $SINK}},
 {"listen": {"address": "127.0.0.1", "port": $PASS, "server-names": ["bulk.bench.test"], "passthrough": true},
  "connect": {"address": "127.0.0.1", "port": $TERM_TLS}}
]}
JSON
cat >"$work/terminator.json" <<JSON
{"tunnels": [{"listen": {"address": "127.0.0.1", "port": $TERM_TLS, "certs": $certs},
  "connect": {"address": "127.0.0.1", "port": $SINK}}]}
JSON

"$bin" --foreground --mono --config "$work/handshakes.json" >/dev/null 2>"$work/handshakes.log" &
hs_pid=$!
pids+=($hs_pid)
"$bin" --foreground --mono --config "$work/relay.json" >/dev/null 2>"$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
"$bin" --foreground --mono --config "$work/terminator.json" >/dev/null 2>&1 &
pids+=($!)
for p in $SHARED $DEDICATED $PLAIN $PASS $TERM_TLS; do wait_port $p; done

HZ=$(getconf CLK_TCK)
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

declare -A rate cpu
echo "bench: load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for round in $(seq "$ROUNDS"); do
    for side in shared dedicated; do
        port=$SHARED
        [[ $side == dedicated ]] && port=$DEDICATED
        t0=$(ticks $hs_pid)
        read -r r n _ < <(LOADGEN_SNI=n50.bench.test "$lg" handshakes 127.0.0.1 $port "$HS_THREADS" "$HS_CONNS" "$SECS")
        t1=$(ticks $hs_pid)
        rate[$side]+="$r "
        cpu[$side]+="$(awk -v n="$n" -v t=$((t1 - t0)) -v hz="$HZ" 'BEGIN { printf "%.0f", (t > 0 ? n / (t / hz) : 0) }') "
    done
    for side in plain passthrough; do
        t0=$(ticks $relay_pid)
        if [[ $side == plain ]]; then
            r=$("$lg" stream 127.0.0.1 $PLAIN 1 "$SECS")
        else
            r=$(LOADGEN_SNI=bulk.bench.test "$lg" stream-tls 127.0.0.1 $PASS 1 "$SECS")
        fi
        t1=$(ticks $relay_pid)
        rate[$side]+="$r "
        # Daemon CPU-seconds per GiB relayed.
        cpu[$side]+="$(awk -v r="$r" -v s="$SECS" -v t=$((t1 - t0)) -v hz="$HZ" 'BEGIN { printf "%.3f", (t / hz) / (r * s / 1024) }') "
    done
    echo "bench: round $round done" >&2
done
echo "bench: load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

m() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }
printf '%-28s %14s %20s\n' "handshakes (EC P-256)" "per second" "per daemon CPU-second"
for side in shared dedicated; do
    printf '%-28s %14s %20s\n' "$side endpoint" "$(m "${rate[$side]}")" "$(m "${cpu[$side]}")"
done
printf '%-28s %14s %20s\n' "one bulk stream" "MiB/s" "daemon CPU-s per GiB"
for side in plain passthrough; do
    printf '%-28s %14s %20s\n' "$side" "$(m "${rate[$side]}")" "$(m "${cpu[$side]}")"
done
