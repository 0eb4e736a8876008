// spirv_fuzz.cpp: the check every SPIR-V module passes before a Vulkan driver sees it, on
// arbitrary words. It must never crash, and what it accepts must at least have a sound header.
//
// The seeds are modules of the build (bin/shaders/vulkan, renamed .module) and damaged copies of
// vulkan_2d_flat.vert: cut in half, random words after its header, a wrong version word, a
// byte-swapped magic number, only the header, three words.
#include "platform_support/spirv_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the whole words, so a read past the module's end is caught.
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    std::string reason;
    const bool accepted =
        tv::platform_support::check_spirv_module(words.data(), words.size(), reason);
    if (accepted != reason.empty()) std::abort();
    if (accepted && (words.size() < 5 || words[0] != tv::platform_support::spirv_magic_number ||
                     words[3] == 0 || words[4] != 0))
        std::abort();
    return 0;
}
