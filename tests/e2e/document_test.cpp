// The page document and its style sheet as the web view renders them: the
// elements the page script works on, their texts and states at load, what
// is displayed before the script shows a step, and the palettes.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

// Text (blanks collapsed), hidden and disabled state of each element.
constexpr const char* kDescribe = R"js(
    const out = {};
    for (const selector of arguments[0]) {
      const element = document.querySelector(selector);
      out[selector] = element === null ? null : {
        text: element.textContent.replace(/\s+/g, " ").trim(),
        hidden: element.hidden,
        disabled: element.disabled === true,
      };
    }
    return out;)js";

// A wizard whose page script has started but whose boot waits for ever on
// its first command, so the document stays as it loaded.
struct HeldBoot {
    // Maps cmd_load_state to waiting on a file that never appears, so the page's first command
    // never returns.
    Wizard wizard{{.commands = R"({"cmd_load_state": {"awaitFile": "/nonexistent/never"}})"}};

    // Waits until the first recorded call is cmd_load_state and the document has fully loaded.
    // Throwing in the constructor stops the test before it reads a page whose script has not
    // started.
    HeldBoot() {
        bool waiting = eventually(
            [&] {
                auto calls = wizard.calls();
                return !calls.empty() && calls[0]["command"] == "cmd_load_state" &&
                       wizard.page().execute("return document.readyState;") == "complete";
            },
            std::chrono::seconds(60));
        if (!waiting)
            throw std::runtime_error("the page script did not start");
    }
};

// hidden and disabled default to false, so most entries give only a selector and the expected
// text.
struct Element {
    const char* selector;
    const char* text;
    bool hidden = false;
    bool disabled = false;
};

