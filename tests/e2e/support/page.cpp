/*
 * Lets a test read and drive the wizard's web page: each helper runs a short script through the
 * page driver's execute or execute_async and turns its JSON result into C++ values.
 * watch_snackbar_cover and record_timers install recorders in the page that snackbar_cover,
 * snackbar_delay and snackbar_timer_set_at read back later, so the installing call must come
 * first. wait_painted ties the page to the window's pixels, and shown_colour and screenshots call
 * it before reading them. The remaining helpers build JSON values and tokens for tests.
 */
#include "support/page.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "veltaro/setup_core/base64url.hpp"

namespace veltaro::e2e {

namespace {

// Yields null when nothing matches. displayed is false when the element has no layout boxes
// (display none on it or an ancestor), and value and checked are null on elements without those
// properties.
constexpr const char* kLook = R"js(
    const element = document.querySelector(arguments[0]);
    if (element === null) return null;
    return {
      text: element.textContent.replace(/\s+/g, " ").trim(),
      hidden: element.hidden,
      displayed: element.getClientRects().length > 0,
      disabled: element.disabled === true,
      value: element.value === undefined ? null : element.value,
      checked: element.checked === undefined ? null : element.checked,
    };)js";

// The window title wizard_window looks the window up by.
constexpr const char* kTitle = "Veltaro Setup";

}  // namespace

Json look(Wizard& wizard, const std::string& selector) {
    return wizard.page().execute(kLook, Json::array({selector}));
}

std::string text_of(Wizard& wizard, const std::string& selector) {
    Json seen = look(wizard, selector);
    // look gives null for a missing element, which is not an object, so that throws here and reads
    // as false in displayed.
    if (!seen.is_object())
        throw std::runtime_error("no element " + selector);
    return seen["text"].get<std::string>();
}

bool displayed(Wizard& wizard, const std::string& selector) {
    Json seen = look(wizard, selector);
    return seen.is_object() && seen["displayed"].get<bool>();
}

std::vector<std::string> shown_steps(Wizard& wizard) {
    // Each shown step's id loses its first five characters: an id like "step-xyz" gives "xyz".
    return wizard.page()
        .execute(R"js(
            return Array.from(document.querySelectorAll("section.step"))
              .filter((s) => s.getClientRects().length > 0).map((s) => s.id.slice(5));)js")
        .get<std::vector<std::string>>();
}

void click(Wizard& wizard, const std::string& selector) {
    wizard.page().click(wizard.page().find(selector));
}

void type(Wizard& wizard, const std::string& selector, const std::string& keys) {
    wizard.page().send_keys(wizard.page().find(selector), keys);
}

void type_over(Wizard& wizard, const std::string& selector, const std::string& keys) {
    // The caret goes to the end; one Backspace (the driver's U+E003) per
    // character there, then the new text.
    auto length = wizard.page()
                      .execute("return document.querySelector(arguments[0]).value.length;",
                               Json::array({selector}))
                      .get<std::size_t>();
    // For a value "abc", the three Backspaces clear it before keys are typed.
    std::string backspaces;
    for (std::size_t i = 0; i < length; ++i)
        backspaces += "\xee\x80\x83";
    type(wizard, selector, backspaces + keys);
}

void paste(Wizard& wizard, const std::string& selector, const std::string& text) {
    // The value is set directly and an input event marked as a paste is fired, so page listeners
    // see a paste while no key or clipboard is involved.
    wizard.page().execute(R"js(
        const field = document.querySelector(arguments[0]);
        field.focus();
        field.value = arguments[1];
        field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));)js",
                          Json::array({selector, text}));
}

bool wait_for(Wizard& wizard, const std::string& condition, std::chrono::milliseconds timeout) {
    // condition is a JavaScript expression, polled until it is truthy or timeout passes.
    const std::string script = "return Boolean(" + condition + ");";
    return eventually([&] { return wizard.page().execute(script).get<bool>(); }, timeout);
}

bool answers(Wizard& wizard) {
    try {
        // Answers after the next animation frame and one more task, so true means the page's event
        // loop is still turning. Any driver error counts as false.
        return wizard.page().execute_async(R"js(
            const done = arguments[0];
            requestAnimationFrame(() => setTimeout(() => done(true), 0));)js") == true;
    } catch (const std::exception&) {
        return false;
    }
}

