#include "support/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <utility>

namespace veltaro::e2e {

namespace {

::Display* x(void* display) {
    return static_cast<::Display*>(display);
}

}  // namespace

Keyboard::Keyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr)
        throw std::runtime_error("cannot open X display " + display);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(x(display_), &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(x(display_));
        throw std::runtime_error("the X server " + display + " has no XTEST extension");
    }
}

Keyboard::Keyboard(Keyboard&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Keyboard::~Keyboard() {
    if (display_ != nullptr)
        XCloseDisplay(x(display_));
}

void Keyboard::focus(unsigned long window) {
    XSetInputFocus(x(display_), window, RevertToParent, CurrentTime);
    XSync(x(display_), False);
}

void Keyboard::press(const std::string& key, bool shift) {
    const KeySym keysym = XStringToKeysym(key.c_str());
    if (keysym == NoSymbol)
        throw std::runtime_error("no keysym named " + key);
    stroke(keysym, shift);
}

void Keyboard::type(const std::string& text) {
    for (char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code > 0x7e)
            throw std::runtime_error("the keyboard types printable ASCII only");
        // The keysyms of printable ASCII are the characters' codes.
        const KeySym keysym = code;
        const KeyCode keycode = XKeysymToKeycode(x(display_), keysym);
        if (keycode == 0)
            throw std::runtime_error(std::string("no key types ") + c);
        // Shift when the character is on the key's second level.
        const bool shifted = XkbKeycodeToKeysym(x(display_), keycode, 0, 0) != keysym &&
                             XkbKeycodeToKeysym(x(display_), keycode, 0, 1) == keysym;
        stroke(keysym, shifted);
    }
}

void Keyboard::stroke(unsigned long keysym, bool shift) {
    ::Display* d = x(display_);
    const KeyCode keycode = XKeysymToKeycode(d, keysym);
    if (keycode == 0)
        throw std::runtime_error("no key has keysym " + std::to_string(keysym));
    const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
    XSync(d, False);
}

}  // namespace veltaro::e2e
