// The wizard page's boot and its first three steps against a scripted
// command table: where a saved position resumes, what the detection lets
// the operator pick, the server and device fields, the token check and its
// messages, the snackbar, unexpected script errors and leaving the wizard.
// Each test starts one program and loads the page once per case.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/page.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::e2e {
namespace {

// Builds the JSON answers a scripted command table gives the page (saved positions, detection
// halves, token checks and rejections) and packs them into per-command arrays in case order, so
// that each boot of the page meets the next answer. Each test starts one Wizard with that table,
// waits for its first boot, then walks its cases, reloading the page before every case after the
// first and checking the DOM through look, text_of, displayed and page-side scripts. The page's
// calls are read back from wizard.calls(); a count taken before an action lets commands_of and
// args_of see only what that action caused. Timings are measured on the page's own clock, through
// performance.now() or Date.now() run in the page.
Json saved(const char* step, Json role, const char* server, const char* device) {
    // These five keys are the whole saved position; the token test checks every cmd_save_state
    // call for exactly five keys, so a key added here must be matched there.
    return {{"schemaVersion", 1},
            {"step", step},
            {"role", std::move(role)},
            {"serverUrl", server},
            {"deviceName", device}};
}

// The ambiguous flag is derived from the kind, so a case cannot ask for kind "ambiguous" without
// the flag or set it for another kind; a null version reaches the page as JSON null, which the
// summaries show as "?" or "version unknown".
Json agent(bool supported, const char* kind, Json peruser = nullptr, Json permachine = nullptr) {
    return {{"supported", supported},
            {"kind", kind},
            {"peruserVersion", std::move(peruser)},
            {"permachineVersion", std::move(permachine)},
            {"ambiguous", std::string(kind) == "ambiguous"}};
}

// Machine name and config path default to null; an empty machine name, as in one welcome case,
// leaves the machine part out of the summary.
Json tunnel(bool installed, Json machine = nullptr, Json path = nullptr) {
    return {{"installed", installed},
            {"machineName", std::move(machine)},
            {"configPath", std::move(path)}};
}

// The default tunnel half is "not installed", which yields the kNotConfigured summary.
Json detection(Json agent_half, Json tunnel_half = tunnel(false)) {
    return {{"agent", std::move(agent_half)}, {"tunnel", std::move(tunnel_half)}};
}

// An answer under "reject" makes the scripted command fail with this text; the page shows it in
// the snackbar for a failed detection but hides it behind its own hint for a failed token check.
Json reject(const char* text) {
    return {{"reject", text}};
}

// Passing a count read before an action limits the names to what that action and anything later
// asked; a `from` at or past the end gives an empty list.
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
    // Classes come back in DOM order, one per item, so an unvisited step is an empty string; e.g.
    // {"done", "active", "", "", ""} while the second of five steps is current.
    return wizard.page().execute(R"js(
        return Array.from(document.querySelectorAll(".step-indicator li")).map((li) => li.className);)js");
}

// The boot asks these in this order, and the two defaults only when needed: load, detect, then the
// server default and the device default.
const char* const kLoad = "cmd_load_state";
const char* const kDetect = "cmd_detect_install";
const char* const kServerDefault = "cmd_default_server_url";
const char* const kDeviceDefault = "cmd_default_device_name";

// kNoDaemon leaves the page offering only the tunnel client; kDaemons shows all four role cards.
const Json kNoDaemon = detection(agent(false, "clean"));
const Json kDaemons = detection(agent(true, "clean"));

// One boot: `step` is the only step expected shown, `boot_calls` the exact commands that boot
// asks, and `then` further checks run after both.
struct ResumeCase {
    const char* name;
    Json load;    // the answer of cmd_load_state
    Json detect;  // the answer of cmd_detect_install
    const char* step;
    std::vector<std::string> boot_calls;
    std::function<void(Wizard&)> then = nullptr;
};

