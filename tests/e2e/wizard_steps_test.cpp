// The wizard page's boot and its first three steps against a scripted
// command table: where a saved position resumes, what the detection lets
// the operator pick, the server and device fields, the token check and its
// messages, the snackbar, unexpected script errors and leaving the wizard.
// Each test starts one program and loads the page once per case.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/page.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Json saved(const char* step, Json role, const char* server, const char* device) {
    return {{"schemaVersion", 1},
            {"step", step},
            {"role", std::move(role)},
            {"serverUrl", server},
            {"deviceName", device}};
}

Json agent(bool supported, const char* kind, Json peruser = nullptr, Json permachine = nullptr) {
    return {{"supported", supported},
            {"kind", kind},
            {"peruserVersion", std::move(peruser)},
            {"permachineVersion", std::move(permachine)},
            {"ambiguous", std::string(kind) == "ambiguous"}};
}

Json tunnel(bool installed, Json machine = nullptr, Json path = nullptr) {
    return {{"installed", installed},
            {"machineName", std::move(machine)},
            {"configPath", std::move(path)}};
}

Json detection(Json agent_half, Json tunnel_half = tunnel(false)) {
    return {{"agent", std::move(agent_half)}, {"tunnel", std::move(tunnel_half)}};
}

Json resolve(Json value) {
    return {{"resolve", std::move(value)}};
}

Json reject(const char* text) {
    return {{"reject", text}};
}

std::vector<std::string> commands_of(const std::vector<Json>& calls, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls.size(); ++i)
        out.push_back(calls[i]["command"].get<std::string>());
    return out;
}

// The arguments of every call of `command` since `from`.
std::vector<Json> args_of(const std::vector<Json>& calls, const std::string& command,
                          std::size_t from = 0) {
    std::vector<Json> out;
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i]["command"] == command)
            out.push_back(calls[i]["args"]);
    }
    return out;
}

// The step indicator's classes, item by item.
Json indicator(Wizard& wizard) {
    return wizard.page().execute(R"js(
        return Array.from(document.querySelectorAll(".step-indicator li")).map((li) => li.className);)js");
}

const char* const kLoad = "cmd_load_state";
const char* const kDetect = "cmd_detect_install";
const char* const kServerDefault = "cmd_default_server_url";
const char* const kDeviceDefault = "cmd_default_device_name";

const Json kNoDaemon = detection(agent(false, "clean"));
const Json kDaemons = detection(agent(true, "clean"));

struct ResumeCase {
    const char* name;
    Json load;    // the answer of cmd_load_state
    Json detect;  // the answer of cmd_detect_install
    const char* step;
    std::vector<std::string> boot_calls;
    std::function<void(Wizard&)> then = nullptr;
};

