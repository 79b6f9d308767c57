#!/bin/sh
# Restarts ferrimond instances one after the other, for an upgrade or a new configuration:
#
#   rolling-restart.sh a=http://127.0.0.1:9101/readyz b=http://127.0.0.1:9102/readyz
#
# names the instances ferrimond@a and ferrimond@b, each with the /readyz address of its "metrics"
# endpoint (an instance without one is given as its name alone). Each restart stops the instance
# with its drain (readiness 503 at once, "drain-grace" seconds of accepting so that the balancer
# takes it out, the queued connections served, the open ones given "drain-timeout" seconds), then
# starts the new process; `systemctl restart` returns once the new process has every listener open
# (Type=notify). With a /readyz address, the script then waits until it answers 200 (30 s at most)
# before the next instance, so that the balancer has it back in service first.
#
# SYSTEMCTL names the command to run instead of systemctl (for a test or a remote host).
set -eu
[ $# -gt 0 ] || { echo "usage: $0 INSTANCE[=READYZ_URL]..." >&2; exit 2; }
systemctl=${SYSTEMCTL:-systemctl}
for arg in "$@"; do
    instance=${arg%%=*}
    url=""
    [ "$instance" = "$arg" ] || url=${arg#*=}
    echo "restarting ferrimond@$instance"
    $systemctl restart "ferrimond@$instance"
    [ -n "$url" ] || continue
    tries=0
    until curl -fsS -o /dev/null --max-time 2 "$url"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 30 ]; then
            echo "ferrimond@$instance is not ready after 30 tries; stopping here" >&2
            exit 1
        fi
        sleep 1
    done
done
