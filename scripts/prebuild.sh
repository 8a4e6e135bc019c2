#!/usr/bin/env bash
# Builds the prebuilt addon that the package carries for this machine's
# architecture: prebuilds/linux-<arch>/zeltamend.napi.glibc.node, linked
# statically with liblzma, libxxhash, zlib, libstdc++ and libgcc, and, since
# Debian ships libdivsufsort only as a shared library, Debian's
# libdivsufsort.so.3 and libdivsufsort64.so.3 beside it (found through the
# addon's $ORIGIN run path) with their copyright file. Checks that the addon
# needs nothing else but the C library, the math library and the loader.
# Run by "npm run prebuild" and by npm pack (prepack).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$(node -p process.arch)
out="prebuilds/linux-$arch"
build="build-prebuild-$arch"
addon="$out/zeltamend.napi.glibc.node"

mkdir -p "$build"
npx cmake-js compile -O "$build" --CDZELTAMEND_STATIC_DEPS=ON --CDZELTAMEND_TESTS=OFF --CDZELTAMEND_PROGRAMS=OFF \
  >"$build/prebuild.log" 2>&1 || { cat "$build/prebuild.log" >&2; echo "prebuild: the build failed" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$build/Release/zeltamend.node" "$addon"
strip --strip-unneeded "$addon"

# The shared libraries the addon was linked with, as the loader finds them here.
for lib in libdivsufsort.so.3 libdivsufsort64.so.3; do
  found=$(ldd "$build/Release/zeltamend.node" | awk -v l="$lib" '$1 == l { print $3 }')
  [ -n "$found" ] || { echo "prebuild: the addon does not link $lib" >&2; exit 1; }
  cp -L "$found" "$out/$lib"
done
cp /usr/share/doc/libdivsufsort3/copyright "$out/libdivsufsort.copyright"

# Only the C library, the math library, the loader and what lies beside it.
unexpected=$(ldd "$addon" | awk '{ print $1 }' |
  grep -vE '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|/lib6?4?/ld-linux[-a-z0-9_.]*\.so\.[0-9]|libdivsufsort(64)?\.so\.3)$' || true)
if [ -n "$unexpected" ]; then
  echo "prebuild: $addon needs $(echo $unexpected)" >&2
  exit 1
fi
for lib in libdivsufsort.so.3 libdivsufsort64.so.3; do
  ldd "$addon" | grep -q "$lib => $PWD/$out/$lib" ||
    { echo "prebuild: $addon does not find $lib beside it" >&2; exit 1; }
done
glibc=$(objdump -T "$addon" "$out"/libdivsufsort*.so.3 | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
echo "prebuild: $addon ($(stat -c %s "$addon") bytes, needs $glibc or later)"
