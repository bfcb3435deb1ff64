// The wizard for keyboard and screen-reader users, through the real window:
// key presses sent by the X server (XTEST) and what an assistive technology
// reads over AT-SPI on the session's own accessibility bus. A whole install
// walked with keys alone, the focus never leaving the step that shows; Enter
// in a one-line field; the focus kept in the step when its control goes;
// the names, roles and states a screen reader reads; the status and alert
// lines it hears during an install, a failure and Done; the keyboard focus
// ring's contrast, read from the window's pixels in both schemes; and the
// error text at twice the desktop's text size.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/accessibility.hpp"
#include "support/keyboard.hpp"
#include "support/page.hpp"
#include "support/release.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kTitle = "Veltaro Setup";

// Keys on the wizard's X server, its window given the input focus.
Keyboard keyboard_for(Wizard& wizard) {
    const auto window = wizard.display().window(kTitle);
    if (!window)
        throw std::runtime_error("the wizard's window is not on its X server");
    Keyboard keys(wizard.display().name());
    keys.focus(window->id);
    return keys;
}

Json saved_at(const char* step, const char* server = "https://srv.example") {
    return {{"schemaVersion", 1},
            {"step", step},
            {"role", "tunnel-client"},
            {"serverUrl", server},
            {"deviceName", "Desk 1"}};
}

// Where the focus is, as the page holds it: {step (the id of the shown
// step section), inside (the focused element lies in it), id (the focused
// element's id, or its tag), visible (it matches :focus-visible)}.
Json focus_of(Wizard& wizard) {
    return wizard.page().execute(R"js(
        const shown = Array.from(document.querySelectorAll("section.step"))
          .filter((s) => s.getClientRects().length > 0);
        const active = document.activeElement;
        const step = shown.length === 1 ? shown[0] : null;
        return {
          step: step === null ? null : step.id,
          inside: step !== null && active !== null && active !== document.body && step.contains(active),
          id: active === null ? null : (active.id || active.tagName.toLowerCase()),
          visible: active !== null && active.matches(":focus-visible"),
        };)js");
}

bool focus_is(Wizard& wizard, const std::string& selector) {
    return wait_for(
        wizard, "document.activeElement === document.querySelector(" + Json(selector).dump() + ")",
        30s);
}

// Presses Tab (Shift+Tab when `back`) until the element of `selector` has
// the focus; each press is waited for until the focus has moved.
void tab_to(Wizard& wizard, Keyboard& keys, const std::string& selector, bool back = false) {
    const std::string target = "document.querySelector(" + Json(selector).dump() + ")";
    for (int presses = 0; presses < 16; ++presses) {
        if (wizard.page().execute("return document.activeElement === " + target + ";") == true)
            return;
        wizard.page().execute("window.e2eFocusBefore = document.activeElement;");
        keys.press("Tab", back);
        ASSERT_TRUE(wait_for(wizard, "document.activeElement !== window.e2eFocusBefore", 30s))
            << "Tab did not move the focus from " << focus_of(wizard).dump();
    }
    FAIL() << "Tab never reached " << selector << "; the focus is " << focus_of(wizard).dump();
}

// Types `text` into the focused field and waits until the field holds
// `expected`.
void type_keys(Wizard& wizard, Keyboard& keys, const std::string& text,
               const std::string& expected) {
    keys.type(text);
    ASSERT_TRUE(wait_for(wizard, "document.activeElement.value === " + Json(expected).dump(), 60s))
        << "the field holds "
        << wizard.page().execute("return document.activeElement.value;").dump();
}

// The focus event of the step section `step` (its heading or a control in
// it taking the focus), waited for.
::testing::AssertionResult focus_event_in(ScreenReader& reader, const std::string& step) {
    const Json found = reader.wait_for_event([&](const Json& e) {
        return e["type"] == "object:state-changed:focused" && e["detail1"] == 1 &&
               e["source"].value("step", "") == "step-" + step;
    });
    if (!found.is_null())
        return ::testing::AssertionSuccess();
    Json focus_events = Json::array();
    for (const auto& e : reader.events()) {
        if (e["type"] == "object:state-changed:focused")
            focus_events.push_back(e);
    }
    return ::testing::AssertionFailure()
           << "no focus event in step-" << step << "; focus events: " << focus_events.dump();
}

