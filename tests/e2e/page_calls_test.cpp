// Calls from the page as the shell carries them: own commands to the
// command table (scripted here), shell commands through the permission set,
// answers and channel messages in order, and the link opener.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

// Calls `name` with `args` from the page; {"ok": value} or {"error": text}.
constexpr const char* kInvoke = R"js(
    const [name, args, done] = arguments;
    __VELTARO__.core.invoke(name, args)
      .then((value) => done({ ok: value === undefined ? null : value }),
            (error) => done({ error, type: typeof error }));)js";

Json invoke(Wizard& wizard, const std::string& name, Json args = Json::object()) {
    return wizard.page().execute_async(kInvoke, Json::array({name, std::move(args)}));
}

TEST(OwnCommands, NamesTheTableDoesNotHandleAreAnsweredNotFound) {
    Wizard wizard({.commands = with_page_answers(R"({"cmd_install": {"resolve": "installed"}})")});
    wizard.wait_booted();
    const char* names[] = {"cmd_Install", "install", "cmd_install ",
                           "cmd_nothing", "",        "veltaro.cmd_install"};
    for (const char* name : names) {
        Json answer = invoke(wizard, name);
        EXPECT_EQ(answer["error"], std::string("Command ") + name + " not found") << name;
        EXPECT_EQ(answer["type"], "string");
    }
    EXPECT_EQ(invoke(wizard, "cmd_install")["ok"], "installed");

    // Every own call reached the table, with its name as sent.
    auto calls = wizard.calls_since_boot();
    ASSERT_EQ(calls.size(), std::size(names) + 1);
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(calls[i]["command"], names[i]);
}

TEST(OwnCommands, AnswersReachThePageUnchanged) {
    Wizard wizard({.commands = with_page_answers(R"({
        "cmd_detect_install": {"resolve": {"agent": {"supported": false, "kind": "clean"},
                                           "tunnel": {"installed": true, "machineName": "Réception — 1"}}},
        "cmd_validate_token": {"reject": "token does not have three dot-separated parts"},
        "cmd_load_state": {"reject": "resolve installer: 500 “Internal” \\ \"quoted\"\nnext line"},
        "cmd_cancel_in_progress": {}
    })")});
    wizard.wait_booted();

    Json detected = invoke(wizard, "cmd_detect_install");
    EXPECT_EQ(detected["ok"]["tunnel"]["machineName"], "Réception — 1");
    EXPECT_EQ(detected["ok"]["agent"]["supported"], false);
    EXPECT_EQ(invoke(wizard, "cmd_validate_token", {{"token", "a.b"}})["error"],
              "token does not have three dot-separated parts");
    EXPECT_EQ(invoke(wizard, "cmd_load_state")["error"],
              "resolve installer: 500 “Internal” \\ \"quoted\"\nnext line");
    EXPECT_TRUE(invoke(wizard, "cmd_cancel_in_progress")["ok"].is_null());

    // The table got the arguments as the page sent them, a bytes body as
    // bytes.
    Json bytes = wizard.page().execute_async(R"js(
        const done = arguments[0];
        __VELTARO__.core.invoke("cmd_cancel_in_progress", new Uint8Array([0, 7, 255]))
          .then(() => done("ok"), (e) => done(e));)js");
    EXPECT_EQ(bytes, "ok");
    auto calls = wizard.calls_since_boot();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1]["args"], (Json{{"token", "a.b"}}));
    EXPECT_EQ(calls[4]["args"], (Json{{"bytes", {0, 7, 255}}}));
}

