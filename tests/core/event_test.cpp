// event_test.cpp: SDL events pushed through SDL's queue and polled as library events.
#include "core/event.h"
#include "core/event_data.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// Feeds hand-built SDL events through the real SDL queue and checks what the library event reports
// for them: type and key numbers, payload values, defaults for fields the event lacks, and
// ownership of dropped strings. The fixture starts SDL for each test with an empty queue, the push
// helpers fill in an event and queue it, and poll reads it back. Tests often reuse one library
// event across polls, so a value left over from the previous event shows up as a failure.
class Events : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        // Starting SDL can queue events of its own, which would arrive ahead of the pushed ones;
        // the range covers all type numbers.
        SDL_FlushEvents(0, 0xFFFFFFFFu);
    }
    void TearDown() override { SDL_Quit(); }

    // SDL_PushEvent returns 1 when queued, 0 when filtered out and a negative number on failure,
    // so only 1 passes. A failed ASSERT leaves this helper, not the calling test, which then stops
    // at its own poll check.
    static void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

    // SDL ends each poll pass at a sentinel of its own, so an event pushed after a poll can take
    // a second call to arrive.
    static bool poll(tv::Event* ev) { return tv::poll_event(ev) || tv::poll_event(ev); }

    static void push_type(uint32_t type) {
        SDL_Event e;
        // The event is on the stack, so without zeroing its payload would hold random bytes.
        SDL_zero(e);
        e.type = type;
        push(e);
    }

    static void push_key(uint32_t type, SDL_Keycode sym, int repeat = 0) {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.key.keysym.sym = sym;
        e.key.repeat = static_cast<Uint8>(repeat);
        push(e);
    }

    // SDL reuses data1 and data2 by sub-event: a size for SIZE_CHANGED, a position for MOVED.
    static void push_window(uint8_t sub, int w, int h) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_WINDOWEVENT;
        e.window.event = sub;
        e.window.data1 = w;
        e.window.data2 = h;
        push(e);
    }
};

// Pins the number the library gives to each listed SDL type. SDL_WINDOWEVENT is not in the table
// because its result depends on the sub-event, and the two drop types that carry a string are
// tested further down with real allocations.
TEST_F(Events, TypeTable) {
    struct Case {
        uint32_t sdl;
        uint32_t library;
    };
    // The last rows probe edges: 0x8000 to 0xFFFE is SDL's range for user events and gives 61
    // throughout, 0xFFFF just past it gives 62, and numbers in gaps, such as 0x108 or 0x500, give
    // 0.
    const Case cases[] = {
        {0x100, 2},   {0x101, 3},   {0x102, 4},   {0x103, 5},   {0x104, 6},   {0x105, 7},
        {0x106, 8},   {0x107, 9},   {0x150, 10},  {0x300, 13},  {0x301, 14},  {0x302, 15},
        {0x303, 16},  {0x304, 17},  {0x305, 18},  {0x400, 19},  {0x401, 20},  {0x402, 21},
        {0x403, 22},  {0x600, 23},  {0x601, 24},  {0x602, 25},  {0x603, 26},  {0x604, 27},
        {0x605, 28},  {0x606, 29},  {0x607, 30},  {0x650, 31},  {0x651, 32},  {0x652, 33},
        {0x653, 35},  {0x654, 36},  {0x655, 37},  {0x656, 38},  {0x657, 39},  {0x658, 40},
        {0x659, 41},  {0x65A, 42},  {0x65B, 43},  {0x700, 44},  {0x701, 45},  {0x702, 46},
        {0x800, 47},  {0x801, 48},  {0x802, 49},  {0x900, 50},  {0x1002, 53}, {0x1003, 54},
        {0x1100, 55}, {0x1101, 56}, {0x1200, 57}, {0x2000, 58}, {0x2001, 59}, {0x8000, 61},
        {0x9000, 61}, {0xFFFE, 61}, {0xFFFF, 62}, {0x1, 0},     {0xFF, 0},    {0x108, 0},
        {0x500, 0},   {0x1300, 0},
    };
    tv::Event ev;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SDL type 0x" << std::hex << c.sdl);
        push_type(c.sdl);
        ASSERT_TRUE(poll(&ev));
        EXPECT_EQ(ev.type(), c.library);
    }
    // SDL type 0 cannot be pushed, SDL swallows its own poll sentinel, and a window-manager
    // event needs a platform message: these are checked directly.
    SDL_Event direct;
    SDL_zero(direct);
    // A zeroed event has type 0, which gives 1 and not the 0 used for unknown types.
    EXPECT_EQ(tv::detail::event_type_from_sdl(direct), 1u);
    direct.type = 0x7F00;
    EXPECT_EQ(tv::detail::event_type_from_sdl(direct), 60u);
    direct.type = SDL_SYSWMEVENT;
    EXPECT_EQ(tv::detail::event_type_from_sdl(direct), 12u);
}

