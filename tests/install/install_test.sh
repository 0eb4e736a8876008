#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR EXTRA_CXXFLAGS CONFIGURED_PREFIX SOURCE_DATA BUILD_DATA:
# installs the library into a scratch prefix, builds an outside program with
# pkg-config alone and with find_package, then opens a display from an installed program that
# can see only the installed data.
set -euo pipefail
build=$1
src=$2
configured_prefix=${4:-}
source_data=${5:-}
build_data=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

# The installed archives hold ordinary objects: no link-time code for the linker to optimise
# again.
while IFS= read -r archive; do
    if objdump -h "$archive" | grep -q '\.gnu\.lto_'; then
        echo "the installed $archive carries link-time-optimisation code"; exit 1
    fi
done < <(find "$work/prefix" -name 'libtorvak*.a')

export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name torvak.pc | head -n 1)")
# shellcheck disable=SC2046
g++ "$src/hello.cpp" -o "$work/hello" $(pkg-config --cflags --libs torvak)
out=$("$work/hello")
[ "$out" = "x" ] || { echo "pkg-config program printed '$out', expected 'x'"; exit 1; }
# The one header gathers the whole interface; the library's internals stay behind.
# shellcheck disable=SC2046
printf '#include <torvak.h>\nint main() { tv::Model* m = nullptr; return m ? 1 : 0; }\n' |
    g++ -fsyntax-only -x c++ - $(pkg-config --cflags torvak)
# The flags name no language standard, so a C++20 program keeps its own.
case " $(pkg-config --cflags torvak) " in
*" -std="*) echo "pkg-config's flags force a language standard"; exit 1 ;;
esac
# shellcheck disable=SC2046
printf '#include <torvak.h>\n#include <span>\nint main() { return 0; }\n' |
    g++ -std=c++20 -fsyntax-only -x c++ - $(pkg-config --cflags torvak)
internal=$(cd "$work/prefix" && find . -name '*_internal.h')
[ -z "$internal" ] || { echo "internal headers installed: $internal"; exit 1; }
if grep -rq 'namespace detail' "$work/prefix/include/torvak/core/error.h" \
    "$work/prefix/include/torvak/core/display.h" "$work/prefix/include/torvak/assets/dds.h" \
    "$work/prefix/include/torvak/fx3d/parallel_record.h"; then
    echo "an installed header still carries library internals"; exit 1
fi

cmake -S "$src/cmake_consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="${3:-}" \
    -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/hello")
[ "$out" = "x" ] || { echo "find_package program printed '$out', expected 'x'"; exit 1; }
echo "installed library builds and runs outside programs"

# The library looks for its data at the configured prefix. In a mount namespace of its own the
# scratch prefix stands there, and the source and build trees' data folders hold only a broken
# shader and no fonts: the display opens only if the installed data comes first.
if [ -z "$configured_prefix" ] || [ -z "${DISPLAY:-}" ]; then
    echo "display check skipped: no configured prefix or no X display"
    exit 0
fi
if [ ! -d "$configured_prefix" ] || ! unshare -m true 2>/dev/null; then
    echo "display check skipped: $configured_prefix missing or no mount namespaces here"
    exit 0
fi
# shellcheck disable=SC2046
g++ "$src/hello_display.cpp" -o "$work/hello_display" $(pkg-config --cflags --libs torvak)
mkdir -p "$work/decoy/shaders/glsl" "$work/run"
for f in default_2d.vert default_2d.frag; do
    echo "not a shader" >"$work/decoy/shaders/glsl/$f"
done
# The drivers keep allocations until exit that a sanitizer build reports with no stack to
# suppress them by; the test programs check the library's own leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
out=$(cd "$work/run" && env -u TORVAK_DATA_DIR -u SDL_VIDEODRIVER unshare -m sh -c '
    mount --bind "$1" "$2" && mount --bind "$3" "$4" && mount --bind "$3" "$5" && exec "$6"
    ' sh "$work/prefix" "$configured_prefix" "$work/decoy" "$source_data" "$build_data" \
    "$work/hello_display" 2>&1) || { echo "installed display program failed: $out"; exit 1; }
[ "$(echo "$out" | tail -n 1)" = "10 200 30 / 200 20 250" ] ||
    { echo "installed display program printed '$out', expected '10 200 30 / 200 20 250'"; exit 1; }
echo "installed program opens a display from the installed data"
