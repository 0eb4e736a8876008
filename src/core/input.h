// input.h: keyboard and mouse state, asked of SDL at the moment of each call.
#pragma once

#include "core/event.h"

#include <SDL.h>

#include <cstdint>

namespace tv {

enum class MouseButton : int {
    Left = 1,
    Middle = 2,
    Right = 3,
    X1 = 4,
    X2 = 5,
};

bool key_down(SDL_Scancode sc);
bool key_down(Event::Key k);
SDL_Scancode key_scancode(Event::Key k);

void start_text_input();
void stop_text_input();

// Mouse position in logical-screen pixels, through the mouse mapping when it is on.
int mouse_x();
int mouse_y();
// Ignored unless both scales are above 0.
void set_mouse_mapping(int offset_x, int offset_y, float scale_x, float scale_y);
void clear_mouse_mapping();

uint32_t mouse_buttons();
bool mouse_button_down(MouseButton b);
bool mouse_button_down(int b);

bool set_relative_mouse_mode(bool on);
bool relative_mouse_mode();
uint32_t mouse_relative_state(int* dx, int* dy);
void mouse_delta(int* dx, int* dy);

namespace detail {
// A window-relative mouse coordinate in logical pixels, then through the mouse mapping.
int map_mouse_coordinate(int pos, int window_extent, int virtual_extent, bool horizontal);
}  // namespace detail

}  // namespace tv
