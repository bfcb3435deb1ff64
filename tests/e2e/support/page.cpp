#include "support/page.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "veltaro/setup_core/base64url.hpp"

namespace veltaro::e2e {

namespace {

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

constexpr const char* kTitle = "Veltaro Setup";

}  // namespace

Json look(Wizard& wizard, const std::string& selector) {
    return wizard.page().execute(kLook, Json::array({selector}));
}

std::string text_of(Wizard& wizard, const std::string& selector) {
    Json seen = look(wizard, selector);
    if (!seen.is_object())
        throw std::runtime_error("no element " + selector);
    return seen["text"].get<std::string>();
}

bool displayed(Wizard& wizard, const std::string& selector) {
    Json seen = look(wizard, selector);
    return seen.is_object() && seen["displayed"].get<bool>();
}

std::vector<std::string> shown_steps(Wizard& wizard) {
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
    std::string backspaces;
    for (std::size_t i = 0; i < length; ++i)
        backspaces += "\xee\x80\x83";
    type(wizard, selector, backspaces + keys);
}

void paste(Wizard& wizard, const std::string& selector, const std::string& text) {
    wizard.page().execute(R"js(
        const field = document.querySelector(arguments[0]);
        field.focus();
        field.value = arguments[1];
        field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));)js",
                          Json::array({selector, text}));
}

bool wait_for(Wizard& wizard, const std::string& condition, std::chrono::milliseconds timeout) {
    const std::string script = "return Boolean(" + condition + ");";
    return eventually([&] { return wizard.page().execute(script).get<bool>(); }, timeout);
}

void record_timers(Wizard& wizard) {
    wizard.page().execute(R"js(
        if (window.timersSeen) return;
        window.timersSeen = [];
        const original = window.setTimeout.bind(window);
        window.setTimeout = (handler, ms, ...rest) => {
          // Only the page's own snackbar timers (the driver sets timers too).
          if (String(new Error().stack).includes("showSnackbar")) {
            const bar = document.getElementById("snackbar");
            window.timersSeen.push({ ms, snackbar: bar.hidden ? null : bar.textContent });
          }
          return original(handler, ms, ...rest);
        };)js");
}

long snackbar_delay(Wizard& wizard, const std::string& text) {
    Json seen = wizard.page().execute(R"js(
        const found = (window.timersSeen || []).filter((t) => t.snackbar === arguments[0]);
        return found.length === 0 ? -1 : found[found.length - 1].ms;)js",
                                      Json::array({text}));
    return seen.get<long>();
}

Json checklist(Wizard& wizard) {
    return wizard.page().execute(R"js(
        return Array.from(document.querySelectorAll("#install-checklist > li"))
          .map((li) => [li.className, li.textContent]);)js");
}

std::string jwt(const Json& claims) {
    return base64url::encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
           base64url::encode(claims.dump()) + "." + base64url::encode("not checked");
}

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void screenshots(Wizard& wizard, const std::string& name, const std::string& in_view) {
    auto window = wizard.display().window(kTitle);
    if (!window)
        throw std::runtime_error("no window to take a picture of");
    if (!in_view.empty()) {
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
        if (!wait_for(wizard, std::string("getComputedStyle(document.body).backgroundColor === '") +
                                  scheme.background + "'"))
            throw std::runtime_error(std::string("the page did not turn ") + scheme.suffix);
        // Let the page paint (transitions included) and the window show it.
        wizard.page().execute_async(R"js(
            const done = arguments[0];
            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)js");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wizard.display().screenshot(
            artifacts_dir() / ("page-" + name + "-" + scheme.suffix + ".png"), &*window);
    }
    wizard.set_color_scheme(2);
    wait_for(wizard, "getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)'");
}

}  // namespace veltaro::e2e