TEST(ShellCommands, ThePermissionSetDecidesWhatThePageMayCall) {
    Wizard wizard({.commands = with_page_answers()});
    wizard.wait_booted();
    struct Case {
        const char* command;
        Json answer;  // {"ok": value} or {"error": text}
    };
    const Case cases[] = {
        {"window.title", {{"ok", "Veltaro Setup"}}},
        {"window.is_visible", {{"ok", true}}},
        {"window.label", {{"ok", "main"}}},
        {"app.name", {{"ok", "Veltaro Setup"}}},
        {"app.version", {{"ok", "0.4.48"}}},
        {"app.identifier", {{"ok", "example.veltaro.setup"}}},
        {"webview.list", {{"ok", {"main"}}}},
        // Changing the window, starting programs, asking for a confirmation:
        // not granted.
        {"window.close", {{"error", "Command window.close not allowed"}}},
        {"window.set_title", {{"error", "Command window.set_title not allowed"}}},
        {"window.hide", {{"error", "Command window.hide not allowed"}}},
        {"webview.create", {{"error", "Command webview.create not allowed"}}},
        {"shell.execute", {{"error", "Command shell.execute not allowed"}}},
        {"shell.spawn", {{"error", "Command shell.spawn not allowed"}}},
        {"shell.kill", {{"error", "Command shell.kill not allowed"}}},
        {"dialog.confirm", {{"error", "Command dialog.confirm not allowed"}}},
        {"window.frobnicate", {{"error", "Command window.frobnicate not allowed"}}},
        // Granted, but this shell doesn't carry them out.
        {"image.from_bytes", {{"error", "Command image.from_bytes not available in this shell"}}},
        {"tray.create", {{"error", "Command tray.create not available in this shell"}}},
        {"dialog.open", {{"error", "Command dialog.open not available in this shell"}}},
    };
    for (const auto& c : cases) {
        Json answer = invoke(wizard, c.command);
        answer.erase("type");
        EXPECT_EQ(answer, c.answer) << c.command;
    }
    // The window is untouched and no shell command reached the table.
    EXPECT_EQ(wizard.page().title(), "Veltaro Setup");
    EXPECT_TRUE(wizard.calls_since_boot().empty());

    // The dialog facility's confirm is refused the same way; listening to
    // an application event is granted.
    Json replaced = wizard.page().execute_async(R"js(
        const done = arguments[0];
        Promise.allSettled([window.confirm("sure?"),
                            __VELTARO__.event.listen("installer-already-running", () => {}),
                            __VELTARO__.event.listen("not a name", () => {})])
          .then((r) => done(r.map((x) => x.status === "fulfilled" ? "ok" : x.reason)));)js");
    EXPECT_EQ(replaced, (Json{"Command dialog.confirm not allowed", "ok",
                              "invalid event name `not a name`"}));
}

TEST(Channels, MessagesArriveInOrderAndBeforeTheAnswer) {
    // Enough messages to need several batches.
    constexpr int kEvents = 6000;
    Json events = Json::array();
    for (int i = 0; i < kEvents; ++i)
        events.push_back({{"type", "DownloadProgress"}, {"data", {{"receivedBytes", i}}}});
    Json script = {{"cmd_install", {{"events", events}, {"resolve", {{"tag", "v1"}}}}}};
    Wizard wizard({.commands = with_page_answers(script.dump())});
    wizard.wait_booted();

    Json seen = wizard.page().execute_async(R"js(
        const done = arguments[0];
        const received = [];
        let answeredAt = -1;
        const channel = new __VELTARO__.core.Channel();
        channel.onmessage = (event) => received.push(event.data.receivedBytes);
        __VELTARO__.core.invoke("cmd_install", { role: "tunnel-client", onEvent: channel })
          .then((report) => {
            answeredAt = received.length;
            // A round trip through the same queue: nothing more comes after.
            const count = () => done({ report, answeredAt, count: received.length,
                                       inOrder: received.every((v, i) => v === i) });
            __VELTARO__.core.invoke("app.name").then(count, count);
          }, (e) => done({ error: e }));)js");
    EXPECT_EQ(seen["report"]["tag"], "v1") << seen.dump();
    EXPECT_EQ(seen["answeredAt"], kEvents) << "messages sent before the answer came after it";
    EXPECT_EQ(seen["count"], kEvents);
    EXPECT_EQ(seen["inOrder"], true);
    // The table saw the channel as a reference.
    auto calls = wizard.calls_since_boot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0]["args"]["onEvent"].contains("__veltaroChannel__"));
}

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// The opener runs as a program of its own per target, so two targets may be
// recorded in either order.
std::vector<std::string> opened_in_any_order(Wizard& wizard) {
    return sorted(wizard.opened());
}