double page_clock(Wizard& wizard) {
    // In milliseconds, on the same clock fence_at's instant is measured on.
    return wizard.page().execute("return performance.now();").get<double>();
}

void fence(Wizard& wizard) {
    fence_at(wizard, 0);
}

void fence_at(Wizard& wizard, double instant) {
    // A shell command: answered through the same queue as the page's own
    // commands, and kept out of the record of calls.
    Json answer = wizard.page().execute_async(R"js(
        const [instant, done] = arguments;
        setTimeout(() => __VELTARO__.core.invoke("app.name").then(() => done(true),
                                                                  (e) => done(String(e))),
                   Math.max(0, instant - performance.now()));)js",
                                              Json::array({instant}));
    if (answer != true)
        throw std::runtime_error("the fence's call failed: " + answer.dump());
}

Json placement(Wizard& wizard, const std::string& selector) {
    // The view is the viewport clipped to the body's box. inView needs a nonzero height and the
    // whole box inside it.
    return wizard.page().execute(R"js(
        const element = document.querySelector(arguments[0]);
        if (element === null) return null;
        const r = element.getBoundingClientRect();
        const page = document.body.getBoundingClientRect();
        const view = { top: Math.max(0, page.top), bottom: Math.min(innerHeight, page.bottom),
                       left: 0, right: innerWidth };
        return {
          inView: r.height > 0 && r.top >= view.top && r.bottom <= view.bottom &&
                  r.left >= view.left && r.right <= view.right,
          rect: { top: r.top, bottom: r.bottom, left: r.left, right: r.right },
          view,
        };)js",
                                 Json::array({selector}));
}

void watch_snackbar_cover(Wizard& wizard) {
    // Installs once per page. Every DOM change, or any scroll (caught in the capture phase), while
    // the snackbar is displayed counts a look and records each listed element whose shown part
    // overlaps the snackbar's box, by id or by tag and its first 40 characters.
    wizard.page().execute(R"js(
        if (window.snackbarCover) return;
        const seen = window.snackbarCover = { looks: 0, covered: [] };
        const bar = document.getElementById("snackbar");
        const look = () => {
          if (bar.getClientRects().length === 0) return;
          seen.looks += 1;
          const b = bar.getBoundingClientRect();
          const page = document.body.getBoundingClientRect();
          const top = Math.max(0, page.top);
          const bottom = Math.min(innerHeight, page.bottom);
          const wanted = "h1, h2, h3, summary, button, input, textarea, label.radio, label.checkbox";
          for (const element of document.querySelectorAll(wanted)) {
            if (element.getClientRects().length === 0) continue;
            const r = element.getBoundingClientRect();
            // The part of it that the page shows.
            const shownTop = Math.max(r.top, top);
            const shownBottom = Math.min(r.bottom, bottom);
            if (shownBottom <= shownTop) continue;
            if (r.right > b.left && r.left < b.right && shownBottom > b.top && shownTop < b.bottom)
              seen.covered.push({ snackbar: bar.textContent,
                                  element: element.id ||
                                    `${element.tagName}: ${element.textContent.trim().slice(0, 40)}` });
          }
        };
        new MutationObserver(look).observe(document.body,
          { subtree: true, childList: true, attributes: true, characterData: true });
        window.addEventListener("scroll", look, true);)js");
}

Json snackbar_cover(Wizard& wizard) {
    // The record kept by watch_snackbar_cover, which must have run on this page.
    return wizard.page().execute("return window.snackbarCover;");
}

void record_timers(Wizard& wizard) {
    // Installs once. Every setTimeout call made with showSnackbar on the stack records its delay,
    // the page clock and the snackbar's text (null when hidden) before passing on to the real
    // setTimeout.
    wizard.page().execute(R"js(
        if (window.timersSeen) return;
        window.timersSeen = [];
        const original = window.setTimeout.bind(window);
        window.setTimeout = (handler, ms, ...rest) => {
          // Only the page's own snackbar timers (the driver sets timers too).
          if (String(new Error().stack).includes("showSnackbar")) {
            const bar = document.getElementById("snackbar");
            window.timersSeen.push({ ms, at: performance.now(),
                                     snackbar: bar.hidden ? null : bar.textContent });
          }
          return original(handler, ms, ...rest);
        };)js");
}

