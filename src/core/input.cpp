// input.cpp: polled keyboard and mouse state.
#include "core/input.h"

#include "core/display.h"

#include <array>
#include <cmath>

namespace tv {
namespace {

// Answers questions about the keyboard and mouse by asking SDL at the moment of the call. Keys are
// turned into scancodes through a table built at compile time and then looked up in SDL's keyboard
// array. Mouse positions are scaled from the window to the virtual screen and then, if a mapping
// is set, shifted and divided by its scale. That mapping is the state kept here, shared by both
// axes until it is replaced or cleared.
bool mapping_active = false;
int mapping_x = 0, mapping_y = 0;
float mapping_scale_x = 1.0f, mapping_scale_y = 1.0f;

// SDL scancode of each key from Escape (2) to RightGui (124); 0 where there is none.
constexpr std::array<uint8_t, 123> make_key_scancodes() {
    // Starts as all zeros, so a key without an assignment below yields scancode 0.
    std::array<uint8_t, 123> t{};
    // Slot 0 belongs to key 2. The table is evaluated at compile time, so a key outside 2 to 124
    // stops the build instead of writing out of bounds.
    auto at = [&t](int key, int sc) { t[static_cast<size_t>(key - 2)] = static_cast<uint8_t>(sc); };
    at(Event::Escape, 41);
    at(Event::Space, 44);
    at(Event::Return, 40);
    at(Event::KeypadEnter, 88);
    at(Event::Backspace, 42);
    at(Event::Tab, 43);
    at(Event::Comma, 54);
    at(Event::Minus, 45);
    at(Event::Period, 55);
    at(Event::Slash, 56);
    at(Event::Num0, 39);
    at(Event::M, 16);
    at(Event::S, 22);
    // Scancodes run 1 to 9 and then 0, so these take 30 to 38 and Num0 above takes 39.
    for (int i = 0; i < 9; ++i) at(Event::Num1 + i, 30 + i);
    at(Event::Semicolon, 51);
    at(Event::Equals, 46);
    at(Event::LeftBracket, 47);
    at(Event::Backslash, 49);
    at(Event::RightBracket, 48);
    at(Event::Backquote, 53);
    // The letters go in three runs because M (16) and S (22) are set singly above. Each run relies
    // on its Event values being consecutive.
    for (int i = 0; i <= Event::L - Event::A; ++i) at(Event::A + i, 4 + i);   // A..L
    for (int i = 0; i <= Event::R - Event::N; ++i) at(Event::N + i, 17 + i);  // N..R
    for (int i = 0; i <= Event::Z - Event::T; ++i) at(Event::T + i, 23 + i);  // T..Z
    at(Event::CapsLock, 57);
    for (int i = 0; i < 12; ++i) at(Event::F1 + i, 58 + i);
    // The order is that of SDL's scancodes, 70 for PrintScreen up to 87 for KeypadPlus; moving an
    // entry remaps every key between its old and new place.
    const int nav[] = {
        Event::PrintScreen, Event::ScrollLock, Event::Pause,        Event::Insert,
        Event::Home,        Event::PageUp,     Event::Delete,       Event::End,
        Event::PageDown,    Event::Right,      Event::Left,         Event::Down,
        Event::Up,          Event::NumLock,    Event::KeypadDivide, Event::KeypadMultiply,
        Event::KeypadMinus, Event::KeypadPlus};
    for (int i = 0; i < 18; ++i) at(nav[i], 70 + i);
    at(Event::Keypad0, 98);
    for (int i = 0; i < 9; ++i) at(Event::Keypad1 + i, 89 + i);
    at(Event::KeypadPeriod, 99);
    for (int i = 0; i < 8; ++i) at(Event::LeftCtrl + i, 224 + i);
    return t;
}
constexpr auto key_scancodes = make_key_scancodes();

bool state_entry(int sc) {
    // Refreshes SDL's key array, so polling works without an event loop. SDL permits this call
    // only on the thread that set up video.
    SDL_PumpEvents();
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    // Negative and out-of-range scancodes would read outside SDL's array.
    if (!state || sc < 0 || sc >= count || sc >= 512) return false;
    return state[sc] != 0;
}

int window_size(bool horizontal) {
    SDL_Window* w = get_window();
    // Without a window the extent is 0, which makes the coordinate mapping skip its window
    // scaling.
    if (!w) return 0;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w, &ww, &wh);
    return horizontal ? ww : wh;
}

}  // namespace

