// event.h: library events polled from SDL, with mapped types and keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tv {

namespace detail {
// Declares the library's view of input: numbered event types, numbered keys, and a handle that
// owns one record. A caller keeps an Event and passes it to poll_event repeatedly; each success
// replaces the record's contents, which the accessors then read. The record is only
// forward-declared, so including this header does not pull in SDL, and library code that needs the
// SDL event goes through the handle functions.
struct EventData;
}

// Library event types, as poll_event sets them.
enum EventType : uint32_t {
    EventUnknown = 0,
    EventFirst = 1,
    EventQuit = 2,  // also a window close request
    EventAppTerminating = 3,
    EventAppLowMemory = 4,
    EventAppWillEnterBackground = 5,
    EventAppDidEnterBackground = 6,
    EventAppWillEnterForeground = 7,
    EventAppDidEnterForeground = 8,
    EventLocaleChanged = 9,
    EventDisplay = 10,
    EventWindow = 11,  // every window event but close and size changed
    EventSysWM = 12,
    EventKeyDown = 13,
    EventKeyUp = 14,
    EventTextEditing = 15,
    EventTextInput = 16,
    EventKeymapChanged = 17,
    EventTextEditingExt = 18,
    EventMouseMotion = 19,
    EventMouseButtonDown = 20,
    EventMouseButtonUp = 21,
    EventMouseWheel = 22,
    EventJoyAxisMotion = 23,
    EventJoyBallMotion = 24,
    EventJoyHatMotion = 25,
    EventJoyButtonDown = 26,
    EventJoyButtonUp = 27,
    EventJoyDeviceAdded = 28,
    EventJoyDeviceRemoved = 29,
    EventJoyBatteryUpdated = 30,
    EventControllerAxisMotion = 31,
    EventControllerButtonDown = 32,
    EventControllerButtonUp = 33,
    // Splits the controller events into two runs, 31 to 33 and 35 to 43, which are mapped
    // separately.
    EventWindowResized = 34,  // window size changed
    EventControllerDeviceAdded = 35,
    EventControllerDeviceRemoved = 36,
    EventControllerDeviceRemapped = 37,
    EventControllerTouchpadDown = 38,
    EventControllerTouchpadMotion = 39,
    EventControllerTouchpadUp = 40,
    EventControllerSensorUpdate = 41,
    EventController65A = 42,
    EventController65B = 43,
    EventFingerDown = 44,
    EventFingerUp = 45,
    EventFingerMotion = 46,
    EventDollarGesture = 47,
    EventDollarRecord = 48,
    EventMultiGesture = 49,
    EventClipboardUpdate = 50,
    EventDropFile = 51,
    EventDropText = 52,
    EventDropBegin = 53,
    EventDropComplete = 54,
    EventAudioDeviceAdded = 55,
    EventAudioDeviceRemoved = 56,
    EventSensorUpdate = 57,
    EventRenderTargetsReset = 58,
    EventRenderDeviceReset = 59,
    EventPollSentinel = 60,
    EventUser = 61,
    EventLast = 62,
};

// A move-only handle on one polled event.
class Event {
public:
    // The numbers are explicit only at the start and follow from position after that, so a new key
    // belongs just before KeyCount; anywhere else it renumbers the keys behind it.
    enum Key : int {
        NoKey = 0,  // named so as not to meet X11's None macro
        UnknownKey = 1,
        Escape,
        Space,
        Return,
        KeypadEnter,
        Backspace,
        Tab,
        Exclaim,
        QuoteDbl,
        Hash,
        Percent,
        Dollar,
        Ampersand,
        Quote,
        LeftParen,
        RightParen,
        Asterisk,
        Plus,
        Comma,
        Minus,
        Period,
        Slash,
        Num0,
        // M and S stand here, at 24 and 25, and are left out of the alphabet below, so letter
        // arithmetic from A is wrong past L.
        M,
        S,
        Num1,
        Num2,
        Num3,
        Num4,
        Num5,
        Num6,
        Num7,
        Num8,
        Num9,
        Colon,
        Semicolon,
        Less,
        Equals,
        Greater,
        Question,
        At,
        LeftBracket,
        Backslash,
        RightBracket,
        Caret,
        Underscore,
        Backquote,
        A,
        B,
        C,
        D,
        E,
        F,
        G,
        H,
        I,
        J,
        K,
        L,
        N,
        O,
        P,
        Q,
        R,
        T,
        U,
        V,
        W,
        X,
        Y,
        Z,
        CapsLock,
        F1,
        F2,
        F3,
        F4,
        F5,
        F6,
        F7,
        F8,
        F9,
        F10,
        F11,
        F12,
        PrintScreen,
        ScrollLock,
        Pause,
        Insert,
        Home,
        PageUp,
        Delete,
        End,
        PageDown,
        Right,
        Left,
        Down,
        Up,
        NumLock,
        KeypadDivide,
        KeypadMultiply,
        KeypadMinus,
        KeypadPlus,
        // Keypad0 to Keypad9 are consecutive, unlike the main digits, where M and S separate Num0
        // from Num1.
        Keypad0,
        Keypad1,
        Keypad2,
        Keypad3,
        Keypad4,
        Keypad5,
        Keypad6,
        Keypad7,
        Keypad8,
        Keypad9,
        KeypadPeriod,
        Application,
        Power,
        KeypadEquals,
        LeftCtrl,
        LeftShift,
        LeftAlt,
        LeftGui,
        RightCtrl,
        RightShift,
        RightAlt,
        RightGui,
        KeyCount
    };

    // Allocates a record at once, so a new event already has one for poll_event to fill.
    Event();
    ~Event();
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    // Copying is barred because the record may own a string from SDL, which two handles would both
    // free.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // An empty (moved-from) event answers the defaults.
    uint32_t type() const;
    // NoKey for events other than key presses and releases; UnknownKey for a key that has no
    // library number.
    Key key() const;
    // The SDL key code as it came, so a key reported as UnknownKey can still be told apart.
    uint32_t key_code() const;
    bool key_repeat() const;
    // Filled only by text input events. The reference points into the record, so the next
    // successful poll changes it and destroying the event invalidates it.
    const std::string& text() const;
    int window_width() const;
    int window_height() const;
    int mouse_button() const;
    // Set when a joystick or controller is added, and -1 otherwise; removal sets the instance id
    // instead.
    int gamepad_device_index() const;
    int gamepad_instance_id() const;

private:
    friend bool poll_event(Event* e);
    friend detail::EventData* detail_event_handle(const Event& e);
    // Owned by this handle, and null only after a move.
    detail::EventData* data = nullptr;
};

// Checks both sides of the gaps at M and S and the two ends, so an insertion or removal that
// shifts these numbers fails to compile.
static_assert(Event::A == 48 && Event::L == 59 && Event::N == 60 && Event::R == 64 &&
                  Event::T == 65 && Event::Z == 71 && Event::CapsLock == 72 &&
                  Event::RightGui == 124 && Event::KeyCount == 125,
              "key numbers are fixed");

// False for a null pointer or an empty queue (the event is left unchanged).
bool poll_event(Event* e);

// Returns the record without giving up ownership: null for a moved-from event, and dangling once
// the event is destroyed or assigned to.
detail::EventData* detail_event_handle(const Event& e);
namespace detail {
// The same pointer as detail_event_handle, which is the friend with access to the private member.
EventData* event_handle(const Event& e);
}

}  // namespace tv