namespace {

// The latest snackbar timer set while it showed `text`, or null.
Json snackbar_timer(Wizard& wizard, const std::string& text) {
    // The last match wins, so a snackbar shown twice reports its latest timer.
    return wizard.page().execute(R"js(
        const found = (window.timersSeen || []).filter((t) => t.snackbar === arguments[0]);
        return found.length === 0 ? null : found[found.length - 1];)js",
                                 Json::array({text}));
}

}  // namespace

long snackbar_delay(Wizard& wizard, const std::string& text) {
    Json timer = snackbar_timer(wizard, text);
    // -1 when no timer was recorded while that text showed.
    return timer.is_null() ? -1 : timer["ms"].get<long>();
}

double snackbar_timer_set_at(Wizard& wizard, const std::string& text) {
    Json timer = snackbar_timer(wizard, text);
    return timer.is_null() ? -1 : timer["at"].get<double>();
}

// Text without .visually-hidden descendants. They are removed from a clone, so the page is left
// untouched.
const char* const kShownText = R"js(
    const shownText = (element) => {
      const copy = element.cloneNode(true);
      for (const hidden of copy.querySelectorAll(".visually-hidden")) hidden.remove();
      return copy.textContent;
    };)js";

Json checklist(Wizard& wizard) {
    return wizard.page().execute(std::string(kShownText) + R"js(
        return Array.from(document.querySelectorAll("#install-checklist > li"))
          .map((li) => [li.className, shownText(li)]);)js");
}

Json checklist_marks(Wizard& wizard) {
    // The icon's ::before content is returned with its CSS quotes stripped, so content "x" reads
    // as x.
    return wizard.page().execute(std::string(kShownText) + R"js(
        return Array.from(document.querySelectorAll("#install-checklist > li")).map((li) => [
          li.className, shownText(li),
          getComputedStyle(li.querySelector(".icon"), "::before").content.replace(/^"|"$/g, ""),
        ]);)js");
}

Json resolve(Json value) {
    return {{"resolve", std::move(value)}};
}

Json event(const char* type, Json data) {
    Json out = {{"type", type}};
    // A null data leaves the key out rather than setting it to null.
    if (!data.is_null())
        out["data"] = std::move(data);
    return out;
}

const Json kValidToken = {{"issuer", "https://srv.example"},
                          {"audience", "tunnels"},
                          {"subject", "s"},
                          {"jti", "j"},
                          {"expiresAtUnix", 4102444800},
                          {"appearsExpired", false},
                          {"tokenType", "tunnel_enrollment"},
                          {"audienceMatches", nullptr}};

// Three base64url parts joined by dots: header, claims and a fixed third part that is not computed
// from the other two.
std::string jwt(const Json& claims) {
    return base64url::encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
           base64url::encode(claims.dump()) + "." + base64url::encode("not checked");
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

WindowInfo wizard_window(Wizard& wizard) {
    // Throws unless a window titled kTitle exists.
    auto window = wizard.display().window(kTitle);
    if (!window)
        throw std::runtime_error("no window to take a picture of");
    return *window;
}

}  // namespace

