#!/bin/bash
# Runs every libFuzzer target of a fuzz build for a bounded time on its seed corpus.
set -euo pipefail
build=$1
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$here/corpus/$name"
  work=$(mktemp -d)
  mkdir -p "$seeds"
  echo "== $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/$name-" "$work" "$seeds" >"$build/$name.log" 2>&1; then
    echo "FUZZ FAILURE in $name:"; tail -40 "$build/$name.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
