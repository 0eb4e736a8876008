#!/usr/bin/env bash
# archive_test.sh BUILD_DIR TESTING_ARCHIVE...: installs the library into a scratch prefix and
# fails when an installed archive (torvak's, the Direct3D 12 layer's, the support library's)
# holds any of the test machinery (the Direct3D 12 layer's test
# controls, fault injection and CPU executor, the backends' test hooks), by its object files
# (ar t) or its symbols (nm). The same check run on the testing libraries must find them, so that
# a renamed object or symbol cannot make it pass unseen.
set -euo pipefail
build=$1
shift
testing=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The validator stays: it is the documented debug switch (TORVAK_D3D12_DEBUG).
objects='^(test_controls|cpu_executor|vulkan_test_hooks)\.cpp\.o$'
symbols='inject_failure|set_manual_gpu|gpu_run|gpu_pending|CpuExecutor|create_cpu_executor'
symbols+='|d3d12_layer::set_executor|take_violations|set_violation_handler|take_call_log'
symbols+='|vulkan_test_hooks|d3d12_layer::reset\(\)|set_device_delay|lose_devices'

# Prints what of the machinery an archive holds; fails when it holds nothing of it.
machinery() {
    local found=1
    if ar t "$1" | grep -E "$objects"; then found=0; fi
    if nm -C "$1" 2>/dev/null | grep -E "$symbols" | sort -u; then found=0; fi
    return $found
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mapfile -t archives < <(find "$work/prefix" -name 'libtorvak*.a' | sort)
[ "${#archives[@]}" -gt 0 ] || { echo "no libtorvak archive installed"; exit 1; }
printf '%s\n' "${archives[@]}" | grep -q '/libtorvak\.a$' || { echo "no libtorvak.a installed"; exit 1; }
for archive in "${archives[@]}"; do
    if found=$(machinery "$archive"); then
        echo "the installed $archive holds test machinery:"
        echo "$found"
        exit 1
    fi
done
# Between them the testing libraries hold it all: each name is found in one of them.
for name in test_controls cpu_executor vulkan_test_hooks; do
    hit=no
    for t in "${testing[@]}"; do
        if ar t "$t" | grep -qE "^${name}\.cpp\.o$"; then hit=yes; fi
    done
    [ "$hit" = yes ] || { echo "no testing library holds $name: the check no longer bites"; exit 1; }
done
for t in "${testing[@]}"; do
    if ! machinery "$t" >/dev/null; then
        echo "the check finds nothing in the testing library $t either: it no longer bites"
        exit 1
    fi
done
echo "the installed archives (${#archives[@]}) hold none of the test machinery"
