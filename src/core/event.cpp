// event.cpp: polling SDL events into library events, and the type and key tables.
#include "core/event_data.h"

#include <array>

namespace tv {
namespace detail {
namespace {

// Polls one SDL event at a time into a reusable record and translates SDL's type and key numbers
// into the library's own. poll_event fills the record from a local SDL_Event, using two tables
// built at compile time for keys and a chain of range tests for types. The Event accessors then
// read that record, or a shared default one after a move. Drop events carry a string that SDL
// allocated, so the record's old string must be released before its SDL event is overwritten or
// the record is deleted.
bool holds_sdl_string(const SDL_Event& e) {
    return (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file != nullptr;
}

// The drop-file and drop-text strings are SDL's allocations, owned by the record holding them.
void release_sdl_string(EventData& d) {
    // The drop member shares a union with the other event structs, so the pointer means something
    // only once the type has been tested.
    if (holds_sdl_string(d.sdl)) {
        SDL_free(d.sdl.drop.file);
        // Nulling the pointer makes a second release of the same record do nothing, instead of
        // freeing twice.
        d.sdl.drop.file = nullptr;
    }
}

// SDL key codes 0 to 127: control characters, digits and punctuation by character code.
constexpr std::array<Event::Key, 128> make_ascii_keys() {
    std::array<Event::Key, 128> t{};
    // Zero-filled entries would read as NoKey, so the whole table is set to UnknownKey first.
    // Codes without an entry below, such as upper-case 'A' (65), keep that value.
    for (auto& k : t) k = Event::UnknownKey;
    t[0] = Event::NoKey;
    t['\033'] = Event::Escape;
    t[' '] = Event::Space;
    t['\r'] = Event::Return;
    t['\b'] = Event::Backspace;
    t['\t'] = Event::Tab;
    t['!'] = Event::Exclaim;
    t['"'] = Event::QuoteDbl;
    t['#'] = Event::Hash;
    t['%'] = Event::Percent;
    t['$'] = Event::Dollar;
    t['&'] = Event::Ampersand;
    t['\''] = Event::Quote;
    t['('] = Event::LeftParen;
    t[')'] = Event::RightParen;
    t['*'] = Event::Asterisk;
    t['+'] = Event::Plus;
    t[','] = Event::Comma;
    t['-'] = Event::Minus;
    t['.'] = Event::Period;
    t['/'] = Event::Slash;
    t['0'] = Event::Num0;
    // Num0 is set on its own because M and S lie between it and Num1 in the enum. From 1 on the
    // digits run together: '5' gives Num1 + 4, which is Num5.
    for (int i = 1; i <= 9; ++i) t['0' + i] = static_cast<Event::Key>(Event::Num1 + i - 1);
    t[':'] = Event::Colon;
    t[';'] = Event::Semicolon;
    t['<'] = Event::Less;
    t['='] = Event::Equals;
    t['>'] = Event::Greater;
    t['?'] = Event::Question;
    t['@'] = Event::At;
    t['['] = Event::LeftBracket;
    t['\\'] = Event::Backslash;
    t[']'] = Event::RightBracket;
    t['^'] = Event::Caret;
    t['_'] = Event::Underscore;
    t['`'] = Event::Backquote;
    // Letters by their lower-case code; M and S sit apart in the numbering.
    int next = Event::A;
    // next advances only for letters other than m and s, which keeps the rest consecutive: 'l'
    // gets 59, 'm' gets its own 24, and 'n' continues at 60.
    for (char c = 'a'; c <= 'z'; ++c) {
        if (c == 'm')
            t['m'] = Event::M;
        else if (c == 's')
            t['s'] = Event::S;
        else
            t[static_cast<size_t>(c)] = static_cast<Event::Key>(next++);
    }
    t[127] = Event::Delete;
    return t;
}
constexpr auto ascii_keys = make_ascii_keys();

// SDL's scancode-based key codes 0x40000039 to 0x400000E7, indexed by scancode.
constexpr uint32_t scancode_key_first = 0x39, scancode_key_last = 0xE7;
// The table has 0xE7 - 0x39 + 1 = 175 entries, with Caps Lock (0x39) at index 0 and the right GUI
// key (0xE7) at index 174.
constexpr std::array<Event::Key, scancode_key_last - scancode_key_first + 1> make_scancode_keys() {
    std::array<Event::Key, scancode_key_last - scancode_key_first + 1> t{};
    for (auto& k : t) k = Event::UnknownKey;
    // Takes the plain scancode, without SDL's mask bit. The table is evaluated as a constant
    // expression, so a scancode outside the range stops the build rather than writing out of
    // bounds.
    auto at = [&t](uint32_t scancode, Event::Key k) { t[scancode - scancode_key_first] = k; };
    at(SDL_SCANCODE_CAPSLOCK, Event::CapsLock);
    for (int i = 0; i < 12; ++i) at(SDL_SCANCODE_F1 + i, static_cast<Event::Key>(Event::F1 + i));
    at(SDL_SCANCODE_PRINTSCREEN, Event::PrintScreen);
    at(SDL_SCANCODE_SCROLLLOCK, Event::ScrollLock);
    at(SDL_SCANCODE_PAUSE, Event::Pause);
    at(SDL_SCANCODE_INSERT, Event::Insert);
    at(SDL_SCANCODE_HOME, Event::Home);
    at(SDL_SCANCODE_PAGEUP, Event::PageUp);
    at(SDL_SCANCODE_END, Event::End);
    at(SDL_SCANCODE_PAGEDOWN, Event::PageDown);
    at(SDL_SCANCODE_RIGHT, Event::Right);
    at(SDL_SCANCODE_LEFT, Event::Left);
    at(SDL_SCANCODE_DOWN, Event::Down);
    at(SDL_SCANCODE_UP, Event::Up);
    at(SDL_SCANCODE_NUMLOCKCLEAR, Event::NumLock);
    at(SDL_SCANCODE_KP_DIVIDE, Event::KeypadDivide);
    at(SDL_SCANCODE_KP_MULTIPLY, Event::KeypadMultiply);
    at(SDL_SCANCODE_KP_MINUS, Event::KeypadMinus);
    at(SDL_SCANCODE_KP_PLUS, Event::KeypadPlus);
    at(SDL_SCANCODE_KP_ENTER, Event::KeypadEnter);
    for (int i = 0; i < 9; ++i)
        at(SDL_SCANCODE_KP_1 + i, static_cast<Event::Key>(Event::Keypad1 + i));
    // SDL numbers keypad 0 after keypad 9, while the enum puts Keypad0 before Keypad1, so the loop
    // above cannot cover it.
    at(SDL_SCANCODE_KP_0, Event::Keypad0);
    at(SDL_SCANCODE_KP_PERIOD, Event::KeypadPeriod);
    at(SDL_SCANCODE_APPLICATION, Event::Application);
    at(SDL_SCANCODE_POWER, Event::Power);
    at(SDL_SCANCODE_KP_EQUALS, Event::KeypadEquals);
    at(SDL_SCANCODE_LCTRL, Event::LeftCtrl);
    at(SDL_SCANCODE_LSHIFT, Event::LeftShift);
    at(SDL_SCANCODE_LALT, Event::LeftAlt);
    at(SDL_SCANCODE_LGUI, Event::LeftGui);
    at(SDL_SCANCODE_RCTRL, Event::RightCtrl);
    at(SDL_SCANCODE_RSHIFT, Event::RightShift);
    at(SDL_SCANCODE_RALT, Event::RightAlt);
    at(SDL_SCANCODE_RGUI, Event::RightGui);
    return t;
}
constexpr auto scancode_keys = make_scancode_keys();

}  // namespace

// Looks in the character table first, then in the scancode table, and answers UnknownKey for codes
// in neither, such as an accented letter at 0xE9.
Event::Key key_from_sdl(SDL_Keycode code) {
    // As an unsigned value a negative code becomes a large one, which fails both range tests
    // instead of indexing before a table.
    const uint32_t c = static_cast<uint32_t>(code);
    if (c < ascii_keys.size()) return ascii_keys[c];
    const uint32_t mask = SDLK_SCANCODE_MASK;
    // Both bounds include the mask bit, so a bare number such as 0x52 is not taken for a scancode.
    // The Up key, 0x40000052, loses the mask and becomes 0x52 - 0x39 = 25.
    if (c >= (scancode_key_first | mask) && c <= (scancode_key_last | mask))
        return scancode_keys[(c & ~mask) - scancode_key_first];
    return Event::UnknownKey;
}

// Where SDL numbers a group consecutively and the library does too, the offset in the group is
// added to the library's first value. The order of both enums within such a group must therefore
// match.
uint32_t event_type_from_sdl(const SDL_Event& e) {
    const uint32_t t = e.type;
    // Only an SDL event whose type is 0 gives EventFirst; a record that was never filled keeps
    // EventUnknown.
    if (t == 0) return EventFirst;
    if (t == SDL_QUIT) return EventQuit;
    if (t >= SDL_APP_TERMINATING && t <= SDL_LOCALECHANGED)
        return EventAppTerminating + (t - SDL_APP_TERMINATING);
    if (t == SDL_DISPLAYEVENT) return EventDisplay;
    // SDL reports window changes under one type with a sub-code, so close and size changes are
    // picked out here and the rest stay EventWindow.
    if (t == SDL_WINDOWEVENT) {
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) return EventQuit;
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) return EventWindowResized;
        return EventWindow;
    }
    if (t == SDL_SYSWMEVENT) return EventSysWM;
    // For example, SDL_TEXTINPUT is 0x303, three past SDL_KEYDOWN, and gives 13 + 3 = 16,
    // EventTextInput.
    if (t >= SDL_KEYDOWN && t <= 0x305) return EventKeyDown + (t - SDL_KEYDOWN);
    if (t >= SDL_MOUSEMOTION && t <= SDL_MOUSEWHEEL)
        return EventMouseMotion + (t - SDL_MOUSEMOTION);
    if (t >= SDL_JOYAXISMOTION && t <= 0x607) return EventJoyAxisMotion + (t - SDL_JOYAXISMOTION);
    if (t >= SDL_CONTROLLERAXISMOTION && t <= SDL_CONTROLLERBUTTONUP)
        return EventControllerAxisMotion + (t - SDL_CONTROLLERAXISMOTION);
    // The controller events need two ranges because EventWindowResized (34) sits between button up
    // (33) and device added (35) in the library's numbering.
    if (t >= SDL_CONTROLLERDEVICEADDED && t <= 0x65B)
        return EventControllerDeviceAdded + (t - SDL_CONTROLLERDEVICEADDED);
    if (t >= SDL_FINGERDOWN && t <= SDL_FINGERMOTION) return EventFingerDown + (t - SDL_FINGERDOWN);
    if (t >= SDL_DOLLARGESTURE && t <= SDL_MULTIGESTURE)
        return EventDollarGesture + (t - SDL_DOLLARGESTURE);
    if (t == SDL_CLIPBOARDUPDATE) return EventClipboardUpdate;
    if (t >= SDL_DROPFILE && t <= SDL_DROPCOMPLETE) return EventDropFile + (t - SDL_DROPFILE);
    if (t == SDL_AUDIODEVICEADDED) return EventAudioDeviceAdded;
    if (t == SDL_AUDIODEVICEREMOVED) return EventAudioDeviceRemoved;
    if (t == SDL_SENSORUPDATE) return EventSensorUpdate;
    if (t == SDL_RENDER_TARGETS_RESET) return EventRenderTargetsReset;
    if (t == SDL_RENDER_DEVICE_RESET) return EventRenderDeviceReset;
    if (t == 0x7F00) return EventPollSentinel;
    // The upper bound is exclusive so that SDL_LASTEVENT reaches its own test below. The
    // individual user event number is lost here and remains only in the stored SDL event.
    if (t >= SDL_USEREVENT && t < SDL_LASTEVENT) return EventUser;
    if (t == SDL_LASTEVENT) return EventLast;
    return EventUnknown;
}

EventData* event_handle(const Event& e) { return detail_event_handle(e); }

}  // namespace detail