// Texts are compared after kDescribe collapses whitespace, so nested elements read as one joined
// string, for example "Install failed Retry ← Back to start".
const Element kElements[] = {
    {"nav.step-indicator[aria-label='Wizard progress'] ol", "Welcome Server Token Install Done"},
    {"#step-welcome h1", "Veltaro Setup"},
    {"#step-welcome .lead",
     "One wizard for everything: the always-on daemon (so this machine can be accessed) or the "
     "tunnel client (so you can reach others). No terminal commands required."},
    {"#detect-agent-summary", "Probing…"},
    {"#detect-tunnel-summary", ""},
    {"#detect-ambiguous-warning",
     "Both perUser and perMachine daemon installs detected. The MSI's cleanup custom action will "
     "remove the one not selected.",
     true},
    {"#platform-note",
     "This platform supports the tunnel client only — the daemon roles are Windows-only.", true},
    {"label.radio.role-daemon:has(input[value='daemon-system'])",
     "Be accessed — background service (pre-logon, recommended) perMachine install + "
     "SystemContext: remote control works on the lock screen, UAC dialogs, and admin apps. "
     "Requires admin (UAC prompt)."},
    {"label.radio.role-daemon:has(input[value='daemon-machine'])",
     "Be accessed — attended service perMachine install for all users on this PC, without the "
     "SystemContext swap. Requires admin (UAC prompt) during install."},
    {"label.radio.role-daemon:has(input[value='daemon-user'])",
     "Be accessed — this user only perUser install under my account. No admin password needed."},
    {"label.radio:not(.role-daemon):has(input[value='tunnel-client'])",
     "Reach others only — tunnel client Installs the veltaro CLI and enrolls it, so this machine "
     "can forward ports through enrolled agents. No daemon."},
    {"#cross-flavour-warning",
     "I understand my existing enrollment will be lost; I have a fresh enrollment token from my "
     "administrator.",
     true},
    {"#welcome-cancel.secondary", "Cancel"},
    {"#welcome-continue", "Continue →", false, true},
    {"#step-server h1", "Server + device"},
    {"label.field:has(#server-url) small.muted", "Production: https://app.veltaro.example"},
    {"label.field:has(#device-name) small",
     "Pre-filled from hostname; edit if you want something more memorable (e.g. \"Reception PC — "
     "ground floor\")."},
    {"#advanced-wrap.card > summary", "Advanced options (optional)"},
    {"label.field.checkline:has(#adv-overlay)",
     "Join the overlay network (private mesh between your devices)"},
    {"label.field:has(#adv-tunnel-routes)",
     "Tunnel subnet routes Comma-separated CIDRs for the tunnel/SOCKS mesh."},
    {"#server-back.secondary", "← Back"},
    {"#server-continue", "Continue →", false, true},
    {"#token-lead.lead", "Paste a fresh token from the Veltaro admin UI."},
    {"label.field:has(#token-input) small",
     "Stored only in memory, used once. Never persisted to disk."},
    {"#token-info.info", "Issuer: – Token type: – Expires: –", true},
    {"#token-warn-audience.warning",
     "This is not a tunnel-enrollment token (token type is ). You'll get one from Admin → "
     "Tunnels; the agent-enrollment token from Admin → Agents is a different one.",
     true},
    {"#token-warn-expired.error",
     "This token has already expired. Ask your admin to issue a new one.", true},
    {"#token-warn-parse.error",
     "Could not parse this as a JWT. Make sure you copied the whole token (three dot-separated "
     "parts).",
     true},
    {"#token-continue", "Install →", false, true},
    {"#step-install h1", "Installing"},
    {"#install-checklist.checklist", ""},
    {"#install-progress", "", true},
    {"#install-error.error", "Install failed Retry ← Back to start", true},
    {"#force-kill-confirm.warning",
     "Force-kill the MSI installer? This terminates msiexec mid-run and may leave a partial "
     "install that needs manual cleanup (re-run this wizard or uninstall from Windows Settings). "
     "Back Force-kill installer",
     true},
    {"#install-cancel.secondary", "Cancel"},
    {"#done-lead.lead", "Installed and enrolled."},
    {"#done-principal-label", "Enrolled ID"},
    {"#done-flavour-label", "Mode", true},
    {"#done-binary-label", "CLI installed at", true},
    {"#done-config-label", "Config saved to", true},
    {"#done-path-note.info",
     "The veltaro CLI is on your PATH after you open a new shell. If it isn't found, run it "
     "directly via the path above.",
     true},
    {"#done-systemcontext-note.info",
     "SystemContext mode active. The perMachine MSI is installed, the daemon is enrolled, and the "
     "SCM service runs with ROZODUVE_DUZERA_VIROZI_VODA=1 in its Environment block. Remote control "
     "can now drive the Windows lock screen, UAC dialogs, and admin apps when an operator "
     "connects from the browser. To disable SystemContext mode later, run veltarod "
     "disable-system-context from an elevated shell, or re-run this wizard and pick the "
     "attended-service role.",
     true},
    {"#done-finish", "Finish"},
    {"#snackbar.snackbar", "", true},
};