// The lines of what was told at once: an element added to a live region.
std::vector<std::string> lines_of(const Json& child) {
    std::vector<std::string> out;
    std::string text = child.value("text", "");
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Everything told on a line ("wizard-status", the polite status line, or
// "wizard-alert") so far, message by message, in order.
std::vector<std::string> told_so_far(ScreenReader& reader, const char* line = "wizard-status") {
    std::vector<std::string> out;
    for (const auto& e : reader.events()) {
        if (e["type"] == "object:children-changed:add" && e["source"]["id"] == line &&
            e["source"]["live"] != "" && e.contains("child")) {
            for (auto& text : lines_of(e["child"]))
                out.push_back(std::move(text));
        }
    }
    return out;
}

// The message `text` told on `line`, waited for.
::testing::AssertionResult told(ScreenReader& reader, const std::string& text,
                                const char* line = "wizard-status") {
    std::vector<std::string> heard;
    const bool found = eventually(
        [&] {
            heard = told_so_far(reader, line);
            return std::find(heard.begin(), heard.end(), text) != heard.end();
        },
        60s);
    if (found)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << text << "\" was not told on " << line << "; it told " << Json(heard).dump();
}

// The focus as the screen reader has it: in step `step`, on `id`.
void expect_reader_focus(ScreenReader& reader, const std::string& step, const std::string& id) {
    Json focused;
    const bool there = eventually(
        [&] {
            focused = reader.focused();
            return focused.is_object() && focused["id"] == id;
        },
        30s);
    EXPECT_TRUE(there) << "the reader's focus: " << focused.dump();
    if (there) {
        EXPECT_EQ(focused["step"], "step-" + step);
    }
}

// The page has gone on to `step`: the step's section (the done step's
// Finish) has the focus, shown, for the page and for the screen reader,
// which heard it move there.
void expect_step_entered(Wizard& wizard, ScreenReader& reader, const std::string& step) {
    const std::string target = step == "done" ? "done-finish" : "step-" + step;
    ASSERT_TRUE(focus_is(wizard, "#" + target)) << focus_of(wizard).dump();
    const Json focus = focus_of(wizard);
    EXPECT_EQ(focus["step"], "step-" + step);
    EXPECT_TRUE(focus["inside"]) << focus.dump();
    EXPECT_TRUE(focus["visible"]) << "a keyboard user sees where the focus went: " << focus.dump();
    EXPECT_TRUE(focus_event_in(reader, step));
    expect_reader_focus(reader, step, target);
}

// A release archive of the client that the stand-in serves.
std::string release() {
    return client_release(300'000, 11);
}

TEST(Keyboard, AnInstallFromWelcomeToDoneTakesKeysAloneAndTheFocusStaysInTheShownStep) {
    testing::ServiceStandIn service;
    const std::string archive = release();
    const testing::PublishedArtifact artifact = testing::PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    // The download stops halfway until the test has looked at the install
    // step.
    auto halfway = std::make_shared<testing::Gate>();
    testing::Reply held;
    held.headers = {{"Content-Type", "application/octet-stream"}};
    held.pieces = {testing::Piece{archive.substr(0, archive.size() / 2)},
                   testing::Piece{archive.substr(archive.size() / 2), 0ms, halfway}};
    service.set_download_reply(artifact.uri, held);
    const std::string token = jwt({{"iss", "https://veltaro.example"},
                                   {"sub", "enroll"},
                                   {"token_type", "tunnel_enrollment"},
                                   {"exp", unix_now() + 3 * 3600}});
    service.accept_token(token);
    Wizard wizard({.color_scheme = 2u,
                   .env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}},
                   .keep_exit_status = true,
                   .accessibility = true});
    wizard.wait_booted();
    ScreenReader reader(wizard.accessibility_bus().address());
    Keyboard keys = keyboard_for(wizard);

    // Welcome: Tab reaches the role (this platform shows the tunnel client
    // only), Space picks it, Tab reaches Continue, Enter presses it.
    tab_to(wizard, keys, "input[value='tunnel-client']");
    EXPECT_TRUE(focus_of(wizard)["inside"]) << focus_of(wizard).dump();
    keys.press("space");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('welcome-continue').disabled"));
    tab_to(wizard, keys, "#welcome-continue");
    Json focus = focus_of(wizard);
    EXPECT_TRUE(focus["inside"]) << focus.dump();
    EXPECT_TRUE(focus["visible"]) << focus.dump();
    screenshots(wizard, "keys-welcome");
    reader.clear_events();
    keys.press("Return");

    // Server: the focus is on the step's section.
    ASSERT_NO_FATAL_FAILURE(expect_step_entered(wizard, reader, "server"));
    screenshots(wizard, "keys-server-heading");
    tab_to(wizard, keys, "#server-url");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, service.origin(), service.origin()));
    tab_to(wizard, keys, "#device-name");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, "Desk 7", "Desk 7"));
    tab_to(wizard, keys, "#server-url", true);
    EXPECT_TRUE(focus_of(wizard)["inside"]);
    screenshots(wizard, "keys-server-field");
    reader.clear_events();
    // Enter in the server field presses Continue.
    keys.press("Return");

    // Token: typed key by key; Enter in the field starts the install.
    ASSERT_NO_FATAL_FAILURE(expect_step_entered(wizard, reader, "token"));
    tab_to(wizard, keys, "#token-input");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, token, token));
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    screenshots(wizard, "keys-token-field");
    reader.clear_events();
    keys.press("Return");

    // Install: the section has the focus; the checklist's rows are told as
    // they start and end.
    ASSERT_NO_FATAL_FAILURE(expect_step_entered(wizard, reader, "install"));
    EXPECT_TRUE(told(reader, "Install started, done"));
    EXPECT_TRUE(told(reader, "Downloading, in progress"));
    tab_to(wizard, keys, "#install-cancel");
    EXPECT_TRUE(focus_of(wizard)["inside"]);
    screenshots(wizard, "keys-install-cancel");
    halfway->open();
    EXPECT_TRUE(told(reader, "Download verified (SHA256), done"));
    EXPECT_TRUE(told(reader, "Enrolling with Veltaro, in progress"));

    // Done: Finish has the focus, described by the outcome.
    ASSERT_NO_FATAL_FAILURE(expect_step_entered(wizard, reader, "done"));
    EXPECT_EQ(reader.focused()["description"],
              "The tunnel client is installed, enrolled, and on PATH.");
    const std::vector<std::string> heard = told_so_far(reader);
    EXPECT_NE(std::find(heard.begin(), heard.end(), "Enrolling with Veltaro, done"), heard.end())
        << Json(heard).dump();
    focus = focus_of(wizard);
    EXPECT_TRUE(focus["inside"]) << focus.dump();
    EXPECT_TRUE(focus["visible"]) << focus.dump();
    screenshots(wizard, "keys-done-finish", "#done-finish");
    keys.press("Return");
    ASSERT_TRUE(eventually([&] { return wizard.program_exit_status().has_value(); }, 60s))
        << "Enter on Finish left the wizard running";
    EXPECT_EQ(wizard.program_exit_status(), 0);
}

