#!/bin/sh
# LZMA2 compression with one and with two threads (level 9, 8 MiB dictionary)
# on the node 20.11.1 binary and on a 36 MiB slice of it: section sizes, a
# decode check, peak memory from /usr/bin/time -v, median wall times from
# hyperfine and the speed-up.   Usage: sh bench/lzma2_threads.sh [runs]
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
runs=${1:-5}
bin=$(bench_program lzma2_threads_bench)
file=$(node bench/fetch.js | awk '$1 == "node" { print $3 }')
json=$(mktemp)
trap 'rm -f "$json"' EXIT

for slice in "" "--slice 16777216 37748736"; do
  echo "== $file ${slice:-(whole file)}"
  for t in 1 2; do
    $bin "$file" $t $slice --check
    /usr/bin/time -v $bin "$file" $t $slice 2>&1 >/dev/null | sed -n 's/^\tMaximum resident set size (kbytes): /  peak RSS KiB: /p'
  done
  hyperfine -N --style basic --runs "$runs" --export-json "$json" \
    "$bin $file 1 $slice" "$bin $file 2 $slice"
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results.map((x) => x.median);
    console.log(`  median wall s: 1 thread ${r[0].toFixed(2)}, 2 threads ${r[1].toFixed(2)}, speed-up ${(r[0] / r[1]).toFixed(2)}x`);
  ' "$json"
done