namespace {
// Stands in for the missing record of a moved-from event. It is static because text() returns a
// reference into it.
const detail::EventData& empty_record() {
    static const detail::EventData empty;
    return empty;
}
}  // namespace

Event::Event() : data(new detail::EventData()) {}

Event::~Event() {
    if (data) detail::release_sdl_string(*data);
    delete data;
}

// Leaves the source without a record; its accessors then give defaults, and poll_event can fill it
// again.
Event::Event(Event&& other) noexcept : data(other.data) { other.data = nullptr; }

Event& Event::operator=(Event&& other) noexcept {
    // Without this test, a self-move would delete the record and then keep the dangling pointer.
    if (this != &other) {
        if (data) detail::release_sdl_string(*data);
        delete data;
        data = other.data;
        other.data = nullptr;
    }
    return *this;
}

// Both branches are lvalues, so text() binds to the stored string itself and not to a temporary
// copy.
#define TV_EVENT_FIELD(name) (data ? data->name : empty_record().name)
uint32_t Event::type() const { return TV_EVENT_FIELD(type); }
Event::Key Event::key() const { return TV_EVENT_FIELD(key); }
uint32_t Event::key_code() const { return TV_EVENT_FIELD(key_code); }
bool Event::key_repeat() const { return TV_EVENT_FIELD(key_repeat); }
const std::string& Event::text() const { return TV_EVENT_FIELD(text); }
int Event::window_width() const { return TV_EVENT_FIELD(window_width); }
int Event::window_height() const { return TV_EVENT_FIELD(window_height); }
int Event::gamepad_device_index() const { return TV_EVENT_FIELD(gamepad_device_index); }
int Event::gamepad_instance_id() const { return TV_EVENT_FIELD(gamepad_instance_id); }
#undef TV_EVENT_FIELD