TEST(Boot, ResumesWhereTheSavedPositionAllowsAndFillsOnlyEmptyFields) {
    const ResumeCase cases[] = {
        {"a saved token step resumes there",
         resolve(saved("token", "tunnel-client", "https://saved.example/", "Desk 3")),
         resolve(kNoDaemon),
         "token",
         {kLoad, kDetect},
         [](Wizard& w) {
             EXPECT_EQ(text_of(w, "#token-lead"),
                       "Paste a tunnel-enrollment token from Admin → Tunnels.");
             EXPECT_EQ(look(w, "#token-input")["value"], "");
             EXPECT_EQ(indicator(w), (Json{"done", "done", "active", "", ""}));
             EXPECT_TRUE(look(w, "#token-continue")["disabled"].get<bool>());
             click(w, "#token-back");
             ASSERT_TRUE(wait_for(w, "!document.getElementById('step-server').hidden"));
             EXPECT_EQ(look(w, "#server-url")["value"], "https://saved.example/");
             EXPECT_EQ(look(w, "#device-name")["value"], "Desk 3");
             EXPECT_FALSE(displayed(w, "#advanced-wrap"))
                 << "no daemon settings for the tunnel client";
             EXPECT_EQ(indicator(w), (Json{"done", "active", "", "", ""}));
         }},
        {"a daemon role's token step asks for an agent token",
         resolve(saved("token", "daemon-machine", "https://s.example", "D")),
         resolve(kDaemons),
         "token",
         {kLoad, kDetect},
         [](Wizard& w) {
             EXPECT_EQ(text_of(w, "#token-lead"),
                       "Paste a fresh enrollment token from Admin → Agents.");
         }},
        {"an interrupted install resumes at welcome",
         resolve(saved("install", "tunnel-client", "https://s.example", "D")),
         resolve(kNoDaemon),
         "welcome",
         {kLoad, kDetect},
         [](Wizard& w) {
             EXPECT_EQ(look(w, "input[value='tunnel-client']")["checked"], true);
             EXPECT_FALSE(look(w, "#welcome-continue")["disabled"].get<bool>());
             EXPECT_EQ(indicator(w), (Json{"active", "", "", "", ""}));
         }},
        {"a finished install resumes at welcome",
         resolve(saved("done", "tunnel-client", "https://s.example", "D")),
         resolve(kNoDaemon),
         "welcome",
         {kLoad, kDetect}},
        {"an unknown role and step start afresh",
         resolve(saved("elsewhere", "Tunnel-Client", "", "")),
         resolve(kNoDaemon),
         "welcome",
         {kLoad, kDetect, kServerDefault, kDeviceDefault},
         [](Wizard& w) {
             EXPECT_EQ(w.page().execute(
                           "return document.querySelectorAll('input[name=role]:checked').length;"),
                       0);
             EXPECT_TRUE(look(w, "#welcome-continue")["disabled"].get<bool>());
         }},
        {"an empty server URL takes the default",
         resolve(saved("server", nullptr, "", "Desk 5")),
         resolve(kNoDaemon),
         "server",
         {kLoad, kDetect, kServerDefault},
         [](Wizard& w) {
             EXPECT_EQ(look(w, "#server-url")["value"], kDefaultServerUrl);
             EXPECT_EQ(look(w, "#device-name")["value"], "Desk 5");
         }},
        {"an empty device name takes the host's",
         resolve(saved("server", nullptr, "https://mine.example", "")),
         resolve(kNoDaemon),
         "server",
         {kLoad, kDetect, kDeviceDefault},
         [](Wizard& w) {
             EXPECT_EQ(look(w, "#server-url")["value"], "https://mine.example");
             EXPECT_EQ(look(w, "#device-name")["value"], kDefaultDeviceName);
         }},
        {"an unreadable state starts afresh",
         reject("state path broke"),
         resolve(kNoDaemon),
         "welcome",
         {kLoad, kDetect, kServerDefault, kDeviceDefault}},
        {"a failed detection offers the tunnel client only",
         resolve(saved("welcome", nullptr, "https://s.example", "D")),
         reject("probe broke"),
         "welcome",
         {kLoad, kDetect},
         [](Wizard& w) {
             EXPECT_EQ(text_of(w, "#snackbar"), "Detection failed: probe broke");
             EXPECT_TRUE(displayed(w, "#snackbar"));
             EXPECT_EQ(text_of(w, "#detect-agent-summary"),
                       "Daemon: not available on this platform (Windows-only).");
             EXPECT_EQ(text_of(w, "#detect-tunnel-summary"),
                       "Tunnel client: not configured on this machine.");
             EXPECT_TRUE(displayed(w, "#platform-note"));
             EXPECT_FALSE(displayed(w, "label.role-daemon"));
         }},
    };
    Json load = Json::array();
    Json detect = Json::array();
    for (const auto& c : cases) {
        load.push_back(c.load);
        detect.push_back(c.detect);
    }
    Wizard wizard({.commands = with_page_answers(Json{{kLoad, load}, {kDetect, detect}}.dump())});
    wizard.wait_booted();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::size_t before = 0;
        if (i > 0) {
            before = wizard.calls().size();
            wizard.reload_page();
        }
        EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{c.step});
        EXPECT_EQ(commands_of(wizard.calls(), before), c.boot_calls);
        if (c.then)
            c.then(wizard);
    }
}

struct RoleCase {
    const char* name;
    Json detection;
    Json saved_role;
    const char* agent_summary;
    const char* tunnel_summary;
    bool ambiguity_note;
    bool daemon_cards;
    Json ticked;          // the ticked role after boot, or null
    const char* warning;  // the cross-flavour text, or nullptr when hidden
    bool can_continue;
    std::function<void(Wizard&)> then = nullptr;
    const char* screenshot = nullptr;
};

const char* const kToMachine =
    "Switching from perUser → perMachine. Your existing enrollment will be lost; you'll need a "
    "fresh enrollment token from your administrator.";
