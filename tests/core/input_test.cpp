// input_test.cpp: the key-to-scancode table, key state bounds and the mouse mapping.
#include "core/input.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tv::Event;

// Mixes checks that need no SDL start-up with ones that do: the scancode lookup, mouse buttons and
// mouse arithmetic are called directly, while the key state checks run in a fixture that starts
// and stops SDL around the test. Plain integers are cast to the enum types so that values with no
// enumerator reach the functions too. The mouse mapping is state that outlives a call, so its test
// clears it on the way in and again on the way out.
TEST(KeyScancodes, Table) {
    struct Case {
        const char* name;
        int key;
        int scancode;
    };
    // Expected values are literal SDL scancodes, with 0 meaning no scancode. The ends of each run
    // are listed because offsets go wrong there: a is 4 and z is 4 + 25 = 29. Digits run from 1 at
    // 30 to 9 at 38, and 0 comes after them at 39, not before; the keypad does the same with 89,
    // 97 and 98.
    const Case cases[] = {
        {"none", 0, 0},
        {"unknown", 1, 0},
        {"escape", Event::Escape, 41},
        {"space", Event::Space, 44},
        {"return", Event::Return, 40},
        {"keypad enter", Event::KeypadEnter, 88},
        {"backspace", Event::Backspace, 42},
        {"tab", Event::Tab, 43},
        {"exclaim", Event::Exclaim, 0},
        {"plus", Event::Plus, 0},
        {"comma", Event::Comma, 54},
        {"minus", Event::Minus, 45},
        {"period", Event::Period, 55},
        {"slash", Event::Slash, 56},
        {"0", Event::Num0, 39},
        {"m", Event::M, 16},
        {"s", Event::S, 22},
        {"1", Event::Num1, 30},
        {"9", Event::Num9, 38},
        {"colon", Event::Colon, 0},
        {"semicolon", Event::Semicolon, 51},
        {"less", Event::Less, 0},
        {"equals", Event::Equals, 46},
        {"at", Event::At, 0},
        {"left bracket", Event::LeftBracket, 47},
        {"backslash", Event::Backslash, 49},
        {"right bracket", Event::RightBracket, 48},
        {"caret", Event::Caret, 0},
        {"backquote", Event::Backquote, 53},
        {"a", Event::A, 4},
        {"l", Event::L, 15},
        {"n", Event::N, 17},
        {"r", Event::R, 21},
        {"t", Event::T, 23},
        {"z", Event::Z, 29},
        {"caps lock", Event::CapsLock, 57},
        {"f1", Event::F1, 58},
        {"f12", Event::F12, 69},
        {"print screen", Event::PrintScreen, 70},
        {"delete", Event::Delete, 76},
        {"right", Event::Right, 79},
        {"up", Event::Up, 82},
        {"keypad plus", Event::KeypadPlus, 87},
        {"keypad 0", Event::Keypad0, 98},
        {"keypad 1", Event::Keypad1, 89},
        {"keypad 9", Event::Keypad9, 97},
        {"keypad period", Event::KeypadPeriod, 99},
        {"application", Event::Application, 0},
        {"power", Event::Power, 0},
        {"keypad equals", Event::KeypadEquals, 0},
        {"left ctrl", Event::LeftCtrl, 224},
        {"right gui", Event::RightGui, 231},
        {"past the end", 125, 0},
        {"negative", -3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(tv::key_scancode(static_cast<Event::Key>(c.key))), c.scancode);
    }
}

class KeyState : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but GoogleTest still calls TearDown.
    void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(KeyState, OutOfRangeScancodesAndKeysAreNeverDown) {
    int count = 0;
    SDL_GetKeyboardState(&count);
    ASSERT_GT(count, 0);
    // The value in count is the first index past SDL's key array, so it and anything negative
    // would read outside the array. SDL 2 has 512 entries, which makes 511 the last real slot and
    // 512 the first bad one.
    for (int sc : {-1, -100000, count, count + 1, 511, 512, 100000}) {
        SCOPED_TRACE(sc);
        EXPECT_FALSE(tv::key_down(static_cast<SDL_Scancode>(sc)));
    }
    for (int k :
         {0, 1, 125, -1, static_cast<int>(Event::Exclaim), static_cast<int>(Event::Power)}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(tv::key_down(static_cast<Event::Key>(k)));
    }
    // Space has a real scancode, 44, so this false comes from the key state itself: no key event
    // has been delivered.
    EXPECT_FALSE(tv::key_down(Event::Space));
}

TEST(MouseButtons, OutOfRangeButtonsAreFalse) {
    // SDL numbers buttons from 1 and its mask shifts by the button minus one, so 0 would shift by
    // -1 and 1000 by 999, both undefined in C++.
    for (int b : {0, 32, -1, 1000}) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(tv::mouse_button_down(b));
    }
    EXPECT_FALSE(tv::mouse_button_down(static_cast<tv::MouseButton>(0x100)));  // low byte 0
}

TEST(MouseMapping, ScalesToLogicalPixelsThenMaps) {
    using tv::detail::map_mouse_coordinate;
    tv::clear_mouse_mapping();
    // 1919 * 960 / 1920 is 959.5 and gives 959, so the last window pixel stays inside the logical
    // width.
    EXPECT_EQ(map_mouse_coordinate(1919, 1920, 960, true), 959);
    EXPECT_EQ(map_mouse_coordinate(1439, 1440, 720, false), 719);
    EXPECT_EQ(map_mouse_coordinate(50, 0, 960, true), 50);  // no window: unscaled
    EXPECT_EQ(map_mouse_coordinate(50, 640, 0, true), 50);  // no logical size

    tv::set_mouse_mapping(100, 50, 2.0f, 2.0f);
    // The offset is taken off before dividing: (99 - 100) / 2 is -0.5, which floors to -1, where
    // truncation would give 0 and put a point outside the area inside it. The last argument picks
    // the axis, so false below uses the offset 50.
    EXPECT_EQ(map_mouse_coordinate(99, 0, 0, true), -1);  // floor, not truncation
    EXPECT_EQ(map_mouse_coordinate(50, 0, 0, false), 0);
    EXPECT_EQ(map_mouse_coordinate(104, 0, 0, true), 2);

    // Refused scales change nothing.
    for (float bad : {0.0f, -1.0f, NAN}) {
        // Each bad value is tried in both scale positions. NAN needs its own case because it
        // compares false with everything, so a plain "not above zero" test and a "zero or below"
        // test treat it differently. The offsets of 0 would show up in the next check if any part
        // of a refused call were kept.
        tv::set_mouse_mapping(0, 0, bad, 1.0f);
        tv::set_mouse_mapping(0, 0, 1.0f, bad);
    }
    EXPECT_EQ(map_mouse_coordinate(99, 0, 0, true), -1);
    tv::clear_mouse_mapping();
    EXPECT_EQ(map_mouse_coordinate(99, 0, 0, true), 99);
}

}  // namespace
