// What the screen reader Debian ships, Orca 43, says of the wizard, heard
// through speech-dispatcher's log: a walk from the welcome step to Done and
// a cut download, then a cancelled run, driven by real keys through the X
// server while Orca listens on the session's own accessibility bus. Each key
// is pressed once Orca has said what the last one brought, as a listening
// user waits; what it said is compared message by message, and the token
// is never among it.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/keyboard.hpp"
#include "support/orca.hpp"
#include "support/page.hpp"
#include "support/release.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/service_stand_in.hpp"

namespace veltaro::e2e {
namespace {

using namespace std::chrono_literals;
using Said = std::vector<std::string>;

const char* const kTitle = "Veltaro Setup";

std::string release() {
    return client_release(600'000, 5);
}

// The archive sent in 24 pieces `apart` from each other: with half a
// second, a download of more than ten seconds, the interval at which Orca
// tells a progress bar.
// The archive in small pieces, each sent once its gate is open: `Trickle`
// opens them one after another at a download's pace until Orca has told
// the bar twice, then all the rest, so the bar is heard again however
// slowly Orca comes to its first report on a loaded machine.
struct TrickledDownload {
    testing::Reply reply;
    std::vector<std::shared_ptr<testing::Gate>> gates;
};

TrickledDownload trickled_download(const std::string& archive) {
    TrickledDownload out;
    out.reply.headers = {{"Content-Type", "application/octet-stream"}};
    const std::size_t pieces = 200;
    const std::size_t size = archive.size() / pieces + 1;
    for (std::size_t at = 0; at < archive.size(); at += size) {
        out.gates.push_back(std::make_shared<testing::Gate>());
        out.reply.pieces.push_back(testing::Piece{archive.substr(at, size), 0ms, out.gates.back()});
    }
    return out;
}

// True once `said` holds two reports of the bar ("N percent.").
bool bar_told_twice(const std::vector<std::string>& said) {
    std::size_t told = 0;
    for (const auto& message : said) {
        if (message.size() > 9 && message.ends_with(" percent.") && std::isdigit(message[0]))
            ++told;
    }
    return told >= 2;
}

// Opens the gates of a trickled download on a thread of its own while it
// lives: one every 200 ms until `enough` holds, then all that are left.
class Trickle {
  public:
    Trickle(TrickledDownload& download, std::function<bool()> enough)
        : thread_([&download, enough = std::move(enough)](std::stop_token stop) {
              std::size_t next = 0;
              while (next < download.gates.size() && !stop.stop_requested() && !enough()) {
                  download.gates[next++]->open();
                  std::this_thread::sleep_for(200ms);
              }
              for (; next < download.gates.size(); ++next)
                  download.gates[next]->open();
          }) {}

  private:
    std::jthread thread_;
};

std::string saved_at(const char* step, const std::string& server) {
    return Json{{"schemaVersion", 1},
                {"step", step},
                {"role", "tunnel-client"},
                {"serverUrl", server},
                {"deviceName", "Desk 7"}}
        .dump();
}

// The lines of Orca's debug log that name an event it took in or what it
// spoke, the last 60 of them.
std::string events_of(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        const bool event = line.find("EVENT MANAGER: ") != std::string::npos &&
                           line.find(" for [") != std::string::npos;
        if (event || line.find("SPEECH OUTPUT") != std::string::npos)
            lines.push_back(line.substr(0, 200));
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

// What Orca says of the keys themselves (its key echo, on by default), of
// the selection the web view takes away from a field the focus leaves and
// of a paste (in some runs): Orca's own reports, whose order against the
// page's speech follows the timing of its events. They are left out of
// what is compared.
bool orca_own(const std::string& message) {
    static const char* const kOwn[] = {
        "tab ", "return ",     "space ",           "left control ",
        "v ",   "left shift ", "Text unselected.", "Pasted contents from clipboard."};
    for (const char* own : kOwn) {
        if (message == own)
            return true;
    }
    return false;
}

// A listening user at the keyboard: each key is pressed once Orca has said
// what the last one brought and speech-dispatcher has spoken everything
// Orca gave it.
class Listener {
  public:
    // The user at the wizard's window: Orca has said its title, "Veltaro
    // Setup frame.", before the first key. All that Orca said goes
    // to "speech-{name}.txt" in the artifacts folder, one message a line,
    // once the user goes.
    Listener(Wizard& wizard, std::string name) : orca_(wizard.orca()), name_(std::move(name)) {
        const auto window = wizard.display().window(kTitle);
        if (!window)
            throw std::runtime_error("the wizard's window is not on its X server");
        keys_ = std::make_unique<Keyboard>(wizard.display().name());
        keys_->focus(window->id);
        if (!orca_.wait_for(0, "Veltaro Setup frame.", 15s)) {
            // On a loaded machine the window can take the focus as it maps,
            // before its toolkit has joined the accessibility bus, and Orca
            // never hears of it: the user goes to another window and comes
            // back. Orca then says the frame and, of the web view that has
            // the focus inside it, "grayed." (not always at once).
            wizard.display().cover_and_focus();
            keys_->focus(window->id);
            const std::size_t from = orca_.spoken().size();
            heard(from, "Veltaro Setup frame.");
            orca_.wait_for(from, "grayed.", 10s);
        }
        heard(0, "Veltaro Setup frame.");
    }

    // Presses `key` and answers what Orca said of the page after it, up to
    // `last`.
    Said press(const std::string& key, const std::string& last) {
        const std::size_t from = orca_.spoken().size();
        keys_->press(key);
        return heard(from, last);
    }

    // Pastes the clipboard (Control+V) and answers what Orca said of the
    // page after it, up to `last` (asked once `settled`, a condition in the
    // page, holds), and `last`.
    std::pair<Said, std::string> paste(Wizard& wizard, const std::string& settled,
                                       const std::function<std::string()>& last) {
        const std::size_t from = orca_.spoken().size();
        keys_->press_control("v");
        EXPECT_TRUE(wait_for(wizard, settled, 60s)) << settled;
        const std::string expected = last();
        return {heard(from, expected), expected};
    }

    // Types `text` into the field that has the focus and answers once the
    // page holds `settled` and a fence has come through speech-dispatcher
    // after what Orca had given it by then (what Orca says of the typing
    // itself is not answered).
    void type(Wizard& wizard, const std::string& text, const std::string& settled) {
        keys_->type(text);
        EXPECT_TRUE(wait_for(wizard, settled, 60s)) << settled;
        orca_.fence();
    }

    // What Orca said of the page from the `from`th message on, once `last`
    // is among it.
    Said heard(std::size_t from, const std::string& last) {
        const bool said = orca_.wait_for(from, last, 90s).has_value();
        orca_.fence();
        const Said out = orca_.spoken_since(from);
        if (!said)
            ADD_FAILURE() << "Orca never said \"" << last << "\"; it said " << Json(out).dump()
                          << "\nthe events Orca took in:\n"
                          << events_of(orca_.debug_log());
        return page_speech(out);
    }

    ~Listener() {
        std::filesystem::create_directories(artifacts_dir());
        std::ofstream log(artifacts_dir() / ("speech-" + name_ + ".txt"));
        for (const auto& message : orca_.spoken())
            log << message << "\n";
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Everything Orca has said so far.
    Said all() const { return orca_.spoken(); }
    // What it said from the `from`th message on.
    Said since(std::size_t from) const { return orca_.spoken_since(from); }

    Keyboard& keys() { return *keys_; }

  private:
    static Said page_speech(const Said& said) {
        Said out;
        for (const auto& message : said) {
            if (!orca_own(message))
                out.push_back(message);
        }
        return out;
    }

    Orca& orca_;
    std::string name_;
    std::unique_ptr<Keyboard> keys_;
};

// `said` is `before`, then the download's progress as Orca tells the bar
// (one "N percent." after another, rising, at least twice: the bar is told
// again while the download runs), then `after`.
void expect_progress_between(const Said& said, const Said& before, const Said& after) {
    SCOPED_TRACE(Json(said).dump());
    ASSERT_GE(said.size(), before.size() + after.size());
    EXPECT_EQ(Said(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(before.size())),
              before);
    EXPECT_EQ(Said(said.end() - static_cast<std::ptrdiff_t>(after.size()), said.end()), after);
    const Said progress(said.begin() + static_cast<std::ptrdiff_t>(before.size()),
                        said.end() - static_cast<std::ptrdiff_t>(after.size()));
    EXPECT_GE(progress.size(), 2u);
    int last = -1;
    for (const auto& message : progress) {
        int percent = -1;
        char rest[16] = {};
        ASSERT_EQ(std::sscanf(message.c_str(), "%d percen%15s", &percent, rest), 2) << message;
        EXPECT_EQ(std::string(rest), "t.") << message;
        EXPECT_GT(percent, last) << message;
        last = percent;
    }
}

// Neither the token nor any of its three parts is in anything said.
void expect_never_said(const Said& said, const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot = token.find('.'); dot != std::string::npos;
         start = dot + 1, dot = token.find('.', start))
        parts.push_back(token.substr(start, dot - start));
    parts.push_back(token.substr(start));
    for (const auto& message : said) {
        EXPECT_EQ(message.find(token), std::string::npos) << message;
        for (const auto& part : parts)
            EXPECT_EQ(message.find(part), std::string::npos) << "a part of the token: " << message;
    }
}

std::string tunnel_token() {
    return jwt({{"iss", "https://veltaro.example"},
                {"sub", "enroll"},
                {"token_type", "tunnel_enrollment"},
                {"exp", unix_now() + 3 * 3600}});
}

// What Orca says of the token's details under the field: the group of
// the issuer, type and expiry lines, named by them.
std::function<std::string()> token_details(Wizard& wizard) {
    return [&wizard] { return text_of(wizard, "#token-info") + " panel."; };
}

constexpr const char* kInstallEnabled = "!document.getElementById('token-continue').disabled";

TEST(Speech, AWalkToDoneIsHeardStepByStepAndTheTokenNeverIs) {
    if (auto reason = orca_unavailable())
        GTEST_SKIP() << *reason;
    testing::ServiceStandIn service;
    const std::string archive = release();
    const testing::PublishedArtifact artifact = testing::PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    TrickledDownload download = trickled_download(archive);
    service.set_download_reply(artifact.uri, download.reply);
    const std::string token = tunnel_token();
    service.accept_token(token);
    Wizard wizard({.env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}},
                   .keep_exit_status = true,
                   .accessibility = true,
                   .screen_reader = true,
                   .saved_state = saved_at("welcome", service.origin())});
    wizard.wait_booted();
    Listener user(wizard, "walk-to-done");
    Clipboard clipboard(wizard.display().name(), token);
    const std::string hint =
        "Pre-filled from hostname; edit if you want something more memorable "
        "(e.g. \"Reception PC — ground floor\").";

    // Welcome: the role once, its state and description; the buttons
    // without their arrows.
    EXPECT_EQ(user.press("Tab",
                         "Installs the veltaro CLI and enrolls it, so this machine can "
                         "forward ports through enrolled agents. No daemon."),
              (Said{"landmark Veltaro Setup", "What should this machine be? panel.",
                    "Reach others only — tunnel client.", "selected radio button",
                    "Installs the veltaro CLI and enrolls it, so this machine can forward ports "
                    "through enrolled agents. No daemon."}));
    EXPECT_EQ(user.press("Tab", "Cancel push button."),
              (Said{"leaving panel.", "Cancel push button."}));
    EXPECT_EQ(user.press("Tab", "Continue push button."), (Said{"Continue push button."}));

    // Server: the step's heading and lead; each field's text once.
    EXPECT_EQ(
        user.press("Return", "Where to enroll this machine and what to call it."),
        (Said{"landmark Server + device.", "Where to enroll this machine and what to call it."}));
    EXPECT_EQ(user.press("Tab", "Production: https://app.veltaro.example."),
              (Said{"Server URL entry " + service.origin() + " selected required.",
                    "Production: https://app.veltaro.example."}));
    EXPECT_EQ(user.press("Tab", hint), (Said{"Device name entry Desk 7 selected required.", hint}));

    // Token (Enter in the device field goes on): the heading and lead; the
    // field's placeholder is not spelled out; the paste says what the token
    // is, as the page shows it under the field (its issuer, type and
    // expiry), and nothing of the token itself.
    EXPECT_EQ(user.press("Return",
                         "Paste a tunnel-enrollment token from Admin  right arrow  "
                         "Tunnels."),
              (Said{"landmark Enrollment token.",
                    "Paste a tunnel-enrollment token from Admin  right arrow  Tunnels."}));
    EXPECT_EQ(user.press("Tab", "Stored only in memory, used once. Never persisted to disk."),
              (Said{"Token entry required.",
                    "Stored only in memory, used once. Never persisted to disk."}));
    const auto [pasted, details] = user.paste(wizard, kInstallEnabled, token_details(wizard));
    EXPECT_EQ(pasted, Said{details});
    EXPECT_EQ(details.find("Issuer: https://veltaro.example Token type: tunnel_enrollment "
                           "Expires: "),
              0u)
        << details;

    // Install: the heading and the summary, the bar while the download
    // runs; then Done's text on Finish, last.
    const std::string done = "The tunnel client is installed, enrolled, and on PATH.";
    const std::size_t before_install = user.all().size();
    Trickle trickle(download, [&] { return bar_told_twice(user.since(before_install)); });
    expect_progress_between(user.press("Return", done),
                            {"landmark Installing.", "Installing the tunnel client from " +
                                                         service.origin() + " as “Desk 7”."},
                            {"Finish push button.", done});

    expect_never_said(user.all(), token);
    user.keys().press("Return");
    ASSERT_TRUE(eventually([&] { return wizard.program_exit_status().has_value(); }, 60s))
        << "Enter on Finish left the wizard running";
}

TEST(Speech, ACutDownloadIsHeardAsItsFailureOnRetryAndACancelAsItsPanel) {
    if (auto reason = orca_unavailable())
        GTEST_SKIP() << *reason;
    testing::ServiceStandIn service;
    const std::string archive = release();
    const testing::PublishedArtifact artifact = testing::PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    // The download runs until Orca has told the bar twice, then the
    // connection is closed three quarters in.
    TrickledDownload download = trickled_download(archive);
    download.reply.cut_after = archive.size() * 3 / 4;
    service.set_download_reply(artifact.uri, download.reply);
    const std::string token = tunnel_token();
    service.accept_token(token);
    Wizard wizard({.env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}},
                   .accessibility = true,
                   .screen_reader = true,
                   .saved_state = saved_at("token", service.origin())});
    wizard.wait_booted();
    Listener user(wizard, "cut-download");
    Clipboard clipboard(wizard.display().name(), token);

