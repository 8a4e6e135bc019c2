#!/usr/bin/env bash
# Builds the fuzz targets with clang, writes their seeds and runs each target
# for a fixed time, keeping what it learns in a corpus between runs.
#
#   fuzz/run.sh [seconds per target] [processes per target] [target...]
#
# Defaults: 30 seconds, 1 process, every target. With more than one process
# libFuzzer runs in fork mode. Everything lives under $ZELTAMEND_FUZZ_DIR
# (default build-fuzz): the build, seeds/, corpus/<target>/ and
# artifacts/<target>/ (inputs that failed). Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
procs=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
dir=${ZELTAMEND_FUZZ_DIR:-build-fuzz}

cmake -S . -B "$dir" -DZELTAMEND_FUZZ=ON -DZELTAMEND_TESTS=OFF -DZELTAMEND_PROGRAMS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" --parallel "$(nproc 2>/dev/null || echo 2)"

rm -rf "$dir/seeds"
"$dir/fuzz/zeltamend_fuzz_seeds" "$dir/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$dir"/fuzz/*_fuzzer; do targets+=("$(basename "$f" _fuzzer)"); done
fi

# No single allocation of a patch needs more than the targets' 64 MiB caps
# (the LZMA2 decoder's dictionary: 8 MiB, whatever the property byte names).
limits=(-rss_limit_mb=2560 -malloc_limit_mb=256 -timeout=30)
status=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  seeds="$dir/seeds/$t"
  [ -d "$seeds" ] || seeds=""
  log="$dir/$t.log"
  args=("${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/")
  [ "$procs" -gt 1 ] && args+=(-fork="$procs")
  echo "== $t: ${seconds}s x $procs"
  if "$dir/fuzz/${t}_fuzzer" "${args[@]}" "$dir/corpus/$t" $seeds >"$log" 2>&1; then
    grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  else
    status=1
    echo "finding in $t (log: $log):"
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$log" | head -n 20 || true
  fi
done
exit $status