TEST(LinkOpener, OpensWebAndMailTargetsAndRefusesOthers) {
    Wizard wizard({.commands = with_page_answers()});
    wizard.wait_booted();
    struct Case {
        const char* target;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.org/help", true},
        {"mailto:support@example.org", true},
        {"file:///etc/passwd", false},
        {"ftp://example.org/file", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        Json answer = invoke(wizard, "shell.open", {{"path", c.target}});
        if (c.opened) {
            EXPECT_TRUE(answer.contains("ok")) << c.target << ": " << answer.dump();
            expected.push_back(c.target);
        } else {
            EXPECT_EQ(answer["error"], std::string("link target ") + c.target + " not allowed");
        }
    }
    EXPECT_TRUE(eventually([&] { return opened_in_any_order(wizard) == sorted(expected); }))
        << "opened: " << Json(wizard.opened()).dump();

    // Clicks: a link that opens a new window with an address of a web,
    // mail or telephone scheme goes to the opener and the page stays; any
    // other click keeps its default action.
    struct Click {
        const char* href;
        const char* target;
        bool taken;
    };
    const Click clicks[] = {
        {"https://example.org/docs", "_blank", true},
        {"tel:0123456789", "_blank", true},
        {"https://example.org/same-window", "", false},
        {"ftp://example.org/file", "_blank", false},
    };
    for (const auto& c : clicks) {
        wizard.page().execute(R"js(
            const [href, target] = arguments;
            document.getElementById("app").hidden = true;
            const a = document.createElement("a");
            a.id = "link";
            a.href = href;
            if (target) a.target = target;
            a.innerHTML = "<span id='inner'>a link</span>";
            a.style.cssText = "position: fixed; left: 10px; top: 10px; font-size: 40px;";
            document.body.appendChild(a);
            window.defaultPrevented = null;
            document.addEventListener("click", (e) => {
              window.defaultPrevented = e.defaultPrevented;
              e.preventDefault();   // the test's own: no navigation after the check
            }, { once: true });)js",
                              Json::array({c.href, c.target}));
        wizard.page().click(wizard.page().find("#inner"));
        Json prevented = wizard.page().execute(R"js(
            document.getElementById("link").remove();
            return window.defaultPrevented;)js");
        EXPECT_EQ(prevented, c.taken) << c.href << " " << c.target;
        if (c.taken)
            expected.push_back(c.href);
    }
    EXPECT_TRUE(eventually([&] { return opened_in_any_order(wizard) == sorted(expected); }))
        << "opened: " << Json(wizard.opened()).dump();
    EXPECT_EQ(wizard.page().url(), "veltaro://localhost/index.html");
}

// A target far longer than any link once ended the program (the check
// overflowed its stack); it is refused like any other, and the opener
// still works.
TEST(LinkOpener, AHundredThousandCharacterTargetIsRefusedAndTheProgramGoesOn) {
    Wizard wizard({.commands = with_page_answers()});
    wizard.wait_booted();
    const std::string prefix = "https://example.org/";
    const std::string target = prefix + std::string(100'000 - prefix.size(), 'a');
    Json answer = invoke(wizard, "shell.open", {{"path", target}});
    EXPECT_TRUE(answer["error"] == "link target " + target + " not allowed")
        << answer.dump().substr(0, 200);

    Json after = invoke(wizard, "shell.open", {{"path", "https://example.org/after"}});
    EXPECT_TRUE(after.contains("ok")) << after.dump();
    EXPECT_TRUE(eventually([&] {
        return wizard.opened() == std::vector<std::string>{"https://example.org/after"};
    })) << "opened: "
        << Json(wizard.opened()).dump().substr(0, 200);
}

}  // namespace
}  // namespace veltaro::e2e