// Across the cases, a default command is asked only for a field saved empty; a saved URL and
// device name skip both, whatever the step.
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
             // A resumed token step never brings a token back, so the field starts empty and
             // Continue stays disabled.
             EXPECT_EQ(look(w, "#token-input")["value"], "");
             // The token step is the third of five items, so the two before it show as done.
             EXPECT_EQ(indicator(w), (Json{"done", "done", "active", "", ""}));
             EXPECT_TRUE(look(w, "#token-continue")["disabled"].get<bool>());
             // Back from the token step must show the server step filled from the saved position
             // and, for the tunnel-client role, without the daemon settings.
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
             // The interrupted install keeps its saved role ticked, which alone is enough for
             // Continue to be enabled.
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
             // The saved role "Tunnel-Client" differs from a known value only in case and is not
             // matched, so no radio is ticked; its empty fields are why both defaults are asked.
             EXPECT_EQ(w.page().execute(
                           "return document.querySelectorAll('input[name=role]:checked').length;"),
                       0);
             // With no role ticked Continue stays disabled.
             EXPECT_TRUE(look(w, "#welcome-continue")["disabled"].get<bool>());
         }},
        {"an empty server URL takes the default",
         resolve(saved("server", nullptr, "", "Desk 5")),
         resolve(kNoDaemon),
         "server",
         {kLoad, kDetect, kServerDefault},
         [](Wizard& w) {
             // Only the empty URL takes the default; the saved device name is kept and its default
             // is not asked.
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
             // The mirror case: only the empty device name takes the host's default.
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
             // A rejected detection is reported with its text and then treated as no daemon
             // support: the daemon cards stay hidden and the platform note shows.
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
    // The i-th element of each array answers the i-th boot, which holds only while every boot asks
    // each of these two commands exactly once.
    Json load = Json::array();
    Json detect = Json::array();
    for (const auto& c : cases) {
        load.push_back(c.load);
        detect.push_back(c.detect);
    }
    // Only the command table is set; every other option keeps its default.
    Wizard wizard({.commands = with_page_answers(Json{{kLoad, load}, {kDetect, detect}}.dump())});
    // Case 0 runs on this first boot, with no reload.
    wizard.wait_booted();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Case 0 counts calls from index 0; later cases count from the total before their reload,
        // so commands_of sees that boot's calls alone.
        std::size_t before = 0;
        if (i > 0) {
            before = wizard.calls().size();
            wizard.reload_page();
        }
        // Exactly one step may be shown.
        EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{c.step});
        // Compared in full and in order, so an extra or reordered boot command fails the case.
        EXPECT_EQ(commands_of(wizard.calls(), before), c.boot_calls);
        if (c.then)
            c.then(wizard);
    }
}

// daemon_cards true means all four role cards show and the platform note is hidden; false means
// only the tunnel-client card shows and the note does.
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

// These texts are compared whole, arrows and punctuation included.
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
// Shown verbatim inside the tunnel summary when a tunnel client is installed.
const char* const kConfigPath = "/home/u/.config/veltaro-tunnel/config.toml";

// Checks the warning block's visibility, its text when shown and Continue's state together;
// Continue's expected "disabled" is the negation of can_continue, compared as JSON booleans.
void expect_welcome(Wizard& w, const char* warning, bool can_continue) {
    Json block = look(w, "#cross-flavour-warning");
    // The block's "displayed" is compared against whether a warning text was given.
    EXPECT_EQ(block["displayed"], warning != nullptr);
    if (warning != nullptr) {
        EXPECT_EQ(text_of(w, "#cross-flavour-warning-text"), warning);
    }
    EXPECT_EQ(look(w, "#welcome-continue")["disabled"], !can_continue);
}

// Rec. 709 luminance weights on channels of 0 to 255, as the thresholds below assume, without
// linearising; e.g. rgb(15, 23, 42) gives about 3.2 + 16.4 + 3.0 = 22.7.
double luma(const Colour& c) {
    return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
}

// Euclidean distance in RGB with the three-argument std::hypot; black to white is about 441.7.
double distance(const Colour& a, const Colour& b) {
    return std::hypot(a.red - b.red, a.green - b.green, a.blue - b.blue);
}

