#!/bin/bash
# Starts the example plain tunnel in the foreground with a small web server behind it (make run).
set -euo pipefail

bin=${1:-build/ferrimond}
here=$(cd "$(dirname "$0")" && pwd)
config="$here/plain.json"
listen_port=8000
backend_port=8080

if [[ ! -x $bin ]]; then
    echo "run-example.sh: no executable at $bin (build first: make build)" >&2
    exit 1
fi
for port in $listen_port $backend_port; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "run-example.sh: port $port on 127.0.0.1 is taken; stop what uses it first" >&2
        exit 1
    fi
done

# The backend: a static web server showing this directory.
/usr/bin/python3 -m http.server "$backend_port" --bind 127.0.0.1 --directory "$here" >/dev/null 2>&1 &
backend=$!
trap 'kill "$backend" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$backend_port") 2>/dev/null && break
    sleep 0.1
done

cat <<TEXT
Backend: python3 http.server on 127.0.0.1:$backend_port (serving $here)
Tunnel:  127.0.0.1:$listen_port -> 127.0.0.1:$backend_port  ($config)

Try it from another terminal:
  curl http://127.0.0.1:$listen_port/
  curl -s http://127.0.0.1:$listen_port/plain.json | head -3
Stop with Ctrl-C.
TEXT

status=0
"$bin" --foreground --config "$config" || status=$?
exit "$status"