// One SDL type becomes three library types: a close request is reported as quit, a size change as
// resized, and a move stays a plain window event.
TEST_F(Events, WindowEventsCarryTheirSize) {
    tv::Event ev;
    push_window(SDL_WINDOWEVENT_CLOSE, 0, 0);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventQuit);

    push_window(SDL_WINDOWEVENT_SIZE_CHANGED, 1200, 900);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventWindowResized);
    EXPECT_EQ(ev.window_width(), 1200);
    EXPECT_EQ(ev.window_height(), 900);
    // The default is -1 because 0 is a valid device index.
    EXPECT_EQ(ev.gamepad_device_index(), -1);

    push_window(SDL_WINDOWEVENT_MOVED, 30, 40);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventWindow);
    // A move passes data1 through unchanged, so the width accessor answers the x position, 30.
    EXPECT_EQ(ev.window_width(), 30);

    // The same event object held 30 from the move; a mouse motion has no window payload, so it
    // must answer 0. It names no button either.
    push_type(SDL_MOUSEMOTION);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.window_width(), 0);
    EXPECT_EQ(ev.mouse_button(), 0);
}

// Samples the ends of each run of key numbers and the places where their order departs from SDL's.
TEST_F(Events, KeyTable) {
    struct Case {
        SDL_Keycode sym;
        int key;
    };
    // The letters are not one run: 'a' to 'l' are 48 to 59, 'm' and 's' are 24 and 25, 'n' to 'r'
    // are 60 to 64 and 't' to 'z' are 65 to 71. Keypad 0 comes before keypad 1, though SDL numbers
    // it after keypad 9. Code 0 gives 0, and a code without an entry gives 1, which includes 'A',
    // as SDL reports letter keys in lower case.
    const Case cases[] = {
        {0, 0},
        {SDLK_ESCAPE, 2},
        {SDLK_SPACE, 3},
        {SDLK_RETURN, 4},
        {SDLK_KP_ENTER, 5},
        {SDLK_BACKSPACE, 6},
        {SDLK_TAB, 7},
        {'!', 8},
        {'"', 9},
        {'#', 10},
        {'%', 11},
        {'$', 12},
        {'&', 13},
        {'\'', 14},
        {'/', 22},
        {'0', 23},
        {'m', 24},
        {'s', 25},
        {'1', 26},
        {'9', 34},
        {':', 35},
        {'@', 41},
        {'[', 42},
        {'`', 47},
        {'a', 48},
        {'l', 59},
        {'n', 60},
        {'r', 64},
        {'t', 65},
        {'z', 71},
        {'A', 1},
        {SDLK_CAPSLOCK, 72},
        {SDLK_F1, 73},
        {SDLK_F12, 84},
        {SDLK_PRINTSCREEN, 85},
        {SDLK_DELETE, 91},
        {SDLK_PAGEDOWN, 93},
        {SDLK_RIGHT, 94},
        {SDLK_UP, 97},
        {SDLK_NUMLOCKCLEAR, 98},
        {SDLK_KP_DIVIDE, 99},
        {SDLK_KP_PLUS, 102},
        {SDLK_KP_0, 103},
        {SDLK_KP_1, 104},
        {SDLK_KP_9, 112},
        {SDLK_KP_PERIOD, 113},
        {SDLK_APPLICATION, 114},
        {SDLK_POWER, 115},
        {SDLK_KP_EQUALS, 116},
        {SDLK_LCTRL, 117},
        {SDLK_RGUI, 124},
        {SDLK_F13, 1},
        {SDLK_AUDIONEXT, 1},
        {0x12345, 1},
    };
    tv::Event ev;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key code 0x" << std::hex << c.sym);
        push_key(SDL_KEYDOWN, c.sym);
        ASSERT_TRUE(poll(&ev));
        EXPECT_EQ(ev.type(), tv::EventKeyDown);
        EXPECT_EQ(static_cast<int>(ev.key()), c.key);
        // The raw SDL code survives even when the key has no entry: 0x12345 gives key 1 but
        // key_code 0x12345.
        EXPECT_EQ(ev.key_code(), static_cast<uint32_t>(c.sym));
    }
}

TEST_F(Events, KeyUpRepeatTextAndButtons) {
    tv::Event ev;
    push_key(SDL_KEYUP, 't', 1);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventKeyUp);
    EXPECT_EQ(ev.key(), tv::Event::T);
    EXPECT_TRUE(ev.key_repeat());

    SDL_Event text;
    SDL_zero(text);
    text.type = SDL_TEXTINPUT;
    // The text is UTF-8, two characters in three bytes, and must come back byte for byte.
    SDL_strlcpy(text.text.text, "h\xc3\xa9", sizeof(text.text.text));
    push(text);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventTextInput);
    EXPECT_EQ(ev.text(), "h\xc3\xa9");
    // The previous poll left T with repeat set in this object; a text event must report neither.
    EXPECT_EQ(ev.key(), tv::Event::NoKey);
    EXPECT_FALSE(ev.key_repeat());

    SDL_Event button;
    SDL_zero(button);
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.button = 3;
    push(button);
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.mouse_button(), 3);
    EXPECT_EQ(ev.text(), "");
}

