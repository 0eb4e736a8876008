// vulkan_renderer.cpp: the Vulkan backend's factory.
#include "core/renderer.h"

namespace tv::detail {

// The Vulkan backend is not built yet: the factory gives nothing, and set_gfx_mode reports it.
std::unique_ptr<Renderer> create_vulkan_renderer() { return nullptr; }

}  // namespace tv::detail