// What the window shows of a ticked and an unticked radio button and check
// box (daemon-machine ticked, the box not), in either scheme: unticked
// controls take the page's own lightness (no bright disc on a dark page),
// and ticked ones differ clearly from unticked ones.
void expect_controls_follow_the_scheme(Wizard& w) {
    // `value` is what set_color_scheme receives; the table pairs 1 with a dark body background and
    // 2 with white.
    struct Scheme {
        unsigned value;
        const char* background;
        bool dark;
    };
    const Scheme schemes[] = {{1, "rgb(15, 23, 42)", true}, {2, "rgb(255, 255, 255)", false}};
    for (const Scheme& scheme : schemes) {
        SCOPED_TRACE(scheme.dark ? "dark" : "light");
        w.set_color_scheme(scheme.value);
        // Waiting for the body's computed background ensures the page has applied the new scheme
        // before any control's colour is read.
        ASSERT_TRUE(
            wait_for(w, std::string("getComputedStyle(document.body).backgroundColor === '") +
                            scheme.background + "'"));
        // Centres the check box so its pixels are in the window when sampled.
        w.page().execute(R"js(document.getElementById("cross-flavour-ack")
                                .scrollIntoView({ block: "center" });)js");
        // The case leaves daemon-machine ticked and daemon-user unticked, giving one sample of
        // each radio state.
        const Colour ticked = shown_colour(w, "input[value='daemon-machine']");
        const Colour unticked = shown_colour(w, "input[value='daemon-user']");
        const Colour box = shown_colour(w, "#cross-flavour-ack");
        // The box is ticked by script only long enough to sample it, then unticked; setting
        // `checked` from script fires no change event, so the page's own state and Continue are
        // left as they were.
        w.page().execute(R"js(document.getElementById("cross-flavour-ack").checked = true;)js");
        const Colour ticked_box = shown_colour(w, "#cross-flavour-ack");
        w.page().execute(R"js(document.getElementById("cross-flavour-ack").checked = false;)js");
        // Below 100 on a dark page and above 155 on a light one puts each unticked control on the
        // page's side of mid-grey with a margin of about 27.
        for (const Colour& plain : {unticked, box}) {
            if (scheme.dark) {
                EXPECT_LT(luma(plain), 100.0) << "an unticked control is bright on a dark page";
            } else {
                EXPECT_GT(luma(plain), 155.0) << "an unticked control is dark on a light page";
            }
        }
        // A distance above 40 on the roughly 0 to 441.7 scale means the ticked look differs
        // visibly; both lumas are printed on failure.
        EXPECT_GT(distance(ticked, unticked), 40.0) << luma(ticked) << " " << luma(unticked);
        EXPECT_GT(distance(ticked_box, box), 40.0) << luma(ticked_box) << " " << luma(box);
    }
}