const char* const kToUser =
    "Switching from perMachine → perUser. Your existing enrollment will be lost; you'll need a "
    "fresh enrollment token from your administrator.";
const char* const kBoth =
    "Both perUser and perMachine installs detected. The MSI's cleanup custom action will remove "
    "the one not selected.";
const char* const kNotConfigured = "Tunnel client: not configured on this machine.";
const char* const kConfigPath = "/home/u/.config/veltaro-tunnel/config.toml";

void expect_welcome(Wizard& w, const char* warning, bool can_continue) {
    Json block = look(w, "#cross-flavour-warning");
    EXPECT_EQ(block["displayed"], warning != nullptr);
    if (warning != nullptr) {
        EXPECT_EQ(text_of(w, "#cross-flavour-warning-text"), warning);
    }
    EXPECT_EQ(look(w, "#welcome-continue")["disabled"], !can_continue);
}

TEST(Welcome, TheDetectionDecidesTheRolesAndTheirWarnings) {
    const RoleCase cases[] = {
        {"without daemon support a saved daemon role is dropped", detection(agent(false, "clean")),
         "daemon-user", "Daemon: not available on this platform (Windows-only).", kNotConfigured,
         false, false, nullptr, nullptr, false,
         [](Wizard& w) {
             std::size_t before = w.calls().size();
             click(w, "input[value='tunnel-client']");
             expect_welcome(w, nullptr, true);
             ASSERT_TRUE(
                 eventually([&] { return !args_of(w.calls(), "cmd_save_state", before).empty(); }));
             EXPECT_EQ(args_of(w.calls(), "cmd_save_state", before).at(0),
                       (Json{{"state", saved("welcome", "tunnel-client", kDefaultServerUrl,
                                             kDefaultDeviceName)}}));
         },
         "welcome"},
        {"both flavours are reported even where the daemon is unavailable",
         detection(agent(false, "ambiguous", "1.0", "2.0"),
                   tunnel(true, "Réception <b>1</b>", kConfigPath)),
         "tunnel-client", "Daemon: not available on this platform (Windows-only).",
         "Tunnel client: already configured (machine: Réception <b>1</b>) at "
         "/home/u/.config/veltaro-tunnel/config.toml. Continuing will overwrite the enrollment.",
         true, false, "tunnel-client", nullptr, true},
        {"a clean machine with an unnamed tunnel client",
         detection(agent(true, "clean"), tunnel(true, "", kConfigPath)), "daemon-system",
         "Daemon: no existing install detected.",
         "Tunnel client: already configured at /home/u/.config/veltaro-tunnel/config.toml. "
         "Continuing will "
         "overwrite the enrollment.",
         false, true, "daemon-system", nullptr, true},
        {"a perUser daemon and a per-machine role", detection(agent(true, "peruser", "1.2.0")),
         "daemon-machine", "Daemon: existing perUser install (version 1.2.0).", kNotConfigured,
         false, true, "daemon-machine", kToMachine, false,
         [](Wizard& w) {
             click(w, "#cross-flavour-ack");
             expect_welcome(w, kToMachine, true);
             click(w, "input[value='daemon-system']");
             EXPECT_EQ(look(w, "#cross-flavour-ack")["checked"], false)
                 << "a new pick unticks the box";
             expect_welcome(w, kToMachine, false);
             click(w, "input[value='daemon-user']");
             expect_welcome(w, nullptr, true);
             click(w, "input[value='daemon-machine']");
             expect_welcome(w, kToMachine, false);
         },
         "welcome-cross-flavour"},
        {"a perMachine daemon of unknown version and a per-user role",
         detection(agent(true, "permachine")), "daemon-user",
         "Daemon: existing perMachine install (version unknown).", kNotConfigured, false, true,
         "daemon-user", kToUser, false,
         [](Wizard& w) {
             click(w, "input[value='daemon-system']");
             expect_welcome(w, nullptr, true);
         }},
        {"both flavours installed", detection(agent(true, "ambiguous", "1.0")), "daemon-user",
         "Daemon: both flavours installed (perUser 1.0 + perMachine ?).", kNotConfigured, true,
         true, "daemon-user", kBoth, false,
         [](Wizard& w) {
             click(w, "input[value='tunnel-client']");
             expect_welcome(w, nullptr, true);
         }},
        {"a kind this page doesn't know leaves the summary", detection(agent(true, "future")),
         nullptr, "Probing…", kNotConfigured, false, true, nullptr, nullptr, false},
    };
    Json load = Json::array();
    Json detect = Json::array();
    for (const auto& c : cases) {
        load.push_back(resolve(saved("welcome", c.saved_role, "", "")));
        detect.push_back(resolve(c.detection));
    }
    Wizard wizard({.commands = with_page_answers(Json{{kLoad, load}, {kDetect, detect}}.dump()),
                   .color_scheme = 2u});
    wizard.wait_booted();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (i > 0)
            wizard.reload_page();
        EXPECT_EQ(text_of(wizard, "#detect-agent-summary"), c.agent_summary);
        EXPECT_EQ(text_of(wizard, "#detect-tunnel-summary"), c.tunnel_summary);
        EXPECT_EQ(displayed(wizard, "#detect-ambiguous-warning"), c.ambiguity_note);
        EXPECT_EQ(displayed(wizard, "#platform-note"), !c.daemon_cards);
        Json cards = wizard.page().execute(R"js(
            return Array.from(document.querySelectorAll("label.radio"))
              .filter((l) => l.getClientRects().length > 0).map((l) => l.querySelector("input").value);)js");
        const Json all_cards = {"daemon-system", "daemon-machine", "daemon-user", "tunnel-client"};
        EXPECT_EQ(cards, c.daemon_cards ? all_cards : Json::array({"tunnel-client"}));
        Json ticked = wizard.page().execute(R"js(
            const input = document.querySelector("input[name=role]:checked");
            return input === null ? null : input.value;)js");
        EXPECT_EQ(ticked, c.ticked);
        expect_welcome(wizard, c.warning, c.can_continue);
        if (c.screenshot)
            screenshots(wizard, c.screenshot, "#welcome-continue");
        if (c.then)
            c.then(wizard);
    }
}

