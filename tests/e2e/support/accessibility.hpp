#pragma once
// What a screen reader gets from the wizard: the accessibility bus of a
// test's own session, and a reader in the test's process that walks the
// page's accessibility tree through AT-SPI and keeps the events the program
// sends, as an assistive technology does.
//
// The bus is started as a desktop starts it: at-spi-bus-launcher on the
// test's private session bus and X server (it names the bus there, so the
// program finds it as it would on a desktop), which starts the bus's own
// dbus-daemon; the bus starts at-spi2-registryd on demand.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/webdriver.hpp"

namespace veltaro::e2e {

class SessionBus;

class AccessibilityBus {
  public:
    // The launcher with the session bus `bus` and the X display `display`;
    // its runtime files go to `runtime` (the session's XDG_RUNTIME_DIR).
    AccessibilityBus(SessionBus& bus, const std::string& display,
                     const std::filesystem::path& runtime);
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // The accessibility bus's address, as the launcher gives it out.
    const std::string& address() const { return address_; }

  private:
    Child launcher_;
    std::string address_;
};

// A reader on the accessibility bus at `address`, speaking the protocol
// itself (nothing is cached, so every read is what the program holds now).
// It takes events in on a thread of its own as they come, and reads what an
// event is about at once, while it is still there.
//
// An accessible is read as {role (AT-SPI's role name: "push button",
// "entry", ...), name, description, id (the element's id attribute, "" for
// none), states (the state names that are set), attributes (the object
// attributes), text (the text interface's whole text, when it has one),
// value (the value interface's current value, when it has one),
// labelledBy, describedBy (the ids of the relations' targets)}.
class ScreenReader {
  public:
    explicit ScreenReader(const std::string& address);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // The accessible of the element with the id `id` in the wizard's page,
    // or null while the page has none (a hidden element has none).
    Json element(const std::string& id);
    // The same with its descendants, each with "children".
    Json tree(const std::string& id);
    // The accessible in the page that has the focused state, or null.
    Json focused();

    // The roles and names of the desktop's accessibles, `levels` deep (for
    // a failure's message).
    Json desktop(int levels);

    // Every event taken in so far, oldest first: {type, detail1, detail2,
    // source, child, text}. The source is the accessible the event is about:
    // for a focus event read whole with "step" (the id of the step section
    // it lies in, or ""), else only its {id, live} (the live region it lies
    // in: "polite", "assertive", or ""). The child, for an element added to
    // a live region, is that element read as {role, name, id, live, text};
    // text is an event's own text (text-changed, announcement).
    std::vector<Json> events();
    // Forgets the events taken in so far.
    void clear_events();
    // Waits until an event taken in satisfies `match` (answering it), or
    // `timeout` passes (answering null).
    Json wait_for_event(const std::function<bool(const Json&)>& match,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    struct State;
    State* state_;
};

}  // namespace veltaro::e2e
