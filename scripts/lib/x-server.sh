# x-server.sh: sourced by the scripts that need a display. Starts one Xvfb of the script's own
# and sets the environment for Mesa's software drivers.
#   start_x_server LOG    starts Xvfb on a free display number, exports DISPLAY
#   stop_x_server         stops it by its pid (safe to call twice, or when none started)
#   use_software_drivers  llvmpipe for OpenGL, lavapipe for Vulkan, a runtime directory
# The caller sets its own EXIT trap and calls stop_x_server and cleanup_runtime_dir from it.

x_server_pid=""
x_runtime_dir=""

start_x_server() {
    local log=$1 num
    num=$((90 + RANDOM % 400))
    while [ -e "/tmp/.X11-unix/X$num" ] || [ -e "/tmp/.X$num-lock" ]; do
        num=$((num + 1))
    done
    # -noreset: by default the server resets when its last client leaves and refuses connections
    # meanwhile, so a program that opens its display again at that moment finds none.
    Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$log" 2>&1 &
    x_server_pid=$!
    for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$num" ] && break
        sleep 0.1
    done
    if [ ! -e "/tmp/.X11-unix/X$num" ]; then
        echo "$(basename "$0"): Xvfb :$num did not start (see $log)" >&2
        return 1
    fi
    export DISPLAY=":$num"
}

stop_x_server() {
    if [ -n "$x_server_pid" ]; then
        kill "$x_server_pid" 2>/dev/null || true
        wait "$x_server_pid" 2>/dev/null || true
        x_server_pid=""
    fi
}

use_software_drivers() {
    export LIBGL_ALWAYS_SOFTWARE=1
    export GALLIUM_DRIVER=llvmpipe
    VK_ICD_FILENAMES=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1)
    export VK_ICD_FILENAMES
    # The Vulkan window-system code needs a runtime directory; a private one when none is set.
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
        x_runtime_dir=$(mktemp -d)
        chmod 700 "$x_runtime_dir"
        export XDG_RUNTIME_DIR="$x_runtime_dir"
    fi
}

cleanup_runtime_dir() {
    if [ -n "$x_runtime_dir" ]; then
        rm -rf "$x_runtime_dir"
        x_runtime_dir=""
    fi
}