TEST(Keyboard, EnterInAOneLineFieldPressesThePrimaryButtonOnlyWhileItIsEnabled) {
    Json script = {{"cmd_load_state", resolve(saved_at("server"))},
                   {"cmd_validate_token", {{{"reject", "not a JWT"}}, resolve(kValidToken)}},
                   {"cmd_install_progress_replay", resolve(Json::array())},
                   {"cmd_install", {{"awaitFile", "/nonexistent/never"}}}};
    Wizard wizard({.commands = with_page_answers(script.dump()), .color_scheme = 2u});
    wizard.wait_booted();
    Keyboard keys = keyboard_for(wizard);

    // A server URL without a scheme holds Continue back: Enter does nothing
    // and the field says why.
    tab_to(wizard, keys, "#server-url");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, "srv.example", "srv.example"));
    EXPECT_TRUE(look(wizard, "#server-continue")["disabled"].get<bool>());
    EXPECT_EQ(text_of(wizard, "#server-url-problem"),
              "Start the server URL with https:// or http://.");
    EXPECT_TRUE(displayed(wizard, "#server-url-problem"));
    keys.press("Return");
    fence(wizard);
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"server"});
    EXPECT_EQ(focus_of(wizard)["id"], "server-url");
    screenshots(wizard, "server-url-without-scheme");

    // Mended, Enter in the device field presses Continue.
    keys.press("Home");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, "https://", "https://srv.example"));
    EXPECT_FALSE(displayed(wizard, "#server-url-problem"));
    tab_to(wizard, keys, "#device-name");
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#step-token"));

    // A token the check refuses: Enter neither installs nor breaks the
    // token into lines.
    tab_to(wizard, keys, "#token-input");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, "abc", "abc"));
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-warn-parse').hidden"));
    keys.press("Return");
    fence(wizard);
    EXPECT_EQ(look(wizard, "#token-input")["value"], "abc");
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"token"});
    for (const auto& call : wizard.calls())
        EXPECT_NE(call["command"], "cmd_install");

    // Accepted: Enter in the token field presses "Install →".
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, ".de.f", "abc.de.f"));
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#step-install"));
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : wizard.calls()) {
            if (call["command"] == "cmd_install")
                return call["args"]["token"] == "abc.de.f";
        }
        return false;
    }));
}

