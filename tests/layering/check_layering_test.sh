#!/usr/bin/env bash
# check_layering_test.sh: scripts/check-layering over small trees of its own, so a check that
# stopped seeing anything (a wrong folder, a pattern that never matches) fails here.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# refused WHAT EXPECTED: the check over the tree exits 1 and reports exactly EXPECTED's lines.
refused() {
    local out status
    out=$("$check" "$tree/src" 2>/dev/null)
    status=$?
    [ "$status" -eq 1 ] || fail "$1 gave status $status"
    [ "$(printf '%s\n' "$out" | sort)" = "$2" ] || fail "$1 reported: $out"
}

mkdir -p "$tree/src/core" "$tree/src/fx3d"
printf '#pragma once\n#include "core/types.h"\n' >"$tree/src/core/fine.h"
printf '#include "core/display.h"\n// #include "fx3d/surface3d.h" in a comment\n' >"$tree/src/core/fine.cpp"
printf '#include "backends/gl/gl_renderer.h"\n' >"$tree/src/fx3d/above_core.cpp"
out=$("$check" "$tree/src") || fail "a clean core was refused: $out"

printf '#include "torvak/torvak.h"\n' >>"$tree/src/core/fine.h"
printf 'int x;\n#  include <audio/audio_fx.h>\n' >"$tree/src/core/upward.cpp"
refused "upward includes" \
    $'core/fine.h:3:#include "torvak/torvak.h"\ncore/upward.cpp:2:#  include <audio/audio_fx.h>'

# The Direct3D 12 platform layer: its own headers and the platform's are fine, the library's are
# not, whatever the include's spelling.
rm "$tree/src/core/upward.cpp"
printf '#pragma once\n#include "core/types.h"\n' >"$tree/src/core/fine.h"
layer="$tree/src/backends/d3d12/platform"
mkdir -p "$layer"
printf '#include "backends/d3d12/platform/layer_internal.h"\n#include <d3d12.h>\n#include <vulkan/vulkan.h>\n' >"$layer/fine.cpp"
out=$("$check" "$tree/src") || fail "a clean layer was refused: $out"
printf '#include "backends/d3d12/platform/vk_executor.h"\n#include "core/driver_memory.h"\n' >"$layer/vk.cpp"
printf '# include <backends/d3d12/d3d12_renderer.h>\n' >"$layer/above.h"
refused "the layer including the library" \
    $'backends/d3d12/platform/above.h:1:# include <backends/d3d12/d3d12_renderer.h>\nbackends/d3d12/platform/vk.cpp:2:#include "core/driver_memory.h"'

# The support library beneath both: the layer and torvak may include it, it includes neither.
rm "$layer/vk.cpp" "$layer/above.h"
support="$tree/src/platform_support"
mkdir -p "$support"
printf '#include "platform_support/vk_check.h"\n#include <SDL.h>\n' >"$support/fine.cpp"
printf '#include "platform_support/x11_shared_images.h"\n' >>"$layer/fine.cpp"
printf '#include "platform_support/window_surface.h"\n' >>"$tree/src/core/fine.cpp"
out=$("$check" "$tree/src") || fail "a clean support library was refused: $out"
printf '#include "backends/d3d12/platform/layer.h"\n#include "core/error.h"\n' >"$support/up.cpp"
refused "the support library including what is above" \
    $'platform_support/up.cpp:1:#include "backends/d3d12/platform/layer.h"\nplatform_support/up.cpp:2:#include "core/error.h"'

"$check" "$tree/nowhere" 2>/dev/null
status=$?
[ "$status" -eq 2 ] || fail "a root without core gave status $status"
echo "check-layering sees what it must"
