#!/usr/bin/env bash
# check_layering_test.sh: scripts/check-layering over small trees of its own, so a check that
# stopped seeing anything (a wrong folder, a pattern that never matches) fails here.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tree/src/core" "$tree/src/fx3d"
printf '#pragma once\n#include "core/types.h"\n' >"$tree/src/core/fine.h"
printf '#include "core/display.h"\n// #include "fx3d/surface3d.h" in a comment\n' >"$tree/src/core/fine.cpp"
printf '#include "backends/gl/gl_renderer.h"\n' >"$tree/src/fx3d/above_core.cpp"
out=$("$check" "$tree/src") || fail "a clean core was refused: $out"

printf '#include "library/torvak.h"\n' >>"$tree/src/core/fine.h"
printf 'int x;\n#  include <audio/audio_fx.h>\n' >"$tree/src/core/upward.cpp"
out=$("$check" "$tree/src" 2>/dev/null)
status=$?
[ "$status" -eq 1 ] || fail "upward includes gave status $status"
expected=$'core/fine.h:3:#include "library/torvak.h"\ncore/upward.cpp:2:#  include <audio/audio_fx.h>'
[ "$(printf '%s\n' "$out" | sort)" = "$expected" ] || fail "reported: $out"

"$check" "$tree/nowhere" 2>/dev/null
status=$?
[ "$status" -eq 2 ] || fail "a root without core gave status $status"
echo "check-layering sees what it must"
