// test_main.cpp: main for the test programs that need no window. SDL's dummy drivers stand in
// for video and audio unless the caller chose others.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TORVAK_TEST_OUTPUT", TORVAK_TEST_OUTPUT_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
