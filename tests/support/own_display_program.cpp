// own_display_program.cpp: the environment and arguments of a test program that opens its
// displays itself.
#include "support/own_display_program.h"

#include <cstdlib>
#include <cstring>

namespace tv::test {

std::string prepare_own_display_program(int& argc, char** argv) {
    // The X server that scripts/test starts, not SDL's dummy driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    std::string backend;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--backend=", 10) == 0) {
            backend = argv[i] + 10;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    return backend;
}

}  // namespace tv::test
