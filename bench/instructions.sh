#!/bin/bash
# Instructions the daemon's own code (and its libraries) runs per relayed request and per relayed
# connection, counted by callgrind while the load generator runs kept-alive requests and then new
# connections through a plain tunnel. User space only (the kernel's share is what
# bench/syscalls.sh counts), and a count, not a timing: the figures do not depend on how busy the
# machine is. Callgrind runs one thread at a time, so contention between the loops is not seen.
#   bench/instructions.sh [NAME=PATH[+VARIANT]]...   (default: ferrimond=build/ferrimond)
# e.g. bench/instructions.sh one=build/ferrimond rr=build/ferrimond+servers-rr
# "+VARIANT" applies the configuration of a variant of bench/variants.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/variants.sh
. "$here/variants.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-4}
targets=("$@")
((${#targets[@]})) || targets=("ferrimond=build/ferrimond")
if ! command -v valgrind >/dev/null; then
    echo "bench: installing valgrind" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null
fi

bench_scratch

g++ -std=c++20 -O2 -pthread -o "$work/loadgen" "$here/loadgen.cpp"
lg=$work/loadgen
# One echo backend per target (see bench/syscalls.sh), with its further servers and Unix socket.
for ((k = 0; k < ${#targets[@]}; k++)); do
    echo_port=$((30200 + k))
    "$lg" echo $echo_port $((echo_port + 500)) $((echo_port + 600)) "unix:$work/backend.$echo_port.sock" &
    pids+=($!)
    wait_port $echo_port
done

# Instructions counted while the command runs (instrumentation switched on and off around it): prints
# "instructions rate" (rate: the command's first word).
count() {
    local pid=$1 out
    shift
    callgrind_control -z "$pid" >/dev/null 2>&1
    callgrind_control -i on "$pid" >/dev/null 2>&1
    out=$("$@" || echo failed)
    callgrind_control -i off "$pid" >/dev/null 2>&1
    callgrind_control -d "$pid" >/dev/null 2>&1
    local file
    file=$(ls -t "$work"/cg.out.* | head -1)
    echo "$(awk '/^totals:/ {print $2}' "$file") ${out%% *}"
    rm -f "$work"/cg.out.*
}

printf '%-12s %14s %12s %16s %14s\n' target "instr per req" "req/s (cg)" "instr per conn" "conn/s (cg)"
port=31710
for ((k = 0; k < ${#targets[@]}; k++)); do
    t=${targets[k]} ECHO=$((30200 + k))
    name=${t%%=*} spec=${t#*=} top=- listen=-
    if [[ $spec == *+* ]]; then
        read -r _ top listen _ <<<"$(variant_spec "${spec##*+}" "$work" $((port + 100)))"
        spec=${spec%+*}
    fi
    exe=$(realpath "$spec")
    variant_config "$top" "$listen" >"$work/$name.json" <<JSON
{"tunnels": [{"listen": {"address": "127.0.0.1", "port": $port}, "connect": {"address": "127.0.0.1", "port": $ECHO}}]}
JSON
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out.%p" \
        "$exe" --foreground --mono --config "$work/$name.json" >/dev/null 2>"$work/$name.err" &
    pid=$!
    pids+=("$pid")
    wait_port $port
    # Warm up: the first connections of each loop allocate what later ones reuse.
    "$lg" connrate 127.0.0.1 $port 2 1 >/dev/null
    read -r rins rps <<<"$(count "$pid" "$lg" rr 127.0.0.1 $port 20 "$SECONDS_PER_RUN")"
    read -r cins cps <<<"$(count "$pid" "$lg" connrate 127.0.0.1 $port 2 "$SECONDS_PER_RUN")"
    per() { awk -v c="$1" -v r="$2" -v s="$SECONDS_PER_RUN" 'BEGIN { if (r + 0 > 0) printf "%.0f", c / (r * s); else print "-" }'; }
    printf '%-12s %14s %12s %16s %14s\n' "$name" "$(per "$rins" "$rps")" "$rps" "$(per "$cins" "$cps")" "$cps"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    port=$((port + 1))
done
echo "(instructions of the daemon's process in user space under callgrind, divided by the operations"
echo " the load generator counted in its $SECONDS_PER_RUN s run)"
