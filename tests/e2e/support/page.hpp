#pragma once
// Working the wizard's page as a test: what an element shows, clicks and
// typing through the driver, pasting, waiting for the page and fences, the
// snackbar's timers and what it covers, the checklist, enrollment tokens,
// and what the real window shows: its colours and screenshots in the light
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
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when the page answers a round trip: a script that comes back once
// the page has drawn its next frame, so whatever it had to lay out is laid
// out. False when the driver gave up waiting for it (after its read
// timeout, 60 s: a bound only a frozen page reaches, however loaded the
// machine).
bool answers(Wizard& wizard);

// The page's clock now (performance.now(), in milliseconds).
double page_clock(Wizard& wizard);
// A fence: a macrotask in the page, then a call through the page's queue
// and back. Once it returns, every call the page made before it has reached
// the program (and its record), and the page has handled every answer,
// message and event the program sent before its answer.
void fence(Wizard& wizard);
// The same, started by a page timer once the page's clock has reached
// `instant`, so that also every timer the page set to run before then has run.
void fence_at(Wizard& wizard, double instant);

// Where the element lies against what the window shows of the page: {inView
// (the whole element is inside the window and the page's visible part, which
// ends above the snackbar's lane), rect, view}.
Json placement(Wizard& wizard, const std::string& selector);

// From now on, whenever the snackbar shows (and while it shows, whenever
// the page changes or scrolls) every displayed title (h1-h3, summary) and
// control (button, field, role card) whose visible part it covers is
// recorded.
void watch_snackbar_cover(Wizard& wizard);
// What was recorded: {looks (how many times it was looked at while the
// snackbar showed), covered: [{snackbar, element}]}.
Json snackbar_cover(Wizard& wizard);

// From now on the snackbar's timers are recorded: each hide timer the page
// sets is kept with its delay and the snackbar's text at that moment (null
// when it is hidden), so a test can read how long a message stays.
void record_timers(Wizard& wizard);
// The delay of the latest timer set while the snackbar showed `text`, or -1.
long snackbar_delay(Wizard& wizard, const std::string& text);
// When (on the page's clock) that timer was set, or -1.
double snackbar_timer_set_at(Wizard& wizard, const std::string& text);

// A script's opening that defines `shownText(element)`: the element's text
// as the page shows it, without what only screen readers read.
extern const char* const kShownText;

// The checklist rows, each [class, the text the row shows].
Json checklist(Wizard& wizard);
// The checklist rows, each [class, text, the mark the row shows].
Json checklist_marks(Wizard& wizard);

// A scripted command's answer that resolves to `value`.
Json resolve(Json value);
// An install event as the install command streams it, {type, data}
// (without data when `data` is null).
Json event(const char* type, Json data = nullptr);
// The token check's answer for a tunnel-enrollment token from
// https://srv.example that passes.
extern const Json kValidToken;

// An enrollment token (three base64url parts) whose payload is `claims`.
std::string jwt(const Json& claims);
// Seconds since the Unix epoch, now.
long long unix_now();

// Waits until the real window shows the page as it is now, its transitions
// and animations run to their end: a pixel of the page's background colour
// but for one bit is put on the page's left margin and the window's picture
// is read until it shows it, then until it no longer does.
void wait_painted(Wizard& wizard);

struct Colour {
    double red = 0;
    double green = 0;
    double blue = 0;
};
// The mean colour the real window shows over the element's box.
Colour shown_colour(Wizard& wizard, const std::string& selector);

// Takes the real window's picture in the light, then the dark colour
// scheme ("page-{name}-light.png", "page-{name}-dark.png" in the artifacts
// folder) and returns to light, after scrolling the element `in_view`
// (when given) into view. The wizard must run with a portal.
void screenshots(Wizard& wizard, const std::string& name, const std::string& in_view = "");

}  // namespace veltaro::e2e