    // The wizard resumes at the token step; Tab enters its field; the paste
    // says the token's details.
    EXPECT_EQ(user.press("Tab", "Stored only in memory, used once. Never persisted to disk."),
              (Said{"landmark Enrollment token", "Token entry required.",
                    "Stored only in memory, used once. Never persisted to disk."}));
    const auto [pasted, details] = user.paste(wizard, kInstallEnabled, token_details(wizard));
    EXPECT_EQ(pasted, Said{details});

    // The cut: the bar while the download runs, then at once Retry, which
    // says the failure, its step and its message, last.
    const std::string cut_failure =
        "Install failed at: install download installer: reading CLI archive chunk.";
    const std::size_t before_install = user.all().size();
    Trickle trickle(download, [&] { return bar_told_twice(user.since(before_install)); });
    expect_progress_between(user.press("Return", cut_failure),
                            {"landmark Installing.", "Installing the tunnel client from " +
                                                         service.origin() + " as “Desk 7”."},
                            {"Retry push button.", cut_failure});

    // Retry: the next run's download stalls; the focus goes from Retry to
    // Cancel. Cancel: Retry says the panel of the cancelled run.
    auto stall = std::make_shared<testing::Gate>();
    testing::Reply held;
    held.hold = stall;
    service.set_download_reply(artifact.uri, held);
    EXPECT_EQ(user.press("Return", "Cancel push button."), (Said{"Cancel push button."}));
    const std::string cancelled =
        "Install failed at: install download installer: download cancelled.";
    EXPECT_EQ(user.press("Return", cancelled), (Said{"Retry push button.", cancelled}));
    stall->open();