TEST(Welcome, TheDetectionDecidesTheRolesAndTheirWarnings) {
    // The machine name with markup must come back as literal text, so the page inserts it as text,
    // not HTML; the "future" kind leaves the agent summary at its initial "Probing…" and ticks
    // nothing.
    const RoleCase cases[] = {
        {"without daemon support a saved daemon role is dropped", detection(agent(false, "clean")),
         "daemon-user", "Daemon: not available on this platform (Windows-only).", kNotConfigured,
         false, false, nullptr, nullptr, false,
         [](Wizard& w) {
             // Counted first so the save this click causes is told apart from any save made at
             // boot.
             std::size_t before = w.calls().size();
             click(w, "input[value='tunnel-client']");
             expect_welcome(w, nullptr, true);
             // The save comes after the click, so it is polled; with the fields saved empty, the
             // saved position carries the defaults that boot filled in.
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
             // Ticking the acknowledgement is what enables Continue while a cross-flavour warning
             // shows.
             click(w, "#cross-flavour-ack");
             expect_welcome(w, kToMachine, true);
             // daemon-system also counts as a move to perMachine here, so the warning stays, but
             // the new pick clears the acknowledgement.
             click(w, "input[value='daemon-system']");
             EXPECT_EQ(look(w, "#cross-flavour-ack")["checked"], false)
                 << "a new pick unticks the box";
             expect_welcome(w, kToMachine, false);
             // daemon-user matches the installed perUser flavour, so no warning shows and Continue
             // is enabled at once.
             click(w, "input[value='daemon-user']");
             expect_welcome(w, nullptr, true);
             // This ends with daemon-machine ticked and the box unticked, the state the colour
             // check relies on.
             click(w, "input[value='daemon-machine']");
             expect_welcome(w, kToMachine, false);
             expect_controls_follow_the_scheme(w);
         },
         "welcome-cross-flavour"},
        {"a perMachine daemon of unknown version and a per-user role",
         detection(agent(true, "permachine")), "daemon-user",
         "Daemon: existing perMachine install (version unknown).", kNotConfigured, false, true,
         "daemon-user", kToUser, false,
         [](Wizard& w) {
             // From a perMachine install daemon-system brings no warning, so it counts as the same
             // flavour.
             click(w, "input[value='daemon-system']");
             expect_welcome(w, nullptr, true);
         }},
        {"both flavours installed", detection(agent(true, "ambiguous", "1.0")), "daemon-user",
         "Daemon: both flavours installed (perUser 1.0 + perMachine ?).", kNotConfigured, true,
         true, "daemon-user", kBoth, false,
         [](Wizard& w) {
             // The tunnel client carries no daemon flavour, so the both-flavours warning goes and
             // Continue is enabled.
             click(w, "input[value='tunnel-client']");
             expect_welcome(w, nullptr, true);
         }},
        {"a kind this page doesn't know leaves the summary", detection(agent(true, "future")),
         nullptr, "Probing…", kNotConfigured, false, true, nullptr, nullptr, false},
    };
    Json load = Json::array();
    Json detect = Json::array();
    for (const auto& c : cases) {
        // Every case boots at welcome with empty fields and only its saved role, so the
        // differences come from the detection and that role.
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
        // A card counts as shown when it has client rects, which leaves out cards under
        // display:none on themselves or an ancestor; the values come in DOM order.
        Json cards = wizard.page().execute(R"js(
            return Array.from(document.querySelectorAll("label.radio"))
              .filter((l) => l.getClientRects().length > 0).map((l) => l.querySelector("input").value);)js");
        const Json all_cards = {"daemon-system", "daemon-machine", "daemon-user", "tunnel-client"};
        EXPECT_EQ(cards, c.daemon_cards ? all_cards : Json::array({"tunnel-client"}));
        // null when no role radio is ticked, matching a case's null `ticked`.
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

// What is pasted into each field, what each field holds after focus leaves it, and whether
// Continue is enabled both while typing and after leaving.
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
    // The first boot resumes a daemon-user position, which shows the advanced settings; the reload
    // resumes the tunnel-client position, which hides them, and the field cases run under it.
    EXPECT_TRUE(displayed(wizard, "#advanced-wrap")) << "a daemon role has its settings";
    wizard.reload_page();
    EXPECT_FALSE(displayed(wizard, "#advanced-wrap"));

    // Scheme case does not matter and an IP with port and path passes; a URL without http(s),
    // without a host or with a blank inside fails, as does an empty one; a device name of blanks
    // only empties on leaving and blocks Continue.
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
        // Continue is judged from the pasted text itself, before any trimming on leaving.
        EXPECT_EQ(look(wizard, "#server-continue")["disabled"], !c.can_continue) << "while typing";
        // Leaving the focused field is what trims the device name, so the kept values are read
        // after this.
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
    // The trailing blank stays while the device field still has focus.
    EXPECT_EQ(look(wizard, "#device-name")["value"], "Desk 10 ");
    screenshots(wizard, "server");

    // Leaving a field saves the position, with the trimmed texts.
    std::size_t before = wizard.calls().size();
    // Clicking the URL field takes focus from the device name, which trims it to "Desk 10" and
    // saves the position.
    click(wizard, "#server-url");
    EXPECT_EQ(look(wizard, "#device-name")["value"], "Desk 10");
    ASSERT_TRUE(
        eventually([&] { return !args_of(wizard.calls(), "cmd_save_state", before).empty(); }));
    // The last save since the click is the one that must carry both trimmed texts.
    EXPECT_EQ(
        args_of(wizard.calls(), "cmd_save_state", before).back(),
        (Json{{"state", saved("server", "tunnel-client", "https://example.org", "Desk 10")}}));

    before = wizard.calls().size();
    // Continue moves to the token step and saves the same fields with step "token".
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    EXPECT_EQ(args_of(wizard.calls(), "cmd_save_state", before).back(),
              (Json{{"state", saved("token", "tunnel-client", "https://example.org", "Desk 10")}}));
}

// `minutes` is the rounded distance of the expiry at the test's start, `expired` whether the
// expired warning shows and `can_install` whether Continue is enabled.
struct TokenCase {
    const char* name;
    Json answer;
    const char* issuer;  // what the info block shows (the case's key)
    const char* type;
    std::optional<long long> expiry;  // the instant shown, or none for "(no exp)"
    int minutes;                      // how far it lies at the test's start (see below)
    const char* audience;             // the name in the audience warning, or nullptr
    bool expired;
    bool can_install;
    const char* screenshot = nullptr;
};

// Subject and jti are fixed since no case checks them; a null audienceMatches stands for a role
// without an audience rule.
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

// What the page puts after the stamp of an expiry `minutes` away (below
// zero: gone by).
std::string expiry_suffix(int minutes) {
    // e.g. -120 gives " (120 min ago)", 30 gives " (in 30 min)", 0 gives " (in 0 min)", and 60 or
    // more gives nothing.
    if (minutes < 0)
        return " (" + std::to_string(-minutes) + " min ago)";
    if (minutes < 60)
        return " (in " + std::to_string(minutes) + " min)";
    return "";
}

// Seconds since `start` (Unix time) on the clock the page reads.
double page_seconds_since(Wizard& wizard, long long start) {
    // Runs in the page, so it reads the page's Date.now() rather than the test process's clock;
    // the result is fractional seconds.
    return wizard.page()
        .execute("return Date.now() / 1000 - arguments[0];", Json::array({start}))
        .get<double>();
}

// The whole minutes by which an expiry half a minute past a whole minute
// from the start has come nearer after `seconds`.
int minutes_gone(double seconds) {
    // Remaining time is m·60 + 30 − s seconds, so the rounded minutes drop by ceil(s/60) − 1: s =
    // 20 → 0, s = 60 → 0, s = 61 → 1, s = 125 → 2; s ≤ 0 gives 0.
    return seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds / 60)) - 1;
}