TEST(Keyboard, TheFocusStaysInTheStepWhenTheControlThatHasItGoes) {
    testing::TempDir gates;
    const auto failed = gates / "failed";
    const auto spawned = gates / "spawned";
    Json script = {
        {"cmd_load_state", resolve(saved_at("token"))},
        {"cmd_validate_token", resolve(kValidToken)},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_cancel_in_progress", resolve(nullptr)},
        {"cmd_install",
         {{{"events", {event("Started"), event("PreflightStarted")}},
           {"awaitFile", failed.string()},
           {"reject", "download installer: download cancelled"}},
          {{"events", {event("Started"), event("MsiSpawned", {{"pid", 4242}})}},
           {"awaitFile", spawned.string()},
           {"reject", "attach msiexec: operation not supported on this platform"}}}},
    };
    Wizard wizard({.commands = with_page_answers(script.dump()), .color_scheme = 2u});
    wizard.wait_booted();
    Keyboard keys = keyboard_for(wizard);
    tab_to(wizard, keys, "#token-input");
    ASSERT_NO_FATAL_FAILURE(type_keys(wizard, keys, "a.b.c", "a.b.c"));
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#step-install"));

    // Cancel, pressed with the keyboard, goes when the run fails: the focus
    // goes to Retry.
    tab_to(wizard, keys, "#install-cancel");
    keys.press("Return");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('snackbar').hidden"));
    std::ofstream(failed) << "go";
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden"));
    ASSERT_TRUE(focus_is(wizard, "#install-retry")) << focus_of(wizard).dump();
    EXPECT_TRUE(focus_of(wizard)["visible"]);
    screenshots(wizard, "keys-install-failed", "#install-retry");

    // Retry goes when the new run starts: the focus goes to Cancel, which
    // reads "Force-kill installer" once the package installer runs.
    keys.press("Return");
    ASSERT_TRUE(wait_for(wizard,
                         "document.getElementById('install-cancel').textContent === "
                         "'Force-kill installer'"));
    ASSERT_TRUE(focus_is(wizard, "#install-cancel")) << focus_of(wizard).dump();

    // It opens the confirmation, whose Back takes the focus; Back closes it
    // and the focus goes back to the button that opened it.
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#force-kill-back")) << focus_of(wizard).dump();
    EXPECT_TRUE(displayed(wizard, "#force-kill-confirm"));
    screenshots(wizard, "keys-force-kill-confirm", "#force-kill-confirm");
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#install-cancel")) << focus_of(wizard).dump();
    EXPECT_FALSE(displayed(wizard, "#force-kill-confirm"));

    // "← Back to start" moves to the welcome step's section.
    std::ofstream(spawned) << "go";
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden"));
    ASSERT_TRUE(focus_is(wizard, "#install-retry")) << focus_of(wizard).dump();
    tab_to(wizard, keys, "#install-back-to-welcome");
    keys.press("Return");
    ASSERT_TRUE(focus_is(wizard, "#step-welcome")) << focus_of(wizard).dump();
    EXPECT_EQ(focus_of(wizard)["step"], "step-welcome");
}

// One accessible of the page as a screen reader reads it, by element id.
Json accessible(ScreenReader& reader, const std::string& id) {
    Json found;
    eventually(
        [&] {
            found = reader.element(id);
            return found.is_object();
        },
        30s);
    return found;
}

bool has_state(const Json& node, const char* state) {
    const Json& states = node["states"];
    return std::find(states.begin(), states.end(), state) != states.end();
}

struct Named {
    const char* id;
    const char* role;
    const char* name;
    const char* description;
};

void expect_named(ScreenReader& reader, const std::vector<Named>& table) {
    for (const auto& row : table) {
        Json node = accessible(reader, row.id);
        ASSERT_TRUE(node.is_object()) << "no accessible for #" << row.id;
        EXPECT_EQ(node["role"], row.role) << row.id;
        EXPECT_EQ(node["name"], row.name) << row.id;
        EXPECT_EQ(node["description"], row.description) << row.id;
    }
}

// The rows of the checklist as a screen reader reads them: the list's
// items, each [role, text].
Json checklist_read(ScreenReader& reader) {
    Json list = reader.tree("install-checklist");
    Json out = Json::array();
    if (!list.is_object())
        return out;
    for (const auto& item : list["children"]) {
        std::string text = item.value("text", "");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        out.push_back(Json::array({item["role"], text}));
    }
    return out;
}