// Asks for every selector in one script call. A selector that matches nothing comes back null.
TEST(Document, ElementsCarryTheirTextsAndStatesAtLoad) {
    HeldBoot held;
    Wizard& wizard = held.wizard;
    Json selectors = Json::array();
    for (const auto& element : kElements)
        selectors.push_back(element.selector);
    Json seen = wizard.page().execute(kDescribe, Json::array({selectors}));
    for (const auto& element : kElements) {
        const Json& found = seen[element.selector];
        // ASSERT stops at the first missing element, naming its selector, rather than comparing
        // fields of null.
        ASSERT_TRUE(found.is_object()) << "no element " << element.selector;
        EXPECT_EQ(found["text"], element.text) << element.selector;
        EXPECT_EQ(found["hidden"], element.hidden) << element.selector;
        EXPECT_EQ(found["disabled"], element.disabled) << element.selector;
    }

    // The placeholder check changes the token field: it types "e", fires input, then clears it and
    // fires input again. So the field ends empty, as it loaded.
    Json frame = wizard.page().execute(R"js(
        const app = document.querySelector("body > main#app");
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          title: document.title,
          viewport: document.querySelector("meta[name=viewport]").content,
          order: Array.from(app.children).map((e) => e.id || e.className),
          steps: Array.from(document.querySelectorAll(".step-indicator li")).map((li) => li.dataset.step),
          roles: Array.from(document.querySelectorAll("input[name=role]")).map((i) => i.value),
          ticked: document.querySelectorAll("input[name=role]:checked").length,
          boxes: ["adv-overlay", "adv-local-subnets", "adv-auto-grant", "cross-flavour-ack"]
                   .map((id) => document.getElementById(id).checked),
          advancedOpen: document.getElementById("advanced-wrap").open,
          module: document.querySelector("body > script:last-child").type,
          placeholder: (() => {
            const drawn = document.getElementById("token-placeholder");
            const field = document.getElementById("token-input");
            const shown = () => getComputedStyle(drawn).display !== "none";
            const out = { text: drawn.textContent, attribute: field.placeholder, empty: shown() };
            field.value = "e";
            field.dispatchEvent(new Event("input"));
            out.typed = shown();
            field.value = "";
            field.dispatchEvent(new Event("input"));
            out.cleared = shown();
            return out;
          })(),
          rows: document.getElementById("token-input").rows,
          fill: getComputedStyle(document.getElementById("progress-fill")).width,
          fillGrows: [getComputedStyle(document.getElementById("progress-fill")).transitionProperty,
                      getComputedStyle(document.getElementById("progress-fill")).transitionDuration],
        };)js");
    EXPECT_EQ(frame["lang"], "en");
    EXPECT_EQ(frame["charset"], "UTF-8");
    EXPECT_EQ(frame["title"], "Veltaro Setup");
    EXPECT_EQ(frame["viewport"], "width=device-width, initial-scale=1.0");
    // A child without an id is listed by its class name, which is how the nav shows up as
    // step-indicator.
    EXPECT_EQ(frame["order"], (Json{"step-indicator", "step-welcome", "step-server", "step-token",
                                    "step-install", "step-done", "snackbar"}));
    EXPECT_EQ(frame["steps"], (Json{"welcome", "server", "token", "install", "done"}));
    EXPECT_EQ(frame["roles"],
              (Json{"daemon-system", "daemon-machine", "daemon-user", "tunnel-client"}));
    EXPECT_EQ(frame["ticked"], 0);
    // In order, the values are for adv-overlay, adv-local-subnets, adv-auto-grant and
    // cross-flavour-ack; only the middle two start ticked.
    EXPECT_EQ(frame["boxes"], (Json{false, true, true, false}));
    EXPECT_EQ(frame["advancedOpen"], false);
    EXPECT_EQ(frame["module"], "module");
    // The token field's placeholder is drawn over it, not given to it (a
    // screen reader would read it out).
    EXPECT_EQ(frame["placeholder"]["text"], "eyJhbGciOi...");
    EXPECT_EQ(frame["placeholder"]["attribute"], "");
    // Shown means the drawn element's computed display is anything but none.
    EXPECT_EQ(frame["placeholder"]["empty"], true) << "shown while the field is empty";
    EXPECT_EQ(frame["placeholder"]["typed"], false) << "hidden while the field holds text";
    EXPECT_EQ(frame["placeholder"]["cleared"], true);
    EXPECT_EQ(frame["rows"], 4);
    // The progress bar starts at zero width and animates only its width, over 0.2s.
    EXPECT_EQ(frame["fill"], "0%");
    EXPECT_EQ(frame["fillGrows"], (Json{"width", "0.2s"}));
}

