# Variants of the daemon measured beside its default configuration in one run, for A/B figures,
# and the helpers the benchmark scripts share:
# BENCH_VARIANTS="idle metrics log bin=/path/to/other/ferrimond". Sourced by run.sh, tls.sh and syscalls.sh.
#   idle      every listener with "idle-timeout": 600
#   hs        every listener with "handshake-timeout": 0 (no handshake time limit)
#   metrics   "metrics" on a loopback port (scraped by nobody during the figures)
#   log       "log-connections": true, the log going to /dev/null
#   tickets   "ticket-keys" from a file made for the run (TLS listeners)
#   bin=PATH  another executable with the default configuration (a build against a build)
#   NAME:bin=PATH  the same, named ferri-NAME (for several builds in one run)
#   NAME:bin=PATH:VAR=VALUE  the same with an environment variable set for that build only
# Each variant is a target of its own, named "ferri-<variant>" ("ferri-bin" for bin=).

# Prints "name top listen binary env" for a variant; top and listen are JSON members, env a
# VAR=VALUE assignment (each "-" when none).
variant_spec() {
    local v=$1 work=$2 port=$3
    case $v in
    idle) echo "ferri-idle - \"idle-timeout\":600 - -" ;;
    hs) echo "ferri-hs - \"handshake-timeout\":0 - -" ;;
    metrics) echo "ferri-metrics \"metrics\":\"127.0.0.1:$port\" - - -" ;;
    log) echo "ferri-log \"log-connections\":true - - -" ;;
    tickets)
        head -c 80 /dev/urandom | base64 -w0 >"$work/ticket.keys" && echo >>"$work/ticket.keys"
        chmod 600 "$work/ticket.keys"
        echo "ferri-tickets \"ticket-keys\":\"$work/ticket.keys\" - - -"
        ;;
    bin=*) echo "ferri-bin - - $(realpath "${v#bin=}") -" ;;
    *:bin=*)
        local rest=${v#*:bin=} env=-
        [[ $rest == *:* ]] && env=${rest#*:}
        echo "ferri-${v%%:bin=*} - - $(realpath "${rest%%:*}") $env"
        ;;
    *)
        echo "bench: unknown variant $v" >&2
        return 1
        ;;
    esac
}

# Adds the variant's members to a configuration written for the default target: the top-level
# members after the opening brace, the listen members after every "listen": {.
variant_config() {
    local top=$1 listen=$2
    local sed_args=()
    [[ $top == - ]] || sed_args+=(-e "1s|^{|{$top, |")
    [[ $listen == - ]] || sed_args+=(-e "s|\"listen\": {|\"listen\": {$listen, |g")
    if ((${#sed_args[@]})); then sed "${sed_args[@]}"; else cat; fi
}

# Waits until something listens on the local TCP port (5 s at most); fails otherwise.
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "bench: nothing listens on port $1" >&2
    return 1
}
