// d3d12_renderer.cpp: the Direct3D 12 backend's factory.
#include "core/renderer.h"

namespace tv::detail {

// The Direct3D 12 backend is not built yet: the factory gives nothing, and set_gfx_mode reports it.
std::unique_ptr<Renderer> create_d3d12_renderer() { return nullptr; }

}  // namespace tv::detail