TEST(ScreenReader, ControlsAreNamedByTheirLabelsAndSayWhyTheyHoldTheStepBack) {
    testing::TempDir gates;
    const auto downloaded = gates / "downloaded";
    const std::string long_token = std::string(120, 'e') + "." + std::string(120, 'f') + ".sig";
    Json script = {
        {"cmd_validate_token", {{{"reject", "not a JWT"}}, resolve(kValidToken)}},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_install",
         {{{"events",
            {event("Started"), event("PreflightStarted"),
             event("PreflightOk", {{"existing", "nothing installed"}}),
             event("DownloadStarted", {{"totalBytes", 1000000}}),
             event("DownloadProgress", {{"receivedBytes", 400000}})}},
           {"awaitFile", downloaded.string()},
           {"reject", "download installer: download cancelled"}}}},
    };
    Wizard wizard({.commands = with_page_answers(script.dump()), .accessibility = true});
    wizard.wait_booted();
    ScreenReader reader(wizard.accessibility_bus().address());

    // Welcome: the role group is named by its question, each role by its
    // title and described by its text; the buttons by their texts.
    click(wizard, "input[value='tunnel-client']");
    expect_named(reader, {{"role-fieldset", "panel", "What should this machine be?", ""},
                          {"welcome-cancel", "push button", "Cancel", ""},
                          {"welcome-continue", "push button", "Continue", ""},
                          {"step-welcome", "landmark", "Veltaro Setup",
                           "One wizard for everything: the always-on daemon (so this machine can "
                           "be accessed) or the tunnel client (so you can reach others). No "
                           "terminal commands required."}});
    Json group = accessible(reader, "role-fieldset");
    EXPECT_EQ(group["attributes"].value("xml-roles", ""), "radiogroup") << group.dump();
    EXPECT_TRUE(has_state(group, "required")) << group.dump();
    Json tree = reader.tree("role-fieldset");
    Json radios = Json::array();
    std::function<void(const Json&)> collect = [&](const Json& node) {
        if (node["role"] == "radio button")
            radios.push_back(node);
        for (const auto& child : node["children"])
            collect(child);
    };
    collect(tree);
    ASSERT_EQ(radios.size(), 1u) << "the daemon roles are not shown on this platform";
    EXPECT_EQ(radios[0]["name"], "Reach others only — tunnel client");
    EXPECT_EQ(radios[0]["description"],
              "Installs the veltaro CLI and enrolls it, so this machine can forward ports through "
              "enrolled agents. No daemon.");
    EXPECT_TRUE(has_state(radios[0], "checked"));

    // The step indicator says which step is the current one.
    auto current_step = [&]() {
        Json list = reader.tree("");
        std::string current;
        std::function<void(const Json&)> find_current = [&](const Json& node) {
            if (node["role"] == "list item" && node["attributes"].value("current", "") == "step")
                current = node["name"];
            for (const auto& child : node["children"])
                find_current(child);
        };
        find_current(list);
        return current;
    };
    EXPECT_EQ(current_step(), "Welcome");

    // Server: each field is named by its label alone and described by its
    // hint; a server URL without a scheme is invalid and says why.
    click(wizard, "#welcome-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-server').hidden"));
    EXPECT_TRUE(eventually([&] { return current_step() == "Server"; }));
    expect_named(reader,
                 {{"server-url", "entry", "Server URL", "Production: https://app.veltaro.example"},
                  {"device-name", "entry", "Device name",
                   "Pre-filled from hostname; edit if you want something more memorable (e.g. "
                   "\"Reception PC — ground floor\")."},
                  {"server-back", "push button", "Back", ""},
                  {"server-continue", "push button", "Continue", ""},
                  {"step-server", "landmark", "Server + device",
                   "Where to enroll this machine and what to call it."}});
    EXPECT_FALSE(has_state(accessible(reader, "server-url"), "invalid-entry"));
    type_over(wizard, "#server-url", "srv.example:8443");
    Json url;
    EXPECT_TRUE(eventually([&] {
        url = accessible(reader, "server-url");
        return has_state(url, "invalid-entry");
    })) << url.dump();
    EXPECT_EQ(url["name"], "Server URL");
    EXPECT_EQ(
        url["description"],
        "Production: https://app.veltaro.example Start the server URL with https:// or http://.");
    type_over(wizard, "#device-name", "");
    Json device;
    EXPECT_TRUE(eventually([&] {
        device = accessible(reader, "device-name");
        return has_state(device, "invalid-entry");
    })) << device.dump();
    EXPECT_NE(device["description"].get<std::string>().find("Enter a device name."),
              std::string::npos)
        << device.dump();
    type_over(wizard, "#server-url", "https://srv.example");
    type(wizard, "#device-name", "Desk 1");
    EXPECT_TRUE(
        eventually([&] { return !has_state(accessible(reader, "server-url"), "invalid-entry"); }));
    EXPECT_EQ(accessible(reader, "server-url")["description"],
              "Production: https://app.veltaro.example");

    // Token: the field's name is its label, not the pasted token; a token
    // the check refuses makes it invalid, described by the warning.
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    paste(wizard, "#token-input", long_token);
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-warn-parse').hidden"));
    Json field;
    EXPECT_TRUE(eventually([&] {
        field = accessible(reader, "token-input");
        return has_state(field, "invalid-entry");
    })) << field.dump();
    EXPECT_EQ(field["name"], "Token");
    EXPECT_EQ(field["description"],
              "Stored only in memory, used once. Never persisted to disk. Could not parse this as "
              "a JWT. Make sure you copied the whole token (three dot-separated parts).");
    EXPECT_TRUE(has_state(field, "required"));
    paste(wizard, "#token-input", long_token + "x");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    EXPECT_TRUE(
        eventually([&] { return !has_state(accessible(reader, "token-input"), "invalid-entry"); }));
    EXPECT_EQ(accessible(reader, "token-input")["name"], "Token");
    expect_named(reader, {{"token-back", "push button", "Back", ""},
                          {"token-continue", "push button", "Install", ""}});

    // Install: the checklist is a list whose rows say their state in
    // words; the download bar is a progress bar with its value.
    click(wizard, "#token-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-progress').hidden"));
    const Json running =
        Json::array({Json::array({"list item", "Install started, done"}),
                     Json::array({"list item", "Pre-flight checks, done"}),
                     Json::array({"list item", "Pre-flight: detected nothing installed, done"}),
                     Json::array({"list item", "Downloading, in progress"})});
    Json rows;
    EXPECT_TRUE(eventually([&] {
        rows = checklist_read(reader);
        return rows == running;
    })) << rows.dump();
    EXPECT_EQ(accessible(reader, "install-checklist")["role"], "list");
    Json bar;
    EXPECT_TRUE(eventually([&] {
        bar = nullptr;
        std::function<void(const Json&)> find_bar = [&](const Json& node) {
            if (node["role"] == "progress bar")
                bar = node;
            for (const auto& child : node["children"])
                find_bar(child);
        };
        Json step = reader.tree("step-install");
        if (step.is_object())
            find_bar(step);
        return bar.is_object() && bar.value("value", -1.0) == 40.0;
    })) << bar.dump();
    EXPECT_EQ(bar["attributes"].value("valuetext", ""), "0.4 MB of 1.0 MB (40%)");
    EXPECT_EQ(bar["role"], "progress bar");
    EXPECT_EQ(bar["name"], "Download progress");
    EXPECT_EQ(current_step(), "Install");
    expect_named(reader, {{"install-cancel", "push button", "Cancel", ""},
                          {"step-install", "landmark", "Installing",
                           "Installing the tunnel client from https://srv.example as “Desk 1”."}});

    // Failed: the stage is failed in words, the panel is an alert with its
    // heading at level 2, and its buttons are named; Retry is described by
    // the panel's title and message.
    std::ofstream(downloaded) << "go";
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden"));
    EXPECT_TRUE(eventually([&] {
        rows = checklist_read(reader);
        return !rows.empty() && rows.back() == Json::array({"list item", "Downloading, failed"});
    })) << rows.dump();
    Json panel = accessible(reader, "install-error");
    EXPECT_EQ(panel["role"], "notification") << panel.dump();
    EXPECT_EQ(panel["attributes"].value("container-live", ""), "assertive");
    Json title = accessible(reader, "install-error-title");
    EXPECT_EQ(title["role"], "heading");
    EXPECT_EQ(title["attributes"].value("level", ""), "2");
    expect_named(reader, {{"install-retry", "push button", "Retry",
                           "Install failed download installer: download cancelled"},
                          {"install-back-to-welcome", "push button", "Back to start", ""}});
}