    expect_never_said(user.all(), token);
}

// `said` without what Orca says of the typing in a field, whose last
// messages can come after the next key: its echo of each character (a
// letter, "dot", "slash" or "colon", with or without the key echo's blank)
// and "Selection deleted." when the typing replaced a selection.
Said without_echo(const Said& said) {
    Said out;
    for (const auto& message : said) {
        std::string bare = message;
        if (!bare.empty() && bare.back() == ' ')
            bare.pop_back();
        const bool letter = bare.size() == 1 && std::isalpha(static_cast<unsigned char>(bare[0]));
        if (!letter && bare != "dot" && bare != "slash" && bare != "colon" &&
            bare != "Selection deleted.")
            out.push_back(message);
    }
    return out;
}

TEST(Speech, EnterInTheServerUrlFieldWhileContinueHoldsBackSaysWhyAndTypingGoesOn) {
    if (auto reason = orca_unavailable())
        GTEST_SKIP() << *reason;
    Wizard wizard({.accessibility = true,
                   .screen_reader = true,
                   .saved_state = saved_at("server", "https://veltaro.example")});
    wizard.wait_booted();
    Listener user(wizard, "server-url-reason");
    EXPECT_EQ(user.press("Tab", "Production: https://app.veltaro.example."),
              (Said{"landmark Server + device",
                    "Server URL entry https://veltaro.example selected required.",
                    "Production: https://app.veltaro.example."}));

    struct Case {
        const char* typed;
        const char* reason;
    };
    const Case cases[] = {
        {"example.com", "Start the server URL with https:// or http://."},
        {"ftp://example.com", "Only https:// and http:// server URLs work."},
        {"https://", "Add the server's address after the scheme."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The whole text selected, then typed over.
        user.keys().press_control("a");
        const std::string typed = std::string("document.getElementById('server-url').value === '") +
                                  c.typed +
                                  "' && !document.getElementById('server-url-problem').hidden";
        user.type(wizard, c.typed, typed);
        ASSERT_EQ(text_of(wizard, "#server-url-problem"), c.reason);
        // Enter says why Continue holds back, the focus staying in the
        // field; again at the next Enter.
        EXPECT_EQ(without_echo(user.press("Return", c.reason)), Said{c.reason});
        EXPECT_EQ(without_echo(user.press("Return", c.reason)), Said{c.reason});
        EXPECT_EQ(wizard.page().execute("return document.activeElement.id;"), "server-url");
        // The next letter typed goes into the field ("h" is also Orca's key
        // for the next heading, where the caret is not in a field).
        user.type(
            wizard, "h",
            std::string("document.getElementById('server-url').value === '") + c.typed + "h'");
    }
}

}  // namespace
}  // namespace veltaro::e2e
