#!/usr/bin/env bash
# The suffix sort on several threads, which the prebuilt addons link
# (libdivsufsort from Debian's source, scripts/divsufsort-build.sh): the
# native tests of the sort and the search on it, then the JavaScript tests of
# the diffs and their golden bytes against an addon linked with it.
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$(scripts/divsufsort-build.sh)
build=build-sort-threads
npx cmake-js configure -O "$build" --CDZELTAMEND_DIVSUFSORT_DIR="$prefix" --CDZELTAMEND_PROGRAMS=OFF >/dev/null
cmake --build "$build" --target zeltamend suffix_string_test sais_test cover_search_test
for t in suffix_string_test sais_test cover_search_test; do "$build/test/native/$t" --gtest_brief=1; done
# The sort's threads, and a stop that abandons them, under the sanitizers.
cmake -S . -B "$build-asan" -DZELTAMEND_DIVSUFSORT_DIR="$prefix" -DZELTAMEND_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTAMEND_PROGRAMS=OFF >/dev/null
cmake --build "$build-asan" --target suffix_string_test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build-asan/test/native/suffix_string_test" --gtest_brief=1
ZELTAMEND_ADDON="$build/Release/zeltamend.node" node --test test/diff.test.js test/golden.test.js test/progress.test.js
