#pragma once
// Working the wizard's page as a test: what an element shows, clicks and
// typing through the driver, pasting, waiting for the page, the snackbar's
// timers, enrollment tokens, and screenshots of the real window in the light
// and the dark colour scheme.

#include <chrono>
#include <string>
#include <vector>

#include "support/wizard.hpp"

namespace veltaro::e2e {

// What the page shows of `selector`'s element: {text (blanks collapsed),
// hidden, displayed (laid out on screen), disabled, value, checked}; null
// when there is no such element.
Json look(Wizard& wizard, const std::string& selector);
// The collapsed text of the element.
std::string text_of(Wizard& wizard, const std::string& selector);
bool displayed(Wizard& wizard, const std::string& selector);

// Each displayed step section's name ("welcome" ...), in document order.
std::vector<std::string> shown_steps(Wizard& wizard);

// A click through the driver, as a user's.
void click(Wizard& wizard, const std::string& selector);
// Key presses through the driver into the element.
void type(Wizard& wizard, const std::string& selector, const std::string& keys);
// Erases the element's text with Backspace and types `keys` instead.
void type_over(Wizard& wizard, const std::string& selector, const std::string& keys);
// Sets a text field's whole text and sends its input event, as a paste does.
void paste(Wizard& wizard, const std::string& selector, const std::string& text);

// Polls the JavaScript expression `condition` in the page until it is true.
bool wait_for(Wizard& wizard, const std::string& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// From now on the snackbar's timers are recorded: each hide timer the page
// sets is kept with its delay and the snackbar's text at that moment (null
// when it is hidden), so a test can read how long a message stays.
void record_timers(Wizard& wizard);
// The delay of the latest timer set while the snackbar showed `text`, or -1.
long snackbar_delay(Wizard& wizard, const std::string& text);

// The checklist rows, each [class, text].
Json checklist(Wizard& wizard);

// An enrollment token (three base64url parts) whose payload is `claims`.
std::string jwt(const Json& claims);
// Seconds since the Unix epoch, now.
long long unix_now();

// Takes the real window's picture in the light, then the dark colour
// scheme ("page-{name}-light.png", "page-{name}-dark.png" in the artifacts
// folder) and returns to light, after scrolling the element `in_view`
// (when given) into view. The wizard must run with a portal.
void screenshots(Wizard& wizard, const std::string& name, const std::string& in_view = "");

}  // namespace veltaro::e2e
