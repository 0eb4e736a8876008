// display_backend.cpp: choosing the graphics backend before the display opens.
#include "core/display_state.h"

#include "core/error_internal.h"

#include <cstdio>
#include <cstring>

namespace tv {
namespace {
// Selects the graphics backend, from code or from the command line, and keeps the choice in the
// shared display state. Both routes end in set_graphics_backend, which refuses while a window
// exists, so the choice has to come before the display opens. A refused choice leaves the previous
// one in place.
const char* display_name(GraphicsBackend b) {
    switch (b) {
    case GraphicsBackend::OpenGL:
        return "OpenGL";
    case GraphicsBackend::Vulkan:
        return "Vulkan";
    default:
        return "Direct3D 12";
    }
}
}  // namespace

// The unsigned cast turns a negative value into a large one, so one comparison rejects both ends
// of the range.
bool graphics_backend_available(GraphicsBackend b) { return static_cast<unsigned>(b) < 3u; }

GraphicsBackend graphics_backend() { return detail::display_state().selected_backend; }

std::string graphics_backend_name() {
    switch (detail::display_state().selected_backend) {
    case GraphicsBackend::OpenGL:
        return "OpenGL";
    case GraphicsBackend::Vulkan:
        return "Vulkan";
    case GraphicsBackend::Direct3D12:
        return "D3D12";
    }
    return "Unknown";
}

bool set_graphics_backend(GraphicsBackend b) {
    detail::DisplayState& s = detail::display_state();
    if (s.window) {
        detail::set_error("Graphics backend cannot change while the display is active");
        return false;
    }
    if (!graphics_backend_available(b)) {
        detail::set_error(std::string(display_name(b)) +
                          " is not available in this build (see TORVAK_RENDERERS)");
        return false;
    }
    s.selected_backend = b;
    return true;
}

bool configure_graphics_backend_from_args(int argc, char** argv) {
    // Held locally until every argument has passed, so "--gl" followed by an unknown word changes
    // nothing. With no arguments this default is still applied and replaces an earlier selection.
    GraphicsBackend choice = GraphicsBackend::Direct3D12;
    for (int i = 1; argv && i < argc; ++i) {
        const char* arg = argv[i];
        if (arg && std::strcmp(arg, "--gl") == 0) {
            choice = GraphicsBackend::OpenGL;
        } else if (arg && std::strcmp(arg, "--vulkan") == 0) {
            choice = GraphicsBackend::Vulkan;
        } else if (arg && std::strcmp(arg, "--d3d12") == 0) {
            choice = GraphicsBackend::Direct3D12;
        } else {
            // A null entry is replaced by text because passing null to %s is undefined.
            std::fprintf(stderr, "Unknown graphics backend argument: %s\n", arg ? arg : "(null)");
            return false;
        }
    }
    if (!set_graphics_backend(choice)) {
        // set_graphics_backend has just recorded the reason, so the last error describes this
        // failure.
        std::fprintf(stderr, "%s\n", last_error().c_str());
        return false;
    }
    return true;
}

}  // namespace tv
