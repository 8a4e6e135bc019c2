#!/usr/bin/env bash
# Builds the WebAssembly engine with emscripten: liblzma, zlib, libxxhash and
# libdivsufsort from Debian's source packages (scripts/deb-source.sh), then
# the engine through emcmake and CMakeLists.txt (ZELTAMEND_WASM), into
#
#   prebuilds/wasm/zeltamend.js, zeltamend.wasm   both sides, for Node.js
#   prebuilds/wasm/zeltamend-patch.mjs, .wasm     the patch side, for web/
#   prebuilds/wasm/zeltamend-web.mjs, .wasm       both sides, for web/
#
# The libraries are built once into .cache/wasm/deps (kept between runs;
# remove it to rebuild them), the engine into .cache/wasm/build.
#
#   scripts/wasm-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache="$root/.cache/wasm"
deps="$cache/deps"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

command -v emcc >/dev/null || {
  echo "wasm-build: emcc not found (apt-get install emscripten)" >&2
  exit 1
}
# Debian's emscripten runs its JavaScript tools with the first node on PATH,
# which finds acorn only through Debian's module folder.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

mapfile -t src < <(scripts/deb-source.sh xz-utils zlib xxhash libdivsufsort)
xz=${src[0]} zlib=${src[1]} xxhash=${src[2]} divsufsort=${src[3]}
# The libraries' compile flags, as the engine's (CMakeLists.txt); built
# libraries with other flags are built again.
cflags="-O3 -mbulk-memory"
[ "$(cat "$deps/cflags" 2>/dev/null)" = "$cflags" ] || rm -rf "$deps"
mkdir -p "$deps/lib" "$deps/include"
echo "$cflags" >"$deps/cflags"
log="$cache/deps.log"
: >"$log"

# Each library is built out of its source tree, so the unpacked sources stay
# as Debian ships them.
built() { [ -f "$deps/lib/$1" ]; }

if ! built liblzma.a; then
  echo "wasm-build: liblzma" >&2
  b="$cache/work/xz" && rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && CFLAGS="$cflags" emconfigure "$xz/configure" --host=wasm32-unknown-emscripten --prefix="$deps" \
    --disable-shared --enable-static --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-threads --disable-nls &&
    emmake make -j"$jobs" -C src/liblzma && emmake make -C src/liblzma install) >>"$log" 2>&1 ||
    { tail -40 "$log" >&2; exit 1; }
fi

if ! built libz.a; then
  echo "wasm-build: zlib" >&2
  b="$cache/work/zlib" && rm -rf "$b" && mkdir -p "$b"
  # Its own build files rewrite zconf.h in the source tree; the library is
  # these few files.
  (cd "$b" && for f in adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil; do
    emcc $cflags -I"$zlib" -c "$zlib/$f.c" -o "$f.o" || exit 1
  done && emar rcs libz.a ./*.o && cp libz.a "$deps/lib/" && cp "$zlib/zconf.h" "$zlib/zlib.h" "$deps/include/") \
    >>"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
fi

if ! built libxxhash.a; then
  echo "wasm-build: libxxhash" >&2
  b="$cache/work/xxhash" && rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && emcc $cflags -c "$xxhash/xxhash.c" -o xxhash.o && emar rcs libxxhash.a xxhash.o &&
    cp libxxhash.a "$deps/lib/" && cp "$xxhash/xxhash.h" "$xxhash/xxh3.h" "$deps/include/") >>"$log" 2>&1 ||
    { tail -40 "$log" >&2; exit 1; }
fi

if ! built libdivsufsort64.a; then
  echo "wasm-build: libdivsufsort" >&2
  b="$cache/work/divsufsort" && rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && emcmake cmake "$divsufsort" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=ON -DUSE_OPENMP=OFF &&
    cmake --build . && cmake --install .) >>"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
fi

echo "wasm-build: engine" >&2
emcmake cmake -S . -B "$cache/build" -DCMAKE_BUILD_TYPE=Release -DZELTAMEND_WASM=ON \
  -DCMAKE_PREFIX_PATH="$deps" -DCMAKE_FIND_ROOT_PATH="$deps" -DZELTAMEND_TESTS=OFF -DZELTAMEND_PROGRAMS=OFF \
  >"$cache/build.log" 2>&1 || { tail -40 "$cache/build.log" >&2; exit 1; }
cmake --build "$cache/build" --target zeltamend_wasm zeltamend_wasm_patch zeltamend_wasm_web >>"$cache/build.log" 2>&1 ||
  { grep -E "error|Error" "$cache/build.log" | head -40 >&2; exit 1; }

out=prebuilds/wasm
mkdir -p "$out"
for f in zeltamend.js zeltamend.wasm zeltamend-patch.mjs zeltamend-patch.wasm zeltamend-web.mjs zeltamend-web.wasm; do
  cp "$cache/build/$f" "$out/$f"
done
echo "wasm-build: $out ($(stat -c %s "$out/zeltamend.wasm") bytes; patch side $(gzip -9c "$out/zeltamend-patch.wasm" | wc -c) bytes gzip)" >&2
