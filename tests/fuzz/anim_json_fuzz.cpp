// anim_json_fuzz.cpp: the animation JSON reader on arbitrary text; what it accepts is written
// out and read back to the same text.
#include "assets/model_animation_io.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::Model model;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!tv::detail::load_model_animations_json_text(model, text)) {
        if (!model.animations.empty() || !model.visibility.empty()) std::abort();
        return 0;
    }
    std::string out;
    if (!tv::detail::model_animations_json_text(model, out)) return 0;  // a name that is not UTF-8
    tv::Model again;
    if (!tv::detail::load_model_animations_json_text(again, out)) std::abort();
    std::string twice;
    if (!tv::detail::model_animations_json_text(again, twice) || twice != out) std::abort();
    return 0;
}