// A message on the status line of the page's own (an unexpected error, as
// the snackbar shows it), waited for: whatever the page told before it has
// reached the reader too.
::testing::AssertionResult status_fence(Wizard& wizard, ScreenReader& reader,
                                        const std::string& message) {
    wizard.page().execute(
        R"js(window.dispatchEvent(new ErrorEvent("error", { message: arguments[0] }));)js",
        Json::array({message}));
    return told(reader, "Wizard error: " + message);
}

// The focus as the screen reader reads it is on `id`, described by
// `description`.
void expect_focus_says(ScreenReader& reader, const std::string& id,
                       const std::string& description) {
    Json focused;
    EXPECT_TRUE(eventually([&] {
        focused = reader.focused();
        return focused.is_object() && focused["id"] == id;
    })) << focused.dump();
    EXPECT_EQ(focused["description"], description) << focused.dump();
}

TEST(ScreenReader, ProgressAFailureAndDoneAreTold) {
    Json progress = {event("Started"), event("DownloadStarted", {{"totalBytes", 4000000}})};
    for (int i = 1; i <= 40; ++i)
        progress.push_back(event("DownloadProgress", {{"receivedBytes", i * 100000}}));
    progress.push_back(event("DownloadVerified", {{"sha256Match", true}}));
    progress.push_back(
        event("Error", {{"step", "download"}, {"message", "download installer: cut"}}));
    Json script = {
        {"cmd_load_state", resolve(saved_at("token"))},
        {"cmd_validate_token", resolve(kValidToken)},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_install",
         {{{"events", progress}, {"eventDelayMs", 25}, {"reject", "download installer: cut"}},
          {{"events", {event("Started"), event("Done")}},
           {"resolve",
            {{"principalKind", "tunnel_client"},
             {"principalId", "tc-1"},
             {"tenantId", "t-1"},
             {"role", "tunnel-client"},
             {"tag", "v1"},
             {"flavour", nullptr},
             {"binaryPath", ""},
             {"pathUpdated", false},
             {"configPath", ""},
             {"cliIncluded", false},
             {"desktopInstalled", false}}}}}},
    };
    Wizard wizard({.commands = with_page_answers(script.dump()), .accessibility = true});
    wizard.wait_booted();
    ScreenReader reader(wizard.accessibility_bus().address());
    paste(wizard, "#token-input", "a.b.c");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    click(wizard, "#token-continue");

    // During the download: its rows as they start and end, and the
    // download once every tenth, not at every chunk.
    EXPECT_TRUE(told(reader, "Install started, in progress"));
    EXPECT_TRUE(told(reader, "Downloading, in progress"));
    EXPECT_TRUE(told(reader, "Download verified (SHA256), done"));
    // On failure: the focus goes to Retry, which says the panel's title and
    // message; neither the alert line nor the status line (the error's row)
    // tells them a second time.
    expect_focus_says(reader, "install-retry",
                      "Install failed at: download download installer: cut");
    EXPECT_TRUE(status_fence(wizard, reader, "after the failure"));
    EXPECT_EQ(told_so_far(reader, "wizard-alert"), std::vector<std::string>{});
    const std::vector<std::string> heard = told_so_far(reader);
    for (const auto& text : heard)
        EXPECT_EQ(text.find("download installer: cut"), std::string::npos) << Json(heard).dump();
    std::vector<std::string> download;
    for (const auto& text : heard) {
        if (text.find(" MB of 4.0 MB (") != std::string::npos)
            download.push_back(text);
    }
    EXPECT_GE(download.size(), 1u) << Json(heard).dump();
    EXPECT_LE(download.size(), 10u) << Json(heard).dump();
    for (std::size_t i = 1; i < download.size(); ++i)
        EXPECT_NE(download[i], download[i - 1]) << Json(heard).dump();
    EXPECT_NE(std::find(heard.begin(), heard.end(), "Install started, done"), heard.end())
        << Json(heard).dump();

    // Retry, then Done: the focus is on Finish, which says the done text;
    // the status line tells the rows, not that text a second time.
    reader.clear_events();
    click(wizard, "#install-retry");
    EXPECT_TRUE(told(reader, "Done, done"));
    EXPECT_TRUE(focus_event_in(reader, "done"));
    expect_focus_says(reader, "done-finish",
                      "The tunnel client is installed, enrolled, and on PATH.");
    // A snackbar message is told too.
    EXPECT_TRUE(status_fence(wizard, reader, "boom"));
    const std::vector<std::string> after = told_so_far(reader);
    EXPECT_EQ(std::find(after.begin(), after.end(),
                        "The tunnel client is installed, enrolled, and on PATH."),
              after.end())
        << Json(after).dump();
    EXPECT_EQ(told_so_far(reader, "wizard-alert"), std::vector<std::string>{});
    EXPECT_EQ(accessible(reader, "snackbar")["role"], "status bar");
}

