#pragma once
// Key presses on a test's X server through its XTEST extension: the server
// sends them to the window that has the input focus, as it sends a real
// keyboard's, so they reach the program through X, GTK and the web view's
// own key handling.

#include <string>

namespace veltaro::e2e {

class Keyboard {
  public:
    // On the X server `display` (":N").
    explicit Keyboard(const std::string& display);
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    Keyboard(Keyboard&& other) noexcept;
    Keyboard& operator=(Keyboard&&) = delete;

    // Gives the top-level `window` the input focus, as a window manager
    // does when the user picks a window (the test's X server has none).
    void focus(unsigned long window);
    // Presses and releases the key of the keysym named `key` ("Tab",
    // "Return", "space", "BackSpace"), with Shift held down when `shift`.
    void press(const std::string& key, bool shift = false);
    // Presses and releases the key of `key` with Control held down
    // ("v": a paste).
    void press_control(const std::string& key);
    // Types `text` (printable ASCII) one key after the other, with Shift
    // where the character needs it.
    void type(const std::string& text);

  private:
    // The key of `keysym`, with the key of `modifier` (a keysym, 0 for
    // none) held down.
    void stroke(unsigned long keysym, unsigned long modifier);

    void* display_ = nullptr;
};

// The X server's clipboard holding a text, as a program that copied it
// holds it: a connection of its own owns the CLIPBOARD selection and hands
// the text over (UTF8_STRING or STRING) to whoever asks, on a thread of its
// own, until it goes.
class Clipboard {
  public:
    // On the X server `display`, holding `text`.
    Clipboard(const std::string& display, std::string text);
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

  private:
    struct State;
    State* state_;
};

}  // namespace veltaro::e2e
