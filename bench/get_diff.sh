#!/usr/bin/env bash
# The in-memory cover search (suffix string + get_diff) beside bsdiff on real
# pairs: median wall time of RUNS runs, peak memory from /usr/bin/time -v, and
# the number of covers.
# Usage: bench/get_diff.sh [esbuild|typescript|node ...]   (default esbuild; RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${RUNS:-3}
prog=$(bench_program get_diff_bench)

[ $# -gt 0 ] || set -- esbuild
pairs=$(bench_pairs "$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

while IFS=$'\t' read -r name old new; do
  oldSize=$(stat -c %s "$old")
  newSize=$(stat -c %s "$new")
  : >"$tmp/ours.wall"; : >"$tmp/ours.inner"; : >"$tmp/ours.peak"; : >"$tmp/bs.wall"; : >"$tmp/bs.peak"
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$tmp/t" "$prog" "$old" "$new" >"$tmp/out"
    wall "$tmp/t" >>"$tmp/ours.wall"; peak "$tmp/t" >>"$tmp/ours.peak"
    awk '/^total_s/ {print $2}' "$tmp/out" >>"$tmp/ours.inner"
    /usr/bin/time -v -o "$tmp/t" bsdiff "$old" "$new" "$tmp/patch"
    wall "$tmp/t" >>"$tmp/bs.wall"; peak "$tmp/t" >>"$tmp/bs.peak"
  done
  covers=$(awk '/^covers/ {print $2}' "$tmp/out")
  covered=$(awk '/^covered_bytes/ {print $2}' "$tmp/out")
  oursWall=$(median <"$tmp/ours.wall"); oursInner=$(median <"$tmp/ours.inner"); oursPeak=$(median <"$tmp/ours.peak")
  bsWall=$(median <"$tmp/bs.wall"); bsPeak=$(median <"$tmp/bs.peak")
  budget=$(( (oldSize + newSize + 5 * oldSize + 8 * 1048576) / 1024 ))
  awk -v name="$name" -v old="$oldSize" -v new="$newSize" -v runs="$runs" -v ow="$oursWall" -v oi="$oursInner" \
      -v op="$oursPeak" -v bw="$bsWall" -v bp="$bsPeak" -v covers="$covers" -v covered="$covered" \
      -v budget="$budget" -v patch="$(stat -c %s "$tmp/patch")" 'BEGIN {
    printf "%s: old %d bytes, new %d bytes, medians of %d runs\n", name, old, new, runs
    printf "  zeltamend suffix string + get_diff: %.2f s wall (%.2f s inside), peak %.1f MiB, %d covers over %d bytes\n", ow, oi, op / 1024, covers, covered
    printf "  bsdiff (whole run):                 %.2f s wall, peak %.1f MiB, patch %d bytes\n", bw, bp / 1024, patch
    printf "  time ratio %.3f (goal <= 0.333); peak %.1f MiB of a %.1f MiB budget (inputs + 5 B/old byte + 8 MiB)\n", ow / bw, op / 1024, budget / 1024
  }'
done <<<"$pairs"