// WCAG's relative luminance and contrast ratio of two colours 0xRRGGBB.
double luminance(std::uint32_t colour) {
    auto channel = [](std::uint32_t value) {
        const double c = static_cast<double>(value & 0xff) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour >> 16) + 0.7152 * channel(colour >> 8) +
           0.0722 * channel(colour);
}

double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

Box box_of(Wizard& wizard, const std::string& selector) {
    Json r = wizard.page().execute(R"js(
        const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];)js",
                                   Json::array({selector}));
    return Box{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
}

// What the focus ring adds around a control: of the pixels outside its box
// (up to 10 px off it), how many changed by 3:1 or more when it took the
// focus, and the largest change.
struct Ring {
    int strong = 0;  // changed pixels at 3:1 or more
    double best = 1;
    int perimeter = 0;
};

Ring ring_around(const Picture& before, const Picture& after, const Box& box) {
    Ring ring;
    ring.perimeter = 2 * ((box.right - box.left) + (box.bottom - box.top));
    const int margin = 10;
    for (int y = std::max(0, box.top - margin); y < std::min(after.height, box.bottom + margin);
         ++y) {
        for (int x = std::max(0, box.left - margin); x < std::min(after.width, box.right + margin);
             ++x) {
            const bool outside = x < box.left || x >= box.right || y < box.top || y >= box.bottom;
            if (!outside)
                continue;
            const double change = contrast(before.at(x, y), after.at(x, y));
            ring.best = std::max(ring.best, change);
            if (change >= 3.0)
                ++ring.strong;
        }
    }
    return ring;
}

