#!/bin/sh
# What diffWindow's windows miss that diff()'s whole-data search finds, on
# real pairs (default: node). Usage: sh bench/window_reach.sh [esbuild|typescript|node ...]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
prog=$(bench_program window_reach_bench)
[ $# -gt 0 ] || set -- node
bench_pairs "$@" | while IFS='	' read -r name old new; do
  echo "== $name"
  "$prog" "$old" "$new"
done
