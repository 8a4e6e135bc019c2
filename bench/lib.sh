# Helpers shared by the shell benchmarks (POSIX sh): pairs, medians, /usr/bin/time -v fields, building a program.

# Prints "name<TAB>old<TAB>new" for each named pair, fetching what is missing.
bench_pairs() {
  node -e '
    const names = process.argv.slice(1);
    for (const p of require("./bench/fetch.js").fetchPairs(names)) console.log([p.name, p.old, p.new].join("\t"));
  ' "$@"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# "Elapsed (wall clock) time (h:mm:ss or m:ss): 0:04.16" -> seconds
wall() { awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$1"; }
peak() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

# Builds one native benchmark program in build-bench and prints its path.
bench_program() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTAMEND_BENCH=ON -DZELTAMEND_TESTS=OFF >/dev/null
  cmake --build build-bench --target "$1" >/dev/null
  echo "build-bench/bench/native/$1"
}
