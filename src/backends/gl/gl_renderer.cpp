// gl_renderer.cpp: the OpenGL backend's factory.
#include "core/renderer.h"

namespace tv::detail {

// The OpenGL backend is not built yet: the factory gives nothing, and set_gfx_mode reports it.
std::unique_ptr<Renderer> create_gl_renderer() { return nullptr; }

}  // namespace tv::detail