namespace detail {
// With a 1280 wide window, a virtual width of 320, an offset of 10 and a scale of 2, position 643
// becomes 320 * 643 / 1280 = 160 and then (160 - 10) / 2 = 75.
int map_mouse_coordinate(int pos, int window_extent, int virtual_extent, bool horizontal) {
    if (virtual_extent > 0 && window_extent > 0)
        pos = static_cast<int>(static_cast<long long>(virtual_extent) * pos / window_extent);
    if (mapping_active) {
        const int offset = horizontal ? mapping_x : mapping_y;
        const float scale = horizontal ? mapping_scale_x : mapping_scale_y;
        // floor rounds towards the left or top, so a point one unit before the offset at scale 2
        // gives -1 and not 0, which would look like a hit inside the area.
        pos = static_cast<int>(std::floor(static_cast<float>(pos - offset) / scale));
    }
    return pos;
}
}  // namespace detail

bool key_down(SDL_Scancode sc) { return state_entry(static_cast<int>(sc)); }

SDL_Scancode key_scancode(Event::Key k) {
    const int key = static_cast<int>(k);
    // The check must come before the lookup, since the table covers exactly these keys.
    if (key < 2 || key > 124) return SDL_SCANCODE_UNKNOWN;
    return static_cast<SDL_Scancode>(key_scancodes[static_cast<size_t>(key - 2)]);
}

bool key_down(Event::Key k) {
    const SDL_Scancode sc = key_scancode(k);
    if (sc == SDL_SCANCODE_UNKNOWN) return false;  // scancode 0 is never pressed
    return state_entry(static_cast<int>(sc));
}

void start_text_input() { SDL_StartTextInput(); }
void stop_text_input() { SDL_StopTextInput(); }

int mouse_x() {
    int x = 0;
    // SDL reports the position as of its last event pump, and unlike key_down this call does not
    // pump.
    SDL_GetMouseState(&x, nullptr);
    return detail::map_mouse_coordinate(x, window_size(true), virtual_screen_width(), true);
}

int mouse_y() {
    int y = 0;
    SDL_GetMouseState(nullptr, &y);
    return detail::map_mouse_coordinate(y, window_size(false), virtual_screen_height(), false);
}

void set_mouse_mapping(int offset_x, int offset_y, float scale_x, float scale_y) {
    // A rejected scale leaves the earlier mapping in force. Accepting only positive values also
    // keeps the division in the mapping from meeting a zero.
    if (!(scale_x > 0.0f) || !(scale_y > 0.0f)) return;  // NaN fails these too
    mapping_x = offset_x;
    mapping_y = offset_y;
    mapping_scale_x = scale_x;
    mapping_scale_y = scale_y;
    mapping_active = true;
}

void clear_mouse_mapping() { mapping_active = false; }

uint32_t mouse_buttons() { return SDL_GetMouseState(nullptr, nullptr); }

bool mouse_button_down(int b) {
    // Button b sits at bit b - 1, so button 3 is tested with mask 4. The range keeps the shift
    // valid for a 32-bit value.
    if (b < 1 || b > 31) return false;
    return (mouse_buttons() >> (b - 1)) & 1u;
}

bool mouse_button_down(MouseButton b) { return mouse_button_down(static_cast<int>(b) & 0xFF); }

bool set_relative_mouse_mode(bool on) {
    // SDL returns 0 on success and a negative value where relative mode is not supported.
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}

bool relative_mouse_mode() { return SDL_GetRelativeMouseMode() == SDL_TRUE; }

// SDL restarts its motion count on each read, and mouse_delta reads the same count. Calling both
// in one frame leaves the second with only the motion since the first.
uint32_t mouse_relative_state(int* dx, int* dy) { return SDL_GetRelativeMouseState(dx, dy); }

void mouse_delta(int* dx, int* dy) { SDL_GetRelativeMouseState(dx, dy); }

}  // namespace tv
