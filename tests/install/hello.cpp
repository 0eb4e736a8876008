// hello.cpp: an outside program built against the installed library with pkg-config alone.
#include <torvak.h>

#include <cstdio>

int main() {
    // Refused before any window opens, with the library's own reason.
    const bool refused = !tv::set_graphics_backend(static_cast<tv::GraphicsBackend>(7));
    std::printf("%s\n", refused && !tv::last_error().empty() ? "x" : tv::last_error().c_str());
    return 0;
}