TEST(Token, TheCheckRunsOnceAfterTheLastKeystrokeAndItsAnswerGatesInstall) {
    // Half a minute past each whole minute from the test's start, so the
    // minutes the page rounds to are those of the table for the first
    // minute of the test, and one fewer for each whole minute since (on the
    // clock the page reads).
    const long long now = unix_now();
    // Each expiry is now + minutes·60 + 30 (1830 for 30, 7230 for 120, 630 for 10, 1530 for 25,
    // −7170 for −120, −30 for −1); zero or null shows "(no exp)"; a mismatched audience shows its
    // warning and hides the expired one even when the answer says expired.
    const TokenCase cases[] = {
        {"a fresh tunnel token",
         validation("https://one.example", "tunnel_enrollment", "tunnels", now + 1830, false, true),
         "https://one.example", "tunnel_enrollment", now + 1830, 30, nullptr, false, true, "token"},
        {"a token of another type",
         validation("two", "agent_enrollment", "agents", now + 7230, false, false), "two",
         "agent_enrollment", now + 7230, 120, "agent_enrollment", false, false, "token-wrong-type"},
        {"the audience stands in for a missing type",
         validation("three", nullptr, "veltaro-agents", now + 630, false, false), "three",
         "veltaro-agents", now + 630, 10, "veltaro-agents", false, false},
        {"nothing named", validation(nullptr, nullptr, nullptr, now + 1530, false, false), "(none)",
         "(none)", now + 1530, 25, "(none)", false, false},
        {"no expiry counts as expired",
         validation("five", "tunnel_enrollment", "t", nullptr, true, true), "five",
         "tunnel_enrollment", std::nullopt, 0, nullptr, true, false, "token-expired"},
        {"an expiry of zero", validation("six", "tunnel_enrollment", "t", 0, true, true), "six",
         "tunnel_enrollment", std::nullopt, 0, nullptr, true, false},
        {"expired two hours ago",
         validation("seven", "tunnel_enrollment", "t", now - 7170, true, true), "seven",
         "tunnel_enrollment", now - 7170, -120, nullptr, true, false},
        {"a role without an audience rule",
         validation("eight", "agent_enrollment", "a", now + 1830, false, nullptr), "eight",
         "agent_enrollment", now + 1830, 30, nullptr, false, true},
        {"the type is told before the expiry", validation("nine", "x", "a", now - 30, true, false),
         "nine", "x", now - 30, -1, "x", false, false},
    };
    // Answers in call order: one per case, then a rejection for the "not-a-token" paste, then a
    // copy of the first for "token.again.x"; the blank pastes must ask nothing or every later
    // answer slips by one.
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
    // Every token check asked so far, with its arguments.
    auto checks = [&] { return args_of(wizard.calls(), "cmd_validate_token"); };

    // Keystrokes in a burst: one check, 350 ms after the last, of the
    // trimmed text with the role; on the page's clock. The burst comes in
    // one task of the page (one input event per character, as typing
    // gives), so no pause inside it depends on how fast the driver types;
    // the last keystroke is taken as its event starts (before the page's
    // own handler).
    wizard.page().execute(R"js(
        window.lastKey = null;
        window.answerShown = null;
        const field = document.getElementById("token-input");
        document.addEventListener("input", (e) => {
          if (e.target === field) window.lastKey = performance.now();
        }, true);
        const info = document.getElementById("token-info");
        new MutationObserver(() => {
          if (!info.hidden && window.answerShown === null) window.answerShown = performance.now();
        }).observe(info, { attributes: true });)js");
    // Taken before the burst, so the expiry window below opens no later than the page could have
    // asked.
    double asked_at = page_seconds_since(wizard, now);
    wizard.page().execute(R"js(
        const field = document.getElementById("token-input");
        field.focus();
        for (let i = 1; i <= arguments[0].length; ++i) {
          field.value = arguments[0].slice(0, i);
          field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText" }));
        })js",
                          Json::array({"  aaa.bbb.ccc  "}));
    // The check follows the pause, so it is polled until it arrives.
    ASSERT_TRUE(eventually([&] { return checks().size() == 1; }));
    // Past the last keystroke's pause (with room to spare) no other check
    // was asked for.
    fence_at(wizard, wizard.page().execute("return window.lastKey;").get<double>() + 450);
    ASSERT_EQ(checks().size(), 1u);
    // The check carries the text with its blanks trimmed and the saved role.
    EXPECT_EQ(checks()[0], (Json{{"token", "aaa.bbb.ccc"}, {"role", "tunnel-client"}}));
    // answerShown is set the first time token-info's attributes change while it is visible, i.e.
    // when the answer appears.
    ASSERT_TRUE(wait_for(wizard, "window.answerShown !== null"));
    EXPECT_GE(wizard.page().execute("return window.answerShown - window.lastKey;").get<double>(),
              349.0)
        << "checked before the typing had paused for 350 ms (the clock counts whole ms)";

    // Case 0 reuses the burst's check; each later case pastes a distinct "token.i.x", so exactly
    // one new check arrives and i + 1 have been asked in all.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (i > 0) {
            asked_at = page_seconds_since(wizard, now);
            paste(wizard, "#token-input", "token." + std::to_string(i) + ".x");
        }
        ASSERT_TRUE(eventually([&] { return checks().size() == i + 1; }));
        // The issuer is the case's key: waiting for it tells this case's answer from the previous
        // one still on screen.
        ASSERT_TRUE(wait_for(
            wizard, std::string("document.getElementById('token-issuer').textContent === '") +
                        c.issuer + "' && !document.getElementById('token-info').hidden"));
        const double shown_at = page_seconds_since(wizard, now);
        EXPECT_EQ(text_of(wizard, "#token-type"), c.type);
        // The page rounded the minutes at some instant between the paste
        // and now.
        std::vector<std::string> expiries;
        // The page may have rounded at any instant between asking and showing, so every minute
        // count in between is accepted; e.g. asked at 50 s and shown at 70 s allows both 30 and 29
        // minutes for the first case.
        if (c.expiry) {
            // The stamp is formed in the page so it shares the page's locale and time zone.
            const std::string stamp =
                wizard.page()
                    .execute("return new Date(arguments[0] * 1000).toLocaleString();",
                             Json::array({*c.expiry}))
                    .get<std::string>();
            for (int gone = minutes_gone(asked_at); gone <= minutes_gone(shown_at); ++gone)
                expiries.push_back(stamp + expiry_suffix(c.minutes - gone));
        } else {
            expiries.push_back("(no exp)");
        }
        const std::string expiry = text_of(wizard, "#token-expiry");
        EXPECT_NE(std::find(expiries.begin(), expiries.end(), expiry), expiries.end())
            << expiry << " is none of " << Json(expiries).dump();
        EXPECT_EQ(displayed(wizard, "#token-warn-audience"), c.audience != nullptr);
        if (c.audience) {
            EXPECT_EQ(text_of(wizard, "#token-warn-aud-name"), c.audience);
        }
        EXPECT_EQ(displayed(wizard, "#token-warn-expired"), c.expired);
        // A resolved check never shows the parse warning.
        EXPECT_FALSE(displayed(wizard, "#token-warn-parse"));
        EXPECT_EQ(look(wizard, "#token-continue")["disabled"], !c.can_install);
        if (c.screenshot)
            screenshots(wizard, c.screenshot);
    }

    // A rejected check: only the parse warning, not the rejection's text.
    paste(wizard, "#token-input", "not-a-token");
    // The rejected check is the one queued after the cases.
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-warn-parse').hidden"));
    for (const char* other : {"#token-info", "#token-warn-audience", "#token-warn-expired"})
        EXPECT_FALSE(displayed(wizard, other)) << other;
    EXPECT_TRUE(look(wizard, "#token-continue")["disabled"].get<bool>());
    // The rejection's text contains both phrases, but only "token does not have" is absent from
    // the page's hint, so the second search proves the rejection text is not shown.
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
        // Past the pause after the paste (with room to spare).
        fence_at(wizard, page_clock(wizard) + 450);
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
    // Back and forward again brings an empty field, hidden info and Continue disabled.
    EXPECT_EQ(look(wizard, "#token-input")["value"], "");
    EXPECT_FALSE(displayed(wizard, "#token-info"));
    EXPECT_TRUE(look(wizard, "#token-continue")["disabled"].get<bool>());

    // No saved position ever carried a token.
    for (const auto& call : args_of(wizard.calls(), "cmd_save_state")) {
        // Exactly the five keys saved() builds, and no "token." text from any pasted token in any
        // save.
        EXPECT_EQ(call["state"].size(), 5u) << call.dump();
        EXPECT_EQ(call.dump().find("token."), std::string::npos) << call.dump();
    }
}