TEST(FocusRing, AKeyboardFocusRingContrastsThreeToOneWithWhatSurroundsItInBothSchemes) {
    Json script = {
        {"cmd_load_state", resolve(saved_at("welcome"))},
        {"cmd_validate_token", resolve(kValidToken)},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_install",
         {{"reject",
           "download installer: GET https://downloads.srv.example/releases/v0.4.48/veltaro.tar.gz: "
           "status 404"}}},
    };
    Wizard wizard({.commands = with_page_answers(script.dump()), .color_scheme = 2u});
    wizard.wait_booted();
    auto window = wizard.display().window(kTitle);
    ASSERT_TRUE(window);
    Keyboard keys = keyboard_for(wizard);

    struct Control {
        const char* step;
        const char* selector;
        const char* what;
    };
    // A primary and a secondary button on the page, a field in its card, a
    // multi-line field, and the error panel's two buttons on its colour.
    const Control controls[] = {
        {"welcome", "#welcome-continue", "primary-button"},
        {"welcome", "#welcome-cancel", "secondary-button"},
        {"server", "#server-url", "field"},
        {"token", "#token-input", "token-field"},
        {"install", "#install-retry", "error-secondary-button"},
        {"install", "#install-back-to-welcome", "error-primary-button"},
    };
    auto go_to = [&](const char* step) {
        if (shown_steps(wizard) == std::vector<std::string>{step})
            return;
        if (std::string(step) == "server")
            click(wizard, "#welcome-continue");
        if (std::string(step) == "token")
            click(wizard, "#server-continue");
        if (std::string(step) == "install") {
            paste(wizard, "#token-input", "a.b.c");
            ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
            click(wizard, "#token-continue");
            ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden"));
        }
        ASSERT_TRUE(
            wait_for(wizard, std::string("!document.getElementById('step-") + step + "').hidden"));
    };
    struct Scheme {
        unsigned value;
        const char* name;
        const char* background;
    };
    const Scheme schemes[] = {{2, "light", "rgb(255, 255, 255)"}, {1, "dark", "rgb(15, 23, 42)"}};
    for (const auto& control : controls) {
        ASSERT_NO_FATAL_FAILURE(go_to(control.step));
        wizard.page().execute(
            R"js(document.querySelector(arguments[0]).scrollIntoView({ block: "center" });)js",
            Json::array({control.selector}));
        for (const auto& scheme : schemes) {
            SCOPED_TRACE(std::string(control.what) + " " + scheme.name);
            wizard.set_color_scheme(scheme.value);
            ASSERT_TRUE(wait_for(wizard, std::string("getComputedStyle(document.body)."
                                                     "backgroundColor === '") +
                                             scheme.background + "'"));
            // Unfocused: the focus on the step's heading, shown without a
            // ring since a script put it there after a click.
            click(wizard, std::string("#step-") + control.step + "-title");
            ASSERT_TRUE(wait_for(wizard,
                                 "!document.activeElement.matches(':focus-visible') || "
                                 "document.activeElement === document.body"));
            wait_painted(wizard);
            const Box box = box_of(wizard, control.selector);
            const Picture before = wizard.display().picture(&*window);
            // Focused from the keyboard.
            tab_to(wizard, keys, control.selector);
            ASSERT_TRUE(wait_for(wizard, "document.activeElement.matches(':focus-visible')"));
            wait_painted(wizard);
            ASSERT_EQ(box_of(wizard, control.selector).top, box.top) << "the page moved";
            const Picture after = wizard.display().picture(&*window);
            wizard.display().screenshot(artifacts_dir() / (std::string("focus-") + control.what +
                                                           "-" + scheme.name + ".png"),
                                        &*window);
            const Ring ring = ring_around(before, after, box);
            // At least one whole loop round the control at 3:1 or more.
            EXPECT_GE(ring.strong, ring.perimeter)
                << ring.strong << " pixels at 3:1 for a perimeter of " << ring.perimeter
                << "; the ring's best contrast is " << ring.best << ":1";
        }
    }
}

TEST(Page, AtTwiceTheTextSizeTheErrorTextWrapsInsideTheWindow) {
    const std::string url =
        "https://downloads.srv.example/releases/download/v0.4.48/"
        "veltaro-tunnel-linux-x86_64.tar.gz?X-Signature=0123456789abcdef0123456789abcdef0123456789"
        "abcdef0123456789abcdef";
    Json script = {
        {"cmd_load_state",
         resolve(saved_at("token", "https://a-rather-long-server-name.srv.example"))},
        {"cmd_validate_token", resolve(kValidToken)},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_install", {{"reject", "download installer: GET " + url + ": status 404"}}},
    };
    // The desktop's text at twice its size: the web view draws the page at
    // twice its scale, so it is half as wide in CSS pixels.
    Wizard wizard({.commands = with_page_answers(script.dump()),
                   .color_scheme = 2u,
                   .x_resources = "Xft.dpi:\t192\n"});
    wizard.wait_booted();
    ASSERT_LT(wizard.page().execute("return innerWidth;").get<int>(), 500)
        << "the page is not drawn at twice its size";
    paste(wizard, "#token-input", "a.b.c");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    // (The driver's clicks miss at this scale: it aims at unscaled places.)
    wizard.page().execute(R"js(document.getElementById("token-continue").click();)js");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden"));
    Json fit = wizard.page().execute(R"js(
        const message = document.getElementById("install-error-message");
        const panel = document.getElementById("install-error").getBoundingClientRect();
        return { text: message.scrollWidth, message: message.clientWidth, panel: panel.right,
                 width: document.body.clientWidth, scroll: document.body.scrollWidth };)js");
    EXPECT_LE(fit["text"].get<double>(), fit["message"].get<double>())
        << "the text runs past its paragraph: " << fit.dump();
    EXPECT_LE(fit["panel"].get<double>(), fit["width"].get<double>()) << fit.dump();
    EXPECT_LE(fit["scroll"].get<double>(), fit["width"].get<double>())
        << "the page scrolls sideways: " << fit.dump();
    screenshots(wizard, "install-failed-text-2x", "#install-error");
}

}  // namespace
}  // namespace veltaro::e2e