struct FieldCase {
    const char* server;
    const char* device;
    const char* server_kept;
    const char* device_kept;
    bool can_continue;
};

TEST(Server, FieldsAreTrimmedAsTypedAndContinueWaitsForAValidUrlAndADevice) {
    Json load =
        Json::array({resolve(saved("server", "daemon-user", "https://d.example", "Desk")),
                     resolve(saved("server", "tunnel-client", "https://t.example", "Desk"))});
    Wizard wizard(
        {.commands = with_page_answers(Json{{kLoad, load}, {kDetect, resolve(kDaemons)}}.dump()),
         .color_scheme = 2u});
    wizard.wait_booted();
    EXPECT_TRUE(displayed(wizard, "#advanced-wrap")) << "a daemon role has its settings";
    wizard.reload_page();
    EXPECT_FALSE(displayed(wizard, "#advanced-wrap"));

    const FieldCase cases[] = {
        {"https://example.com", "Desk 9", "https://example.com", "Desk 9", true},
        {"HTTPS://EXAMPLE.COM", "Desk 9", "HTTPS://EXAMPLE.COM", "Desk 9", true},
        {"Http://10.0.0.1:8443/x", "d", "Http://10.0.0.1:8443/x", "d", true},
        {"  https://example.com/  ", "  Desk 9  ", "https://example.com/", "Desk 9", true},
        {"ftp://example.com", "Desk 9", "ftp://example.com", "Desk 9", false},
        {"https://", "Desk 9", "https://", "Desk 9", false},
        {"https://exa mple.com", "Desk 9", "https://exa mple.com", "Desk 9", false},
        {"example.com", "Desk 9", "example.com", "Desk 9", false},
        {"https://example.com", "   ", "https://example.com", "", false},
        {"", "Desk 9", "", "Desk 9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " / " + c.device);
        paste(wizard, "#server-url", c.server);
        paste(wizard, "#device-name", c.device);
        EXPECT_EQ(look(wizard, "#server-continue")["disabled"], !c.can_continue) << "while typing";
        wizard.page().execute("document.activeElement.blur();");
        EXPECT_EQ(look(wizard, "#server-url")["value"], c.server_kept);
        EXPECT_EQ(look(wizard, "#device-name")["value"], c.device_kept);
        EXPECT_EQ(look(wizard, "#server-continue")["disabled"], !c.can_continue);
    }

    // A blank typed at the end of the URL goes at once. In the device name
    // it stays while typing, so names of several words can be typed, and
    // goes when the field is left.
    paste(wizard, "#server-url", "https://example.org");
    type(wizard, "#server-url", " ");
    EXPECT_EQ(look(wizard, "#server-url")["value"], "https://example.org");
    paste(wizard, "#device-name", "Desk");
    type(wizard, "#device-name", " 10 ");
    EXPECT_EQ(look(wizard, "#device-name")["value"], "Desk 10 ");
    screenshots(wizard, "server");

    // Leaving a field saves the position, with the trimmed texts.
    std::size_t before = wizard.calls().size();
    click(wizard, "#server-url");
    EXPECT_EQ(look(wizard, "#device-name")["value"], "Desk 10");
    ASSERT_TRUE(
        eventually([&] { return !args_of(wizard.calls(), "cmd_save_state", before).empty(); }));
    EXPECT_EQ(
        args_of(wizard.calls(), "cmd_save_state", before).back(),
        (Json{{"state", saved("server", "tunnel-client", "https://example.org", "Desk 10")}}));

    before = wizard.calls().size();
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    EXPECT_EQ(args_of(wizard.calls(), "cmd_save_state", before).back(),
              (Json{{"state", saved("token", "tunnel-client", "https://example.org", "Desk 10")}}));
}

struct TokenCase {
    const char* name;
    Json answer;
    const char* issuer;  // what the info block shows (the case's key)
    const char* type;
    std::optional<long long> expiry;  // the instant shown, or none for "(no exp)"
    const char* after_stamp;          // what follows the stamp
    const char* audience;             // the name in the audience warning, or nullptr
    bool expired;
    bool can_install;
    const char* screenshot = nullptr;
};

Json validation(Json issuer, Json type, Json audience, Json exp, bool expired, Json matches) {
    return {{"issuer", std::move(issuer)},
            {"audience", std::move(audience)},
            {"subject", "sub"},
            {"jti", "jti-1"},
            {"expiresAtUnix", std::move(exp)},
            {"appearsExpired", expired},
            {"tokenType", std::move(type)},
            {"audienceMatches", std::move(matches)}};
}

TEST(Token, TheCheckRunsOnceAfterTheLastKeystrokeAndItsAnswerGatesInstall) {
    // Half a minute past each whole minute, so the minutes the page rounds
    // to hold for the first minute of the test.
    const long long now = unix_now();
    const TokenCase cases[] = {
        {"a fresh tunnel token",
         validation("https://one.example", "tunnel_enrollment", "tunnels", now + 1830, false, true),
         "https://one.example", "tunnel_enrollment", now + 1830, " (in 30 min)", nullptr, false,
         true, "token"},
        {"a token of another type",
         validation("two", "agent_enrollment", "agents", now + 7230, false, false), "two",
         "agent_enrollment", now + 7230, "", "agent_enrollment", false, false, "token-wrong-type"},
        {"the audience stands in for a missing type",
         validation("three", nullptr, "veltaro-agents", now + 630, false, false), "three",
         "veltaro-agents", now + 630, " (in 10 min)", "veltaro-agents", false, false},
        {"nothing named", validation(nullptr, nullptr, nullptr, now + 1530, false, false), "(none)",
         "(none)", now + 1530, " (in 25 min)", "(none)", false, false},
        {"no expiry counts as expired",
         validation("five", "tunnel_enrollment", "t", nullptr, true, true), "five",
         "tunnel_enrollment", std::nullopt, "", nullptr, true, false, "token-expired"},
        {"an expiry of zero", validation("six", "tunnel_enrollment", "t", 0, true, true), "six",
         "tunnel_enrollment", std::nullopt, "", nullptr, true, false},
        {"expired two hours ago",
         validation("seven", "tunnel_enrollment", "t", now - 7170, true, true), "seven",
         "tunnel_enrollment", now - 7170, " (120 min ago)", nullptr, true, false},
        {"a role without an audience rule",
         validation("eight", "agent_enrollment", "a", now + 1830, false, nullptr), "eight",
         "agent_enrollment", now + 1830, " (in 30 min)", nullptr, false, true},
        {"the type is told before the expiry", validation("nine", "x", "a", now - 30, true, false),
         "nine", "x", now - 30, " (1 min ago)", "x", false, false},
    };
    Json answers = Json::array();
    for (const auto& c : cases)
        answers.push_back(resolve(c.answer));
    answers.push_back(reject("token does not have three dot-separated parts"));
    answers.push_back(resolve(cases[0].answer));
    Wizard wizard(
        {.commands = with_page_answers(Json{
             {kLoad, resolve(saved("token", "tunnel-client", "https://s.example", "Desk"))},
             {"cmd_validate_token",
              answers}}.dump()),
         .color_scheme = 2u});
    wizard.wait_booted();
    auto checks = [&] { return args_of(wizard.calls(), "cmd_validate_token"); };

    // Keystrokes in a burst: one check, 350 ms after the last, of the
    // trimmed text with the role.
    wizard.page().execute(R"js(
        window.lastKey = null;
        window.answerShown = null;
        const field = document.getElementById("token-input");
        field.addEventListener("input", () => { window.lastKey = performance.now(); });
        const info = document.getElementById("token-info");
        new MutationObserver(() => {
          if (!info.hidden && window.answerShown === null) window.answerShown = performance.now();
        }).observe(info, { attributes: true });)js");
    type(wizard, "#token-input", "  aaa.bbb.ccc  ");
    ASSERT_TRUE(eventually([&] { return checks().size() == 1; }));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_EQ(checks().size(), 1u);
    EXPECT_EQ(checks()[0], (Json{{"token", "aaa.bbb.ccc"}, {"role", "tunnel-client"}}));
    ASSERT_TRUE(wait_for(wizard, "window.answerShown !== null"));
    EXPECT_GE(wizard.page().execute("return window.answerShown - window.lastKey;").get<double>(),
              345.0)
        << "checked before the typing had paused for 350 ms";

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (i > 0)
            paste(wizard, "#token-input", "token." + std::to_string(i) + ".x");
        ASSERT_TRUE(eventually([&] { return checks().size() == i + 1; }));
        ASSERT_TRUE(wait_for(
            wizard, std::string("document.getElementById('token-issuer').textContent === '") +
                        c.issuer + "' && !document.getElementById('token-info').hidden"));
        EXPECT_EQ(text_of(wizard, "#token-type"), c.type);
        std::string expiry = "(no exp)";
        if (c.expiry)
            expiry = wizard.page()
                         .execute("return new Date(arguments[0] * 1000).toLocaleString();",
                                  Json::array({*c.expiry}))
                         .get<std::string>() +
                     c.after_stamp;
        EXPECT_EQ(text_of(wizard, "#token-expiry"), expiry);
        EXPECT_EQ(displayed(wizard, "#token-warn-audience"), c.audience != nullptr);
        if (c.audience) {
            EXPECT_EQ(text_of(wizard, "#token-warn-aud-name"), c.audience);
        }
        EXPECT_EQ(displayed(wizard, "#token-warn-expired"), c.expired);
        EXPECT_FALSE(displayed(wizard, "#token-warn-parse"));
        EXPECT_EQ(look(wizard, "#token-continue")["disabled"], !c.can_install);
        if (c.screenshot)
            screenshots(wizard, c.screenshot);
    }

    // A rejected check: only the parse warning, not the rejection's text.
    paste(wizard, "#token-input", "not-a-token");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-warn-parse').hidden"));
    for (const char* other : {"#token-info", "#token-warn-audience", "#token-warn-expired"})
        EXPECT_FALSE(displayed(wizard, other)) << other;
    EXPECT_TRUE(look(wizard, "#token-continue")["disabled"].get<bool>());
    EXPECT_EQ(
        wizard.page().execute("return document.body.innerText.includes('dot-separated parts');"),
        true)
        << "the document's own hint";
    EXPECT_EQ(
        wizard.page().execute("return document.body.innerText.includes('token does not have');"),
        false);
    screenshots(wizard, "token-unreadable");

    // Emptying the field, or leaving only blanks, hides every message
    // without a check.
    std::size_t asked = checks().size();
    for (const char* text : {"", "   "}) {
        paste(wizard, "#token-input", text);
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(checks().size(), asked);
        for (const char* message :
             {"#token-info", "#token-warn-audience", "#token-warn-expired", "#token-warn-parse"})
            EXPECT_FALSE(displayed(wizard, message)) << message;
        EXPECT_TRUE(look(wizard, "#token-continue")["disabled"].get<bool>());
    }

    // Back forgets the token and its check.
    paste(wizard, "#token-input", "token.again.x");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    click(wizard, "#token-back");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-server').hidden"));
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    EXPECT_EQ(look(wizard, "#token-input")["value"], "");
    EXPECT_FALSE(displayed(wizard, "#token-info"));
    EXPECT_TRUE(look(wizard, "#token-continue")["disabled"].get<bool>());

    // No saved position ever carried a token.
    for (const auto& call : args_of(wizard.calls(), "cmd_save_state")) {
        EXPECT_EQ(call["state"].size(), 5u) << call.dump();
        EXPECT_EQ(call.dump().find("token."), std::string::npos) << call.dump();
    }
}

