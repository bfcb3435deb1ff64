/*
 * Drives a test X server's keyboard and clipboard. Keyboard holds one Xlib connection, checked for
 * XTEST when it is built. press, press_control and type each turn their input into a keysym and
 * hand it to stroke, which fakes the key's press and release (wrapped in a modifier's when one is
 * given) and syncs before returning. Clipboard opens a second connection whose 1×1 window owns
 * CLIPBOARD; State::serve answers selection requests on a thread until the destructor writes to a
 * pipe to stop it.
 */
#include "support/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace veltaro::e2e {

namespace {

::Display* x(void* display) {
    // display_ is kept as void* so the header needs no Xlib; this turns it back into a Display*.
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
    // Without XTEST no key event can be faked. The connection is closed here because a constructor
    // that throws never reaches the destructor.
    if (!XTestQueryExtension(x(display_), &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(x(display_));
        throw std::runtime_error("the X server " + display + " has no XTEST extension");
    }
}

// The moved-from object keeps a null display_, so only one destructor closes the connection.
Keyboard::Keyboard(Keyboard&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Keyboard::~Keyboard() {
    if (display_ != nullptr)
        XCloseDisplay(x(display_));
}

void Keyboard::focus(unsigned long window) {
    XSetInputFocus(x(display_), window, RevertToParent, CurrentTime);
    // XSync waits until the server has applied the focus, so key events sent afterwards reach this
    // window.
    XSync(x(display_), False);
}

void Keyboard::press(const std::string& key, bool shift) {
    // An unknown name gives NoSymbol and throws before any event is sent.
    const KeySym keysym = XStringToKeysym(key.c_str());
    if (keysym == NoSymbol)
        throw std::runtime_error("no keysym named " + key);
    stroke(keysym, shift ? XK_Shift_L : 0);
}

void Keyboard::press_control(const std::string& key) {
    const KeySym keysym = XStringToKeysym(key.c_str());
    if (keysym == NoSymbol)
        throw std::runtime_error("no keysym named " + key);
    stroke(keysym, XK_Control_L);
}

void Keyboard::type(const std::string& text) {
    for (char c : text) {
        const auto code = static_cast<unsigned char>(c);
        // A control character such as '\n' (0x0a), or any byte of a UTF-8 sequence (0x80 or more),
        // throws here. Characters before it have already been typed.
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
        // With a US layout, 'a' is on level 0 of its key and goes unshifted. '!' shares a key
        // whose level 0 is '1', and its level 1 is '!', so Shift is held.
        stroke(keysym, shifted ? XK_Shift_L : 0);
    }
}

void Keyboard::stroke(unsigned long keysym, unsigned long modifier) {
    ::Display* d = x(display_);
    const KeyCode keycode = XKeysymToKeycode(d, keysym);
    if (keycode == 0)
        throw std::runtime_error("no key has keysym " + std::to_string(keysym));
    // When no key carries the modifier's keysym, the key is sent without any modifier.
    const KeyCode modifier_key = modifier != 0 ? XKeysymToKeycode(d, modifier) : 0;
    if (modifier_key != 0)
        XTestFakeKeyEvent(d, modifier_key, True, CurrentTime);
    // The order is modifier down, key down, key up, modifier up, so the whole keystroke happens
    // while the modifier is held.
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    if (modifier_key != 0)
        XTestFakeKeyEvent(d, modifier_key, False, CurrentTime);
    // XSync flushes the fake events and waits until the server has handled them before stroke
    // returns.
    XSync(d, False);
}

// Shared by the Clipboard and its serving thread. text and window are set before the thread
// starts, and the destructor joins the thread before it closes display or frees this.
struct Clipboard::State {
    ::Display* display = nullptr;
    ::Window window = 0;
    std::string text;
    int wake[2] = {-1, -1};  // written to when the clipboard goes
    std::thread thread;

    // Answers one request for the selection: its targets, or the text.
    void answer(const XSelectionRequestEvent& request) const {
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // A requestor that names no property gets the data in the property named by its target.
        reply.property = request.property != None ? request.property : request.target;
        if (request.target == targets) {
            // Format 32 property data is passed to Xlib as an array of long, the same type Atom
            // is, so the three atoms are sent as they are.
            const Atom offered[] = {targets, utf8, XA_STRING};
            XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(offered), 3);
        } else if (request.target == utf8 || request.target == XA_STRING) {
            XChangeProperty(display, request.requestor, reply.property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
        } else {
            // Any other target is refused by replying with property None.
            reply.property = None;
        }
        XSendEvent(display, request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent*>(&reply));
        // Flushed now, since serve may next block in poll with the reply still sitting in Xlib's
        // buffer.
        XFlush(display);
    }

    void serve() const {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            // Events Xlib has already read into its queue do not make the socket readable, so they
            // are drained before each poll.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionRequest)
                    answer(event.xselectionrequest);
            }
            // EINTR just loops again. Any other poll error, or a byte on the wake pipe, ends the
            // thread.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if ((fds[1].revents & POLLIN) != 0)
                return;
        }
    }
};

Clipboard::Clipboard(const std::string& display, std::string text) : state_(new State) {
    state_->text = std::move(text);
    state_->display = XOpenDisplay(display.c_str());
    // state_ is a raw pointer and a throwing constructor gets no destructor call, so every failure
    // path here frees what it opened.
    if (state_->display == nullptr || ::pipe(state_->wake) != 0) {
        if (state_->display != nullptr)
            XCloseDisplay(state_->display);
        delete state_;
        throw std::runtime_error("cannot open X display " + display + " for the clipboard");
    }
    ::Display* d = state_->display;
    state_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, state_->window, CurrentTime);
    XSync(d, False);
    // Ownership is checked after XSync, once the server has handled the request.
    if (XGetSelectionOwner(d, clipboard) != state_->window) {
        XCloseDisplay(d);
        ::close(state_->wake[0]);
        ::close(state_->wake[1]);
        delete state_;
        throw std::runtime_error("the clipboard of " + display + " could not be owned");
    }
    // The thread starts only after every failure path, and it gets the pointer, which outlives it
    // because the destructor joins first.
    state_->thread = std::thread([state = state_] { state->serve(); });
}

Clipboard::~Clipboard() {
    const char stop = 1;
    // One byte wakes serve's poll. The result is ignored.
    [[maybe_unused]] const ssize_t written = ::write(state_->wake[1], &stop, 1);
    state_->thread.join();
    XCloseDisplay(state_->display);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    delete state_;
}

}  // namespace veltaro::e2e
