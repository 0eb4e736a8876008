// event_data.h: the record behind a tv::Event, for library code that needs the SDL event.
#pragma once

#include "core/event.h"

#include <SDL.h>

namespace tv::detail {

struct EventData {
    SDL_Event sdl{};
    uint32_t type = 0;
    Event::Key key = Event::NoKey;
    uint32_t key_code = 0;
    bool key_repeat = false;
    std::string text;
    int window_width = 0;
    int window_height = 0;
    int gamepad_device_index = -1;
    int gamepad_instance_id = -1;
};

// Library key for an SDL key code; 1 for a code not in the table.
Event::Key key_from_sdl(SDL_Keycode code);
// Library event type for an SDL event.
uint32_t event_type_from_sdl(const SDL_Event& e);

}  // namespace tv::detail
