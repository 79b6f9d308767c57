# Variants of the daemon measured beside its default configuration in one run, for A/B figures,
# and the helpers the benchmark scripts share:
# BENCH_VARIANTS="idle metrics log bin=/path/to/other/ferrimond". Sourced by every bench script.
#   idle      every listener with "idle-timeout": 600
#   hs        every listener with "handshake-timeout": 0 (no handshake time limit)
#   metrics   "metrics" on a loopback port (scraped by nobody during the figures)
#   log       "log-connections": true, the log going to /dev/null
#   tickets   "ticket-keys" from a file made for the run (TLS listeners)
#   reload    the default configuration, reloaded by SIGHUP once a second for the whole run
#   mtls      TLS listeners require a client certificate of a CA made for the run (tls.sh only)
#   mtls-checks  the same with an "allow" list of 100 entries (the last one admits the client)
#             and a CRL of that CA listing 10,000 revoked serial numbers
#   keepalive     every listen and connect side with "keepalive": 60
#   user-timeout  every listen and connect side with "user-timeout": 30
#   unix      every plain connect side dials its backend over a Unix socket (run.sh, syscalls.sh:
#             the backends listen on WORK/backend.PORT.sock as well)
#   servers-fo, servers-rr, servers-lc  three servers per connect side: its own and the backend's
#             two further listeners (port + 500, port + 600, in the same backend process), under
#             "balance" failover, round-robin and least-connections (run.sh, syscalls.sh)
#   pool1     "balance": "failover" with no further server: the several-servers path with one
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
    reload) echo "ferri-reload - - - -" ;;
    tickets)
        head -c 80 /dev/urandom | base64 -w0 >"$work/ticket.keys" && echo >>"$work/ticket.keys"
        chmod 600 "$work/ticket.keys"
        echo "ferri-tickets \"ticket-keys\":\"$work/ticket.keys\" - - -"
        ;;
    keepalive) echo "ferri-keepalive - both:\"keepalive\":60 - -" ;;
    user-timeout) echo "ferri-user-timeout - both:\"user-timeout\":30 - -" ;;
    unix) echo "ferri-unix - unix:$work - -" ;;
    servers-fo | servers-rr | servers-lc)
        local mode
        case $v in
        servers-fo) mode=failover ;;
        servers-rr) mode=round-robin ;;
        *) mode=least-connections ;;
        esac
        echo "ferri-$v - connect:\"servers\":[\"127.0.0.1:@+500@\",\"127.0.0.1:@+600@\"],\"balance\":\"$mode\" - -"
        ;;
    pool1) echo "ferri-pool1 - connect:\"balance\":\"failover\" - -" ;;
    mtls) echo "ferri-mtls - tls:\"client-auth\":\"required\",\"ca\":[\"$work/clients-ca.crt\"] - -" ;;
    mtls-checks)
        local allow
        allow=$(for i in $(seq 99); do printf '"uri:spiffe://bench.example/ns/other/sa/s%d",' "$i"; done)
        echo "ferri-mtls-checks - tls:\"client-auth\":\"required\",\"ca\":[\"$work/clients-ca.crt\"],\"allow\":[${allow}\"cn:bench-client\"],\"crl\":[\"$work/clients.crl\"] - -"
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
# members after the opening brace, the listen members after every "listen": { (with a "tls:"
# prefix, only on the lines of TLS listeners, those naming "certs"; with "both:", after every
# "connect": { as well). "connect:" members go after the port of every connect side written as
# {"address": "127.0.0.1", "port": N}, "@+K@" in them standing for N + K; "unix:DIR" makes each
# such side {"address": "unix:DIR/backend.N.sock"}.
variant_config() {
    local top=$1 listen=$2
    local sed_args=()
    [[ $top == - ]] || sed_args+=(-e "1s|^{|{$top, |")
    local plain='"connect": \{"address": "127\.0\.0\.1", "port": (\d+)\}'
    if [[ $listen == connect:* ]]; then
        # shellcheck disable=SC2016
        sed "${sed_args[@]}" -e '' | MEMBERS=${listen#connect:} perl -pe 's/'"$plain"'/my ($p, $m) = ($1, $ENV{MEMBERS}); $m =~ s{\@\+(\d+)\@}{$p + $1}ge; "\"connect\": {\"address\": \"127.0.0.1\", \"port\": $p, $m}"/ge'
        return
    elif [[ $listen == unix:* ]]; then
        # shellcheck disable=SC2016
        sed "${sed_args[@]}" -e '' | DIR=${listen#unix:} perl -pe 's/'"$plain"'/"\"connect\": {\"address\": \"unix:$ENV{DIR}\/backend.$1.sock\"}"/ge'
        return
    elif [[ $listen == both:* ]]; then
        sed_args+=(-e "s|\"listen\": {|\"listen\": {${listen#both:}, |g" -e "s|\"connect\": {|\"connect\": {${listen#both:}, |g")
    elif [[ $listen == tls:* ]]; then
        sed_args+=(-e "/\"certs\"/ s|\"listen\": {|\"listen\": {${listen#tls:}, |g")
    elif [[ $listen != - ]]; then
        sed_args+=(-e "s|\"listen\": {|\"listen\": {$listen, |g")
    fi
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

# A scratch directory ($work) and the background processes started for the run ($pids), stopped
# with the workers they started (nginx, hitch) and removed when the script ends; BENCH_KEEP=1 keeps
# the directory.
bench_scratch() {
    work=$(mktemp -d)
    pids=()
    trap bench_cleanup EXIT
}
bench_cleanup() {
    local p c
    for p in "${pids[@]}"; do
        for c in $(pgrep -P "$p" 2>/dev/null || true); do kill "$c" 2>/dev/null || true; done
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [[ -n ${BENCH_KEEP:-} ]]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