// From now on each time the page shows or hides the snackbar is kept, on
// the page's clock, as it sets the element's hidden state: {hidden, at,
// text}.
void record_snackbar_times(Wizard& wizard) {
    // Redefines `hidden` on the snackbar element alone, delegating to HTMLElement.prototype's
    // accessor so the page behaves as before while each assignment is logged just before it
    // applies; attribute changes that bypass the property are not seen, and a navigation drops the
    // recorder, so it goes in after each one.
    wizard.page().execute(R"js(
        window.snackbarTimes = [];
        const bar = document.getElementById("snackbar");
        const hidden = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "hidden");
        Object.defineProperty(bar, "hidden", {
          configurable: true,
          get() { return hidden.get.call(this); },
          set(value) {
            window.snackbarTimes.push({ hidden: Boolean(value), at: performance.now(),
                                        text: this.textContent });
            hidden.set.call(this, value);
          },
        });)js");
}

// How long the snackbar stays: once on the page's clock; otherwise read
// from the timer each message sets. The page's first commands wait for a
// file the test writes once it is watching.
TEST(Snackbar, MessagesStayTheirTimeAndUnexpectedErrorsAreShown) {
    // Gate files: an answer with "awaitFile" waits for its path to exist, so recorders can be
    // installed before the answer lands.
    testing::TempDir gates;
    const auto first_detect = gates / "first-detect";
    const auto second_detect = gates / "second-detect";
    const auto third_server = gates / "third-server";
    // Detection answers for three boots: the first two fail once their gates open, the third
    // reports no daemon.
    Json detect =
        Json::array({{{"awaitFile", first_detect.string()}, {"reject", "probe broke"}},
                     {{"awaitFile", second_detect.string()}, {"reject", "probe broke again"}},
                     resolve(kNoDaemon)});
    // Server defaults for four boots; the third waits on its gate and fails, which gives the "Init
    // failed" case, and the fourth serves the final reload.
    Json server = Json::array({resolve(kDefaultServerUrl),
                               resolve(kDefaultServerUrl),
                               {{"awaitFile", third_server.string()}, {"reject", "no default"}},
                               resolve(kDefaultServerUrl)});
    // The first Cancel's exit succeeds; the second fails.
    Json exit = Json::array({resolve(nullptr), reject("event loop gone")});
    Wizard wizard(
        {.commands = with_page_answers(
             Json{{kDetect, detect}, {kServerDefault, server}, {"cmd_exit_wizard", exit}}.dump())});

    // A failed detection: 4000 ms; a new message replaces the shown one
    // and brings its own time.
    ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls()).size() >= 2; },
                           std::chrono::seconds(60)));
    // Installed while the detection still waits, so the snackbar's timer is recorded.
    record_timers(wizard);
    std::ofstream(first_detect) << "go";
    wizard.wait_booted();
    ASSERT_EQ(text_of(wizard, "#snackbar"), "Detection failed: probe broke");
    EXPECT_EQ(snackbar_delay(wizard, "Detection failed: probe broke"), 4000);
    const double first_timer = snackbar_timer_set_at(wizard, "Detection failed: probe broke");
    // An error thrown from a timer reaches the page's error report, which shows "Wizard error:"
    // with the message for 30000 ms.
    wizard.page().execute("setTimeout(() => { throw new Error('boom'); }, 0);");
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent.startsWith('Wizard error:')"));
    EXPECT_NE(text_of(wizard, "#snackbar").find("boom"), std::string::npos)
        << text_of(wizard, "#snackbar");
    EXPECT_EQ(snackbar_delay(wizard, text_of(wizard, "#snackbar")), 30000);
    // An unhandled rejection with a string reason shows that string after "Wizard error: ".
    wizard.page().execute("Promise.reject('nope'); return null;");
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent === 'Wizard error: nope'"));
    EXPECT_EQ(snackbar_delay(wizard, "Wizard error: nope"), 30000);
    // Past the first message's time on the page's clock (with room to
    // spare), its timer has not hidden its successor.
    fence_at(wizard, first_timer + 4000 + 100);
    EXPECT_TRUE(displayed(wizard, "#snackbar")) << "the first message's timer hid its successor";

    // The default time on the page's clock: the message shows at least its
    // 4000 ms, then goes.
    std::size_t boots = wizard.boots();
    std::size_t before = wizard.calls().size();
    // Navigated directly, and only load and detect are awaited, so the recorders go in while the
    // second detection still waits on its gate.
    wizard.page().navigate("veltaro://localhost/index.html");
    ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls(), before).size() >= 2; }));
    record_timers(wizard);
    record_snackbar_times(wizard);
    std::ofstream(second_detect) << "go";
    // Boot counts only rise once a boot completes.
    ASSERT_TRUE(eventually([&] { return wizard.boots() > boots; }, std::chrono::seconds(60)));
    ASSERT_EQ(text_of(wizard, "#snackbar"), "Detection failed: probe broke again");
    EXPECT_EQ(snackbar_delay(wizard, "Detection failed: probe broke again"), 4000);
    ASSERT_TRUE(wait_for(wizard, "document.getElementById('snackbar').hidden"));
    Json times = wizard.page().execute("return window.snackbarTimes;");
    // Exactly two assignments: shown, then hidden by its timer with the same text still in place.
    ASSERT_EQ(times.size(), 2u) << times.dump();
    EXPECT_FALSE(times[0]["hidden"].get<bool>());
    EXPECT_TRUE(times[1]["hidden"].get<bool>());
    EXPECT_EQ(times[1]["text"], "Detection failed: probe broke again");
    EXPECT_GE(times[1]["at"].get<double>() - times[0]["at"].get<double>(), 3999.0)
        << "the message went before its 4000 ms (the clock counts whole ms)";

    // A boot without its defaults stops before showing a step.
    boots = wizard.boots();
    before = wizard.calls().size();
    wizard.page().navigate("veltaro://localhost/index.html");
    // Three calls: load, detect (answered at once now) and the gated server default.
    ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls(), before).size() >= 3; }));
    record_timers(wizard);
    std::ofstream(third_server) << "go";
    ASSERT_TRUE(wait_for(
        wizard, "document.getElementById('snackbar').textContent === 'Init failed: no default'"));
    EXPECT_EQ(snackbar_delay(wizard, "Init failed: no default"), 30000);
    // A boot whose server default fails shows no step and asks nothing after that command.
    EXPECT_TRUE(shown_steps(wizard).empty());
    // A fence lets any late boot announcement arrive before the count is compared.
    fence(wizard);
    EXPECT_EQ(wizard.boots(), boots) << "a failed boot is not announced";
    EXPECT_EQ(commands_of(wizard.calls(), before),
              (std::vector<std::string>{kLoad, kDetect, kServerDefault}));

    // Leaving: Cancel asks the native side to end; when it can't, the
    // page closes its window, which ends the program.
    wizard.reload_page();
    click(wizard, "#welcome-cancel");
    // The first exit command succeeds, so the page does not close its window.
    ASSERT_TRUE(eventually([&] { return args_of(wizard.calls(), "cmd_exit_wizard").size() == 1; }));
    // Once the page has handled the answer (a fence), and the program
    // whatever the page then asked of it (a second one), the window stays.
    fence(wizard);
    fence(wizard);
    // The window is found by its title on the display.
    EXPECT_TRUE(wizard.display().window("Veltaro Setup").has_value());
    try {
        // The second exit command fails, so the page closes its window itself.
        click(wizard, "#welcome-cancel");
    } catch (const std::exception&) {
        // The window may close before the driver has answered the click.
    }
    // Polled, since the window closes after the failed answer arrives.
    EXPECT_TRUE(eventually([&] { return !wizard.display().window("Veltaro Setup").has_value(); }))
        << "the window stayed after the exit command failed";
}

}  // namespace
}  // namespace veltaro::e2e
