# Helpers shared by the shell benchmarks: pairs, medians and /usr/bin/time -v fields.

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