// SDL puts a device index in the "which" field of an added event but an instance id in that of a
// removed one. The value 7 must therefore appear under one accessor and leave the other at -1; a
// button event fills neither, although its "which" is 7 too.
TEST_F(Events, GamepadIdentifiers) {
    struct Case {
        uint32_t type;
        int device, instance;
    };
    const Case cases[] = {
        {SDL_JOYDEVICEADDED, 7, -1},   {SDL_CONTROLLERDEVICEADDED, 7, -1},
        {SDL_JOYDEVICEREMOVED, -1, 7}, {SDL_CONTROLLERDEVICEREMOVED, -1, 7},
        {SDL_JOYBUTTONDOWN, -1, -1},
    };
    tv::Event ev;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SDL_Event e;
        SDL_zero(e);
        e.type = c.type;
        // SDL_Event is a union, so the field is set through the member that belongs to the type.
        if (c.type == SDL_JOYDEVICEADDED || c.type == SDL_JOYDEVICEREMOVED)
            e.jdevice.which = 7;
        else if (c.type == SDL_JOYBUTTONDOWN)
            e.jbutton.which = 7;
        else
            e.cdevice.which = 7;
        push(e);
        ASSERT_TRUE(poll(&ev));
        EXPECT_EQ(ev.gamepad_device_index(), c.device);
        EXPECT_EQ(ev.gamepad_instance_id(), c.instance);
    }
}

TEST_F(Events, EmptyQueueAndNullLeaveTheEventAlone) {
    tv::Event ev;
    push_type(SDL_MOUSEWHEEL);
    EXPECT_FALSE(tv::poll_event(nullptr));
    ASSERT_TRUE(poll(&ev));  // the null poll did not take the event
    EXPECT_EQ(ev.type(), tv::EventMouseWheel);
    // The queue is now empty: the poll reports false and the wheel event stays readable.
    EXPECT_FALSE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventMouseWheel);
}

TEST_F(Events, DropFilesAreFreedOnceAcrossPolls) {
    // Each file name is SDL's allocation, owned by the event; LeakSanitizer checks none is lost.
    tv::Event ev;
    for (const char* name : {"/tmp/first.png", "/tmp/second.png"}) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_DROPFILE;
        // SDL strings must come from SDL's allocator, because they are released with SDL_free.
        e.drop.file = SDL_strdup(name);
        push(e);
    }
    ASSERT_TRUE(poll(&ev));
    EXPECT_EQ(ev.type(), tv::EventDropFile);
    EXPECT_STREQ(tv::detail::event_handle(ev)->sdl.drop.file, "/tmp/first.png");
    // Polling into the same object replaces the first event, so its file name has to be freed at
    // this point.
    ASSERT_TRUE(poll(&ev));
    EXPECT_STREQ(tv::detail::event_handle(ev)->sdl.drop.file, "/tmp/second.png");

    // Moving hands the string over; assigning over an event frees its own.
    tv::Event other = std::move(ev);
    // The moved-from event has no record left, so its destructor cannot free the string a second
    // time.
    EXPECT_EQ(tv::detail::event_handle(ev), nullptr);
    EXPECT_EQ(other.type(), tv::EventDropFile);
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_DROPTEXT;
    e.drop.file = SDL_strdup("text");
    push(e);
    tv::Event third;
    ASSERT_TRUE(poll(&third));
    // At this point the target still owns "/tmp/second.png"; the assignment must free that before
    // taking over "text".
    other = std::move(third);
    EXPECT_EQ(other.type(), tv::EventDropText);
}

// After a move the source has a null handle, so every accessor called on it must cope with that,
// and a later poll must make it usable again.
TEST_F(Events, MovedFromEventAnswersDefaultsAndPollsAgain) {
    tv::Event a;
    push_key(SDL_KEYDOWN, SDLK_ESCAPE);
    ASSERT_TRUE(poll(&a));
    tv::Event b(std::move(a));
    EXPECT_EQ(b.key(), tv::Event::Escape);

    EXPECT_EQ(a.type(), 0u);
    EXPECT_EQ(a.key(), tv::Event::NoKey);
    EXPECT_EQ(a.text(), "");
    EXPECT_EQ(a.mouse_button(), 0);
    EXPECT_EQ(a.gamepad_device_index(), -1);
    EXPECT_EQ(a.gamepad_instance_id(), -1);

    push_window(SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480);
    ASSERT_TRUE(poll(&a));
    EXPECT_EQ(a.type(), tv::EventWindowResized);
    EXPECT_EQ(a.window_width(), 640);
}

// Needs no fixture, since a new event touches neither SDL's queue nor its setup.
TEST(EventRecord, NewEventHoldsDefaults) {
    tv::Event ev;
    EXPECT_EQ(ev.type(), 0u);
    EXPECT_EQ(ev.key_code(), 0u);
    EXPECT_EQ(ev.text(), "");
    EXPECT_EQ(ev.window_width(), 0);
    EXPECT_EQ(ev.gamepad_device_index(), -1);
    EXPECT_EQ(ev.gamepad_instance_id(), -1);
    // Both ways of reaching the handle must give the same pointer.
    EXPECT_EQ(tv::detail::event_handle(ev), tv::detail_event_handle(ev));
}

}  // namespace
