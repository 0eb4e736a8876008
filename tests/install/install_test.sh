#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CXXFLAGS]: installs the library into a scratch
# prefix, then builds an outside program with pkg-config alone and with find_package.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name torvak.pc | head -n 1)")
# shellcheck disable=SC2046
g++ "$src/hello.cpp" -o "$work/hello" $(pkg-config --cflags --libs torvak)
out=$("$work/hello")
[ "$out" = "x" ] || { echo "pkg-config program printed '$out', expected 'x'"; exit 1; }

cmake -S "$src/cmake_consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="${3:-}" \
    -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/hello")
[ "$out" = "x" ] || { echo "find_package program printed '$out', expected 'x'"; exit 1; }
echo "installed library builds and runs outside programs"