// Reads the button from the stored SDL event, whose union holds button data only for these two
// types; other events answer 0.
int Event::mouse_button() const {
    if (!data) return 0;
    if (data->type == EventMouseButtonDown || data->type == EventMouseButtonUp)
        return data->sdl.button.button;
    return 0;
}

detail::EventData* detail_event_handle(const Event& e) { return e.data; }

bool poll_event(Event* e) {
    if (!e) return false;
    // Polling into a local keeps the caller's event, including any string it owns, unchanged when
    // the queue is empty.
    SDL_Event sdl;
    SDL_zero(sdl);
    if (!SDL_PollEvent(&sdl)) return false;

    // A moved-from event gets a fresh record rather than a null dereference.
    if (!e->data) e->data = new detail::EventData();
    detail::EventData& d = *e->data;
    // Must come before the copy below, which would overwrite the only pointer to the previous drop
    // string. The copy then makes this record the owner of the new one.
    detail::release_sdl_string(d);
    d.sdl = sdl;

    if (sdl.type == SDL_KEYDOWN || sdl.type == SDL_KEYUP) {
        d.type = sdl.type == SDL_KEYDOWN ? EventKeyDown : EventKeyUp;
        d.key = detail::key_from_sdl(sdl.key.keysym.sym);
        d.key_code = static_cast<uint32_t>(sdl.key.keysym.sym);
        d.key_repeat = sdl.key.repeat != 0;
        // The record is reused between polls, so each field is rewritten on every path; otherwise
        // text from an earlier event would show up on a key press.
        d.text.clear();
    } else {
        d.type = detail::event_type_from_sdl(sdl);
        d.key = Event::NoKey;
        d.key_code = 0;
        d.key_repeat = false;
        if (d.type == EventTextInput)
            d.text = sdl.text.text;
        else
            d.text.clear();
    }

    d.window_width = 0;
    d.window_height = 0;
    // Device index 0 is valid, so -1 marks an event that carries none.
    d.gamepad_device_index = -1;
    d.gamepad_instance_id = -1;
    if (sdl.type == SDL_WINDOWEVENT) {
        // Copied for every window event, so the pair is a size only when the event reports one;
        // for a move SDL puts the position there.
        d.window_width = sdl.window.data1;
        d.window_height = sdl.window.data2;
    } else if (sdl.type == SDL_JOYDEVICEADDED || sdl.type == SDL_CONTROLLERDEVICEADDED) {
        // SDL puts a device index in which when a device is added, but an instance id when it is
        // removed, hence the two separate fields.
        d.gamepad_device_index =
            sdl.type == SDL_JOYDEVICEADDED ? sdl.jdevice.which : sdl.cdevice.which;
    } else if (sdl.type == SDL_JOYDEVICEREMOVED || sdl.type == SDL_CONTROLLERDEVICEREMOVED) {
        d.gamepad_instance_id =
            sdl.type == SDL_JOYDEVICEREMOVED ? sdl.jdevice.which : sdl.cdevice.which;
    }
    return true;
}

}  // namespace tv
