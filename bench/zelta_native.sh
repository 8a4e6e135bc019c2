#!/usr/bin/env bash
# diff()'s driver in a plain C++ program beside bsdiff on real pairs: the
# figures of diff() without Node's own start-up and memory. Median wall time
# of RUNS runs and peak memory from /usr/bin/time -v.
# Usage: bench/zelta_native.sh [esbuild|typescript|node ...]   (default all; RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${RUNS:-3}
prog=$(bench_program zelta_bench)

[ $# -gt 0 ] || set -- esbuild typescript node
pairs=$(bench_pairs "$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

while IFS=$'\t' read -r name old new; do
  : >"$tmp/ours.wall"; : >"$tmp/ours.peak"; : >"$tmp/bs.wall"; : >"$tmp/bs.peak"
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$tmp/t" "$prog" "$old" "$new" "$tmp/ours.diff" >/dev/null
    wall "$tmp/t" >>"$tmp/ours.wall"; peak "$tmp/t" >>"$tmp/ours.peak"
    /usr/bin/time -v -o "$tmp/t" bsdiff "$old" "$new" "$tmp/bs.diff"
    wall "$tmp/t" >>"$tmp/bs.wall"; peak "$tmp/t" >>"$tmp/bs.peak"
  done
  awk -v name="$name" -v runs="$runs" -v ow="$(median <"$tmp/ours.wall")" -v op="$(median <"$tmp/ours.peak")" \
      -v bw="$(median <"$tmp/bs.wall")" -v bp="$(median <"$tmp/bs.peak")" \
      -v os="$(stat -c %s "$tmp/ours.diff")" -v bs="$(stat -c %s "$tmp/bs.diff")" 'BEGIN {
    printf "%s, medians of %d runs\n", name, runs
    printf "  zeltamend diff driver: %d bytes, %.2f s, peak %.1f MiB\n", os, ow, op / 1024
    printf "  bsdiff:                %d bytes, %.2f s, peak %.1f MiB\n", bs, bw, bp / 1024
  }'
done <<<"$pairs"
