// audio_error.h: how the sound readers and converters refuse, the reason in the caller's string.
#pragma once

#include <string>
#include <utility>

namespace tv::detail {

// Sets error to text and returns false: `return fail(error, "...")` at the refusal.
inline bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// A chunk's four-letter id as a message shows it, any unprintable byte as '?'.
inline std::string printable_id(const unsigned char* p) {
    std::string id(reinterpret_cast<const char*>(p), 4);
    for (char& c : id)
        if (c < 0x20 || c > 0x7e) c = '?';
    return id;
}

}  // namespace tv::detail
