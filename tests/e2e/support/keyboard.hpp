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
    // Types `text` (printable ASCII) one key after the other, with Shift
    // where the character needs it.
    void type(const std::string& text);

  private:
    void stroke(unsigned long keysym, bool shift);

    void* display_ = nullptr;
};

}  // namespace veltaro::e2e
