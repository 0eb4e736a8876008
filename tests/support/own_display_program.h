// own_display_program.h: the start of main() in a test program that opens its displays itself
// (support/gpu_main.cpp opens one for the whole program instead).
#pragma once

#include <string>

namespace tv::test {

// Sets the environment such a program runs in (the X server that scripts/test starts, dummy
// audio, llvmpipe on two threads) and takes --backend=NAME out of argv: NAME, or "" if none.
std::string prepare_own_display_program(int& argc, char** argv);

}  // namespace tv::test