// How long the snackbar stays: measured once on the clock; otherwise read
// from the timer each message sets.
TEST(Snackbar, MessagesStayTheirTimeAndUnexpectedErrorsAreShown) {
    Json detect = Json::array({{{"delayMs", 1500}, {"reject", "probe broke"}},
                               reject("probe broke again"),
                               resolve(kNoDaemon)});
    Json server = Json::array({resolve(kDefaultServerUrl),
                               resolve(kDefaultServerUrl),
                               {{"delayMs", 1500}, {"reject", "no default"}},
                               resolve(kDefaultServerUrl)});
    Json exit = Json::array({resolve(nullptr), reject("event loop gone")});
    Wizard wizard(
        {.commands = with_page_answers(
             Json{{kDetect, detect}, {kServerDefault, server}, {"cmd_exit_wizard", exit}}.dump())});

    // A failed detection: 4000 ms; a new message replaces the shown one
    // and brings its own time.
    ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls()).size() >= 2; },
                           std::chrono::seconds(30)));
    record_timers(wizard);
    wizard.wait_booted();
    ASSERT_EQ(text_of(wizard, "#snackbar"), "Detection failed: probe broke");
    EXPECT_EQ(snackbar_delay(wizard, "Detection failed: probe broke"), 4000);
    const auto shown = steady_clock::now();
    wizard.page().execute("setTimeout(() => { throw new Error('boom'); }, 0);");
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent.startsWith('Wizard error:')"));
    EXPECT_NE(text_of(wizard, "#snackbar").find("boom"), std::string::npos)
        << text_of(wizard, "#snackbar");
    EXPECT_EQ(snackbar_delay(wizard, text_of(wizard, "#snackbar")), 30000);
    wizard.page().execute("Promise.reject('nope'); return null;");
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent === 'Wizard error: nope'"));
    EXPECT_EQ(snackbar_delay(wizard, "Wizard error: nope"), 30000);
    std::this_thread::sleep_until(shown + milliseconds(4500));
    EXPECT_TRUE(displayed(wizard, "#snackbar")) << "the first message's timer hid its successor";

    // The default time on the clock.
    wizard.reload_page();
    const auto start = steady_clock::now();
    ASSERT_EQ(text_of(wizard, "#snackbar"), "Detection failed: probe broke again");
    ASSERT_TRUE(
        eventually([&] { return !displayed(wizard, "#snackbar"); }, std::chrono::seconds(8)));
    auto stayed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(stayed, 3500);
    EXPECT_LE(stayed, 5500);

    // A boot without its defaults stops before showing a step.
    std::size_t boots = wizard.boots();
    std::size_t before = wizard.calls().size();
    wizard.page().navigate("veltaro://localhost/index.html");
    ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls(), before).size() >= 3; }));
    record_timers(wizard);
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent === 'Init failed: no default'"));
    EXPECT_EQ(snackbar_delay(wizard, "Init failed: no default"), 30000);
    EXPECT_TRUE(shown_steps(wizard).empty());
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(wizard.boots(), boots) << "a failed boot is not announced";
    EXPECT_EQ(commands_of(wizard.calls(), before),
              (std::vector<std::string>{kLoad, kDetect, kServerDefault}));

    // Leaving: Cancel asks the native side to end; when it can't, the
    // page closes its window, which ends the program.
    wizard.reload_page();
    click(wizard, "#welcome-cancel");
    ASSERT_TRUE(eventually([&] { return args_of(wizard.calls(), "cmd_exit_wizard").size() == 1; }));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(wizard.display().window("Veltaro Setup").has_value());
    try {
        click(wizard, "#welcome-cancel");
    } catch (const std::exception&) {
        // The window may close before the driver has answered the click.
    }
    EXPECT_TRUE(eventually([&] { return !wizard.display().window("Veltaro Setup").has_value(); }))
        << "the window stayed after the exit command failed";
}

}  // namespace
}  // namespace veltaro::e2e
