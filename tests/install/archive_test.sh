#!/usr/bin/env bash
# archive_test.sh BUILD_DIR TESTING_ARCHIVE: installs the library into a scratch prefix and fails
# when the installed archive holds any of the test machinery (the Direct3D 12 layer's test
# controls, fault injection and CPU executor, the backends' test hooks), by its object files
# (ar t) or its symbols (nm). The same check run on the testing library must find them, so that
# a renamed object or symbol cannot make it pass unseen.
set -euo pipefail
build=$1
testing=$2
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
archive=$(find "$work/prefix" -name libtorvak.a | head -n 1)
[ -n "$archive" ] || { echo "no libtorvak.a installed"; exit 1; }
if found=$(machinery "$archive"); then
    echo "the installed $archive holds test machinery:"
    echo "$found"
    exit 1
fi
if ! machinery "$testing" >/dev/null; then
    echo "the check finds nothing in the testing library $testing either: it no longer bites"
    exit 1
fi
echo "the installed archive holds none of the test machinery"