void wait_painted(Wizard& wizard) {
    const WindowInfo window = wizard_window(wizard);
    // The mark sits on the window's left edge, halfway down: the page's
    // margin is there in every step, and no edge shading of a scrolled page.
    Json mark = wizard.page().execute_async(R"js(
        const done = arguments[0];
        Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))).then(() => {
          const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number);
          const mark = document.createElement("div");
          mark.id = "e2e-paint-mark";
          mark.style.cssText = "position: fixed; left: 0; top: 50%; width: 1px; height: 1px; " +
            `z-index: 2147483647; pointer-events: none; background: rgb(${r}, ${g}, ${b ^ 1});`;
          document.documentElement.append(mark);
          const at = mark.getBoundingClientRect();
          requestAnimationFrame(() => requestAnimationFrame(() =>
            done({ x: at.left, y: at.top, width: innerWidth, colour: (r << 16) | (g << 8) | (b ^ 1) })));
        });)js");
    // The page may be drawn larger than its CSS pixels (a desktop's larger
    // text makes the web view zoom): the mark is where the window shows it.
    const double zoom = static_cast<double>(window.width) / mark.at("width").get<double>();
    // A 1600-pixel window showing an 800-pixel-wide page gives zoom 2, so a mark at CSS y 300 is
    // read at window y 600.
    const int x = static_cast<int>(std::lround(mark.at("x").get<double>() * zoom));
    const int y = static_cast<int>(std::lround(mark.at("y").get<double>() * zoom));
    const auto colour = mark.at("colour").get<std::uint32_t>();
    auto marked = [&] { return wizard.display().pixel(window, x, y) == colour; };
    if (!eventually(marked, std::chrono::seconds(30)))
        throw std::runtime_error("the window never showed the page's latest frame");
    // Waiting for the mark to appear and then disappear means the window has shown a frame drawn
    // after the page's latest changes.
    wizard.page().execute(R"js(document.getElementById("e2e-paint-mark").remove();)js");
    if (!eventually([&] { return !marked(); }, std::chrono::seconds(30)))
        throw std::runtime_error("the window never showed the page's frame after its mark");
}

Colour shown_colour(Wizard& wizard, const std::string& selector) {
    // The box is rounded inward, so only pixels it covers fully count: left 10.4 and right 20.6
    // give columns 11 to 19.
    Json box = wizard.page().execute(R"js(
        const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [Math.ceil(r.left), Math.ceil(r.top), Math.floor(r.right), Math.floor(r.bottom)];)js",
                                     Json::array({selector}));
    const WindowInfo window = wizard_window(wizard);
    wait_painted(wizard);
    const Picture shot = wizard.display().picture(&window);
    const int left = std::max(0, box[0].get<int>());
    const int top = std::max(0, box[1].get<int>());
    const int right = std::min(shot.width, box[2].get<int>());
    const int bottom = std::min(shot.height, box[3].get<int>());
    if (right <= left || bottom <= top)
        throw std::runtime_error(selector + " is not inside the window: " + box.dump());
    Colour sum;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            const std::uint32_t pixel = shot.at(x, y);
            sum.red += (pixel >> 16) & 0xff;
            sum.green += (pixel >> 8) & 0xff;
            sum.blue += pixel & 0xff;
        }
    }
    // The average per channel over every pixel of the clamped box, each from 0 to 255.
    const double count = static_cast<double>((right - left) * (bottom - top));
    return Colour{sum.red / count, sum.green / count, sum.blue / count};
}

void screenshots(Wizard& wizard, const std::string& name, const std::string& in_view) {
    const WindowInfo window = wizard_window(wizard);
    if (!in_view.empty()) {
        // block "nearest" scrolls only as far as needed to bring the element into view.
        wizard.page().execute(
            R"js(document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" });)js",
            Json::array({in_view}));
    }
    struct Scheme {
        unsigned value;
        const char* suffix;
        const char* background;
    };
    const Scheme schemes[] = {{2, "light", "rgb(255, 255, 255)"}, {1, "dark", "rgb(15, 23, 42)"}};
    for (const auto& scheme : schemes) {
        wizard.set_color_scheme(scheme.value);
        // Each scheme's value must turn the body to its background colour before the window is
        // waited on and photographed.
        if (!wait_for(wizard, std::string("getComputedStyle(document.body).backgroundColor === '") +
                                  scheme.background + "'"))
            throw std::runtime_error(std::string("the page did not turn ") + scheme.suffix);
        wait_painted(wizard);
        wizard.display().screenshot(
            artifacts_dir() / ("page-" + name + "-" + scheme.suffix + ".png"), &window);
    }
    // Afterwards the page is put back on the light value. This final wait's result is not checked.
    wizard.set_color_scheme(2);
    wait_for(wizard, "getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)'");
}

}  // namespace veltaro::e2e