// Checks that the hidden attribute beats any display value a class sets, on sections and on role
// cards.
TEST(Document, TheHiddenStateIsNeverDisplayedWhateverTheClassLaysOut) {
    HeldBoot held;
    Wizard& wizard = held.wizard;
    // Before the page script shows a step only the indicator is displayed.
    Json shown = wizard.page().execute(R"js(
        return Array.from(document.querySelectorAll("#app > *"))
          .filter((e) => getComputedStyle(e).display !== "none").map((e) => e.className);)js");
    // Classes are compared, so the one displayed child is the nav with class step-indicator.
    EXPECT_EQ(shown, Json::array({"step-indicator"}));

    // Unhiding the welcome section shows it as flex. Hiding a role card, whose class lays it out
    // as flex, must then give none. The snackbar, once unhidden, must be fixed-positioned.
    Json displays = wizard.page().execute(R"js(
        const display = (e) => getComputedStyle(e).display;
        const section = document.getElementById("step-welcome");
        const card = document.querySelector(".role-daemon");
        const out = { hiddenSection: display(section) };
        section.hidden = false;
        out.section = display(section);
        out.card = display(card);
        card.hidden = true;
        out.hiddenCard = display(card);
        document.getElementById("snackbar").hidden = false;
        out.snackbar = getComputedStyle(document.getElementById("snackbar")).position;
        return out;)js");
    EXPECT_EQ(displays["hiddenSection"], "none");
    EXPECT_EQ(displays["section"], "flex");
    EXPECT_EQ(displays["card"], "flex");
    EXPECT_EQ(displays["hiddenCard"], "none");
    EXPECT_EQ(displays["snackbar"], "fixed");
}

// One custom property with its expected value in each colour scheme.
struct Palette {
    const char* property;
    const char* light;
    const char* dark;
};

// Values are compared as trimmed strings, so each must match the style sheet's spelling exactly,
// including lowercase hex.
const Palette kPalette[] = {
    {"--bg", "#ffffff", "#0f172a"},           {"--bg-elevated", "#f9fafb", "#1e293b"},
    {"--fg", "#1a1a1a", "#e5e7eb"},           {"--fg-strong", "#0f172a", "#f1f5f9"},
    {"--muted", "#6b7280", "#94a3b8"},        {"--accent", "#2563eb", "#3b82f6"},
    {"--accent-hover", "#1d4ed8", "#60a5fa"}, {"--accent-fg", "#ffffff", "#0f172a"},
    {"--border", "#e5e7eb", "#334155"},       {"--warning-bg", "#fef3c7", "#422006"},
    {"--warning-fg", "#92400e", "#fbbf24"},   {"--warning-border", "#fbbf24", "#92400e"},
    {"--error-bg", "#fef2f2", "#450a0a"},     {"--error-fg", "#991b1b", "#fca5a5"},
    {"--error-border", "#f87171", "#991b1b"}, {"--info-bg", "#eff6ff", "#0c1e3a"},
    {"--info-fg", "#1e40af", "#93c5fd"},      {"--info-border", "#60a5fa", "#1e3a8a"},
    {"--success-fg", "#047857", "#34d399"},
};

// A fresh wizard is started for each scheme, 2 and then 1. Scheme 1 expects the dark column, and
// any other value, here 2, expects the light one.
TEST(Document, PalettesFollowTheColourScheme) {
    for (unsigned scheme : {2u, 1u}) {
        Wizard wizard({.color_scheme = scheme});
        wizard.wait_booted();
        Json names = Json::array();
        for (const auto& entry : kPalette)
            names.push_back(entry.property);
        // Reads all properties in one call and returns them in the order of names, so index i
        // lines up with kPalette[i].
        Json values = wizard.page().execute(R"js(
            const style = getComputedStyle(document.documentElement);
            return { scheme: style.colorScheme,
                     values: arguments[0].map((name) => style.getPropertyValue(name).trim()) };)js",
                                            Json::array({names}));
        // color-scheme reads "light dark" whichever scheme is set; only the custom properties'
        // values differ.
        EXPECT_EQ(values["scheme"], "light dark");
        for (std::size_t i = 0; i < std::size(kPalette); ++i) {
            const char* expected = scheme == 1 ? kPalette[i].dark : kPalette[i].light;
            EXPECT_EQ(values["values"][i], expected)
                << kPalette[i].property << " scheme " << scheme;
        }
    }
}

}  // namespace
}  // namespace veltaro::e2e
