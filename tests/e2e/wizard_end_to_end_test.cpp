// The whole wizard with the real command table against the service
// stand-in on 127.0.0.1, driven through its window as a person would: a
// tunnel-client install from the welcome step to Finish, the files it
// leaves, a second launch during the install; the faults a server can
// cause, shown as plain text, each gone on Retry once the server is mended;
// texts as long as a server's answer may be, shown while the page goes on
// answering; and the limits of the machine itself: a file-size limit below
// the release's size, a state file and configuration of 3 GiB.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/page.hpp"
#include "support/release.hpp"
#include "support/wizard.hpp"
#include "veltaro/base/http.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

namespace veltaro::e2e {
namespace {

namespace fs = std::filesystem;
using testing::PublishedArtifact;
using testing::Reply;
using testing::ServiceStandIn;

const char* const kClient = kReleaseClient;

std::string release(std::size_t padding) {
    return client_release(padding);
}

std::string megabytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string host_name() {
    utsname name{};
    ::uname(&name);
    return name.nodename;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string tunnel_token() {
    return jwt({{"iss", "https://veltaro.example"},
                {"sub", "enroll"},
                {"token_type", "tunnel_enrollment"},
                {"exp", unix_now() + 3 * 3600}});
}

bool step_shown(Wizard& wizard, const std::string& step) {
    return wait_for(wizard, "!document.getElementById('step-" + step + "').hidden",
                    std::chrono::seconds(60));
}

std::map<std::string, std::optional<std::string>> pointing_at(const ServiceStandIn& service) {
    return {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}};
}

// Saves the position of a wizard at the token step of a tunnel-client
// install from `server` as `device`, loads the page again to resume there,
// enters `token` and waits until it may go on.
void resume_at_the_token_step(Wizard& wizard, const std::string& server, const char* device,
                              const std::string& token) {
    const fs::path saved = wizard.folder() / "data" / "veltaro-setup" / "wizard-state.json";
    fs::create_directories(saved.parent_path());
    std::ofstream(saved) << Json{
        {"schemaVersion", 1},
        {"step", "token"},
        {"role", "tunnel-client"},
        {"serverUrl", server},
        {"deviceName", device}}.dump(2);
    wizard.reload_page();
    ASSERT_TRUE(step_shown(wizard, "token"));
    type(wizard, "#token-input", token);
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
}

TEST(EndToEnd, ATunnelClientInstallFromWelcomeToFinish) {
    ServiceStandIn service;
    const std::string archive = release(2'400'000);
    PublishedArtifact artifact = PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    // The download stops halfway until the test lets it go on.
    auto halfway = std::make_shared<testing::Gate>();
    const std::size_t half = archive.size() / 2;
    Reply held;
    held.headers = {{"Content-Type", "application/octet-stream"}};
    held.pieces = {testing::Piece{archive.substr(0, half)},
                   testing::Piece{archive.substr(half), std::chrono::milliseconds(0), halfway}};
    service.set_download_reply(artifact.uri, held);
    const std::string token = tunnel_token();
    service.accept_token(token);

    Wizard wizard({.color_scheme = 2u, .env = pointing_at(service)});
    wizard.wait_booted();
    const fs::path home = wizard.folder() / "home";

    // Welcome: this platform has the tunnel client only.
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"welcome"});
    EXPECT_EQ(text_of(wizard, "#detect-agent-summary"),
              "Daemon: not available on this platform (Windows-only).");
    EXPECT_EQ(text_of(wizard, "#detect-tunnel-summary"),
              "Tunnel client: not configured on this machine.");
    EXPECT_TRUE(displayed(wizard, "#platform-note"));
    EXPECT_FALSE(displayed(wizard, "label.role-daemon"));
    EXPECT_TRUE(look(wizard, "#welcome-continue")["disabled"].get<bool>());
    click(wizard, "input[value='tunnel-client']");
    EXPECT_FALSE(look(wizard, "#welcome-continue")["disabled"].get<bool>());
    screenshots(wizard, "e2e-welcome");
    click(wizard, "#welcome-continue");

    // Server: the defaults, replaced by the stand-in and a device name.
    ASSERT_TRUE(step_shown(wizard, "server"));
    EXPECT_EQ(look(wizard, "#server-url")["value"], "https://app.veltaro.example");
    EXPECT_EQ(look(wizard, "#device-name")["value"], host_name());
    type_over(wizard, "#server-url", service.origin());
    type_over(wizard, "#device-name", "Desk 7");
    EXPECT_EQ(look(wizard, "#server-url")["value"], service.origin());
    EXPECT_EQ(look(wizard, "#device-name")["value"], "Desk 7");
    EXPECT_FALSE(look(wizard, "#server-continue")["disabled"].get<bool>());
    screenshots(wizard, "e2e-server");
    click(wizard, "#server-continue");

    // Token: checked by the native side.
    ASSERT_TRUE(step_shown(wizard, "token"));
    type(wizard, "#token-input", token);
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    EXPECT_EQ(text_of(wizard, "#token-issuer"), "https://veltaro.example");
    EXPECT_EQ(text_of(wizard, "#token-type"), "tunnel_enrollment");
    screenshots(wizard, "e2e-token");
    click(wizard, "#token-continue");

    // Install: the checklist fills up to the download, held halfway.
    ASSERT_TRUE(step_shown(wizard, "install"));
    EXPECT_EQ(text_of(wizard, "#install-summary"),
              "Installing the tunnel client from " + service.origin() + " as “Desk 7”.");
    ASSERT_TRUE(wait_for(wizard, "document.getElementById('progress-label').textContent !== ''"));
    const std::string total = megabytes(archive.size());
    EXPECT_TRUE(displayed(wizard, "#install-progress"));
    const std::string label = text_of(wizard, "#progress-label");
    EXPECT_NE(label.find(" MB of " + total + " MB ("), std::string::npos) << label;
    Json rows = checklist(wizard);
    ASSERT_EQ(rows.size(), 6u) << rows.dump();
    EXPECT_EQ(rows[0], (Json{"running", "Install started"}));
    EXPECT_EQ(rows[2][0], "ok");
    EXPECT_EQ(rows[3], (Json{"running", "Resolving download URL (linux-x86_64)"}));
    EXPECT_EQ(rows[4], (Json{"ok", "Resolved tag v0.4.48 (" + total + " MB)"}));
    EXPECT_EQ(rows[5], (Json{"running", "Downloading"}));
    screenshots(wizard, "e2e-install");

    // A second launch meanwhile hands over, and the page says why nothing
    // else happens.
    record_timers(wizard);
    EXPECT_EQ(wizard.launch_again(), 0);
    const char* running = "Wizard is already running — finish the current install first.";
    ASSERT_TRUE(wait_for(
        wizard,
        std::string("document.getElementById('snackbar').textContent === '") + running + "'"));
    EXPECT_TRUE(displayed(wizard, "#snackbar"));
    EXPECT_EQ(snackbar_delay(wizard, running), 4000);
    screenshots(wizard, "e2e-second-launch");

    halfway->open();
    ASSERT_TRUE(step_shown(wizard, "done"));
    const fs::path link = home / ".local" / "bin" / "veltaro";
    const fs::path client =
        home / ".local" / "opt" / "veltaro-tunnel" / "veltaro-tunnel" / "veltaro";
    const fs::path config = wizard.folder() / "config" / "veltaro-tunnel" / "config.toml";
    Json all = rows;
    for (const auto& [row_class, text] : std::vector<std::pair<std::string, std::string>>{
             {"ok", "Download verified (SHA256)"},
             {"running", "Extracting archive"},
             {"ok", "Extracted. Binary at " + client.string()},
             {"running", "Wiring up PATH"},
             {"ok", "Integration: PATH updated; shortcut skipped"},
             {"running", "Enrolling with Veltaro"},
             {"ok", "Enrolled (tunnel_client tc-0001)"},
             {"ok", "Done"}})
        all.push_back(Json::array({row_class, text}));
    EXPECT_EQ(checklist(wizard), all);
    // Every stage of the finished install is marked done.
    for (const auto& row : checklist_marks(wizard))
        EXPECT_EQ(row[2], "✓") << row.dump();

    // Done: the report.
    EXPECT_EQ(text_of(wizard, "#done-lead"),
              "The tunnel client is installed, enrolled, and on PATH.");
    EXPECT_EQ(text_of(wizard, "#done-principal-label"), "Tunnel client ID");
    EXPECT_EQ(text_of(wizard, "#done-principal-id"), "tc-0001");
    EXPECT_EQ(text_of(wizard, "#done-tenant-id"), "tenant-0001");
    EXPECT_EQ(text_of(wizard, "#done-role"), "Tunnel client");
    EXPECT_EQ(text_of(wizard, "#done-tag"), "v0.4.48");
    EXPECT_EQ(text_of(wizard, "#done-binary-path"), link.string());
    EXPECT_EQ(text_of(wizard, "#done-config-path"), config.string());
    EXPECT_FALSE(displayed(wizard, "#done-flavour"));
    EXPECT_TRUE(displayed(wizard, "#done-path-note"));
    screenshots(wizard, "e2e-done", "#done-finish");

    // On disk: the client unpacked, linked onto PATH, its configuration
    // for the owner only, and the saved position without the token.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::canonical(link), client);
    EXPECT_EQ(testing::read_file(client), kClient);
    EXPECT_EQ(mode_of(client) & 0111, 0111u);
    EXPECT_EQ(mode_of(config), 0600u);
    const std::string toml = testing::read_file(config);
    EXPECT_NE(toml.find("server_url = \"" + service.origin() + "\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("tunnel_client_token = \"client-token-0001\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("machine_name = \"Desk 7\""), std::string::npos) << toml;
    const fs::path saved = wizard.folder() / "data" / "veltaro-setup" / "wizard-state.json";
    ASSERT_TRUE(eventually(
        [&] { return testing::read_file(saved).find("\"done\"") != std::string::npos; }));
    Json state = Json::parse(testing::read_file(saved));
    EXPECT_EQ(state, (Json{{"schemaVersion", 1},
                           {"step", "done"},
                           {"role", "tunnel-client"},
                           {"serverUrl", service.origin()},
                           {"deviceName", "Desk 7"}}));

    // The server got the token and the device name; neither the token nor
    // the client's secret reached the log.
    bool enrolled = false;
    for (const auto& request : service.server().requests()) {
        if (request.path != testing::kTunnelEnrollPath)
            continue;
        Json body = Json::parse(request.body);
        EXPECT_EQ(body["enrollment_token"], token);
        EXPECT_EQ(body["machine_name"], "Desk 7");
        enrolled = true;
    }
    EXPECT_TRUE(enrolled);
    const std::string log = wizard.program_stdout() + wizard.program_stderr();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("client-token-0001"), std::string::npos);

    try {
        click(wizard, "#done-finish");
    } catch (const std::exception&) {
        // The program may end before the driver has answered the click.
    }
    EXPECT_TRUE(eventually([&] { return !wizard.display().window("Veltaro Setup").has_value(); }))
        << "Finish left the window open";
}

// Markup in what the server sends, which the page must show as text.
std::string markup(int n) {
    return "<img src=x onerror=window.injected=" + std::to_string(n) + ">";
}

TEST(EndToEnd, ServerFaultsShowAsPlainTextAndRetryGoesOnOnceTheyAreMended) {
    ServiceStandIn service;
    const std::string archive = release(1000);
    PublishedArtifact artifact = PublishedArtifact::of(archive);
    artifact.tag = markup(1);
    PublishedArtifact tampered = artifact;
    tampered.digest = testing::sha256_digest_of("another release");
    service.publish("linux-x86_64", tampered);
    const std::string token = tunnel_token();

    Wizard wizard({.color_scheme = 2u, .env = pointing_at(service)});
    wizard.wait_booted();
    // Resume at the token step, from a saved position.
    ASSERT_NO_FATAL_FAILURE(resume_at_the_token_step(wizard, service.origin(), "Desk 8", token));

    // A digest that doesn't match.
    click(wizard, "#token-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden",
                         std::chrono::seconds(60)));
    const fs::path staged =
        wizard.folder() / "tmp" / "veltaro-setup" / artifact.tag / artifact.filename;
    const std::string mismatch =
        "SHA256 mismatch for " + staged.string() + " — staged file deleted; please retry";
    EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed at: install");
    EXPECT_EQ(text_of(wizard, "#install-error-message"), mismatch);
    EXPECT_FALSE(fs::exists(staged));
    Json rows = checklist(wizard);
    ASSERT_EQ(rows.size(), 8u) << rows.dump();
    EXPECT_EQ(rows[4], (Json{"ok", "Resolved tag " + markup(1) + " (0.0 MB)"}));
    EXPECT_EQ(rows[5], (Json{"running", "Downloading"}));
    EXPECT_EQ(rows[6],
              (Json{"warning", "Download not verified (its SHA256 digest did not match)"}));
    EXPECT_EQ(rows[7], (Json{"error", "Error at install: " + mismatch}));
    Json panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    screenshots(wizard, "e2e-mismatch");

    // The release mended; now the enrollment is refused with a body that
    // holds markup.
    service.publish("linux-x86_64", artifact);
    service.set_tunnel_enroll_reply(Reply::text(403, markup(2) + "not this token"));
    click(wizard, "#install-retry");
    ASSERT_TRUE(wait_for(
        wizard,
        "!document.getElementById('install-error').hidden && "
        "document.getElementById('install-error-message').textContent.startsWith('enrollment')",
        std::chrono::seconds(60)));
    EXPECT_EQ(
        text_of(wizard, "#install-error-message"),
        "enrollment: enrollment failed (HTTP 403 Forbidden): " + markup(2) + "not this token");
    // Below the whole checklist of a run that got as far as its enrollment,
    // the panel is brought into sight; every stage before the enrollment
    // is marked done, the enrollment failed.
    panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    Json marks = checklist_marks(wizard);
    ASSERT_GE(marks.size(), 2u) << marks.dump();
    EXPECT_EQ(marks[marks.size() - 2], (Json{"running", "Enrolling with Veltaro", "✗"}));
    for (std::size_t i = 0; i + 2 < marks.size(); ++i)
        EXPECT_EQ(marks[i][2], marks[i][0] == "warning" ? "⚠" : "✓") << marks[i].dump();
    screenshots(wizard, "e2e-enrollment-refused");

    // Mended as well: the identity handed out holds markup too.
    Json identity = {{"tunnel_client_id", markup(3)},
                     {"tenant_id", "<b>tenant</b>" + markup(4)},
                     {"tunnel_client_token", "client-token-0002"}};
    service.set_tunnel_enroll_reply(Reply::json(200, identity.dump()));
    click(wizard, "#install-retry");
    ASSERT_TRUE(step_shown(wizard, "done"));
    EXPECT_EQ(text_of(wizard, "#done-principal-id"), markup(3));
    EXPECT_EQ(text_of(wizard, "#done-tenant-id"), "<b>tenant</b>" + markup(4));
    EXPECT_EQ(text_of(wizard, "#done-tag"), markup(1));
    EXPECT_EQ(checklist(wizard).back(), (Json{"ok", "Done"}));
    screenshots(wizard, "e2e-markup-done");

    // Nothing of it became an element, and nothing ran.
    Json page = wizard.page().execute(R"js(
        return { images: document.querySelectorAll("img").length,
                 bold: document.querySelectorAll("b").length,
                 injected: window.injected === undefined ? null : window.injected };)js");
    EXPECT_EQ(page["images"], 0);
    EXPECT_EQ(page["bold"], 0);
    EXPECT_TRUE(page["injected"].is_null()) << page.dump();
}

// What the page shows of `text` (of single-byte characters): the whole
// text up to 20,000 characters, else its first and last 10,000 around "…".
std::string shown_of(const std::string& text) {
    if (text.size() <= 20'000)
        return text;
    return text.substr(0, 10'000) + "…" + text.substr(text.size() - 10'000);
}

// `text` followed by as many `fill` as make `answer(text)` as long as the
// largest answer the wizard reads (http::kMaxAnswerBytes).
template <typename Answer>
std::string filled_to_the_cap(std::string text, char fill, const Answer& answer) {
    text.append(http::kMaxAnswerBytes - answer(text).size(), fill);
    EXPECT_EQ(answer(text).size(), http::kMaxAnswerBytes);
    return text;
}

// A server's text can be as long as its answer: the lookup's tag or file
// name, each with markup in it, fail the run where they become a folder or
// a file. The page shows the failure (such a text shortened to its start and
// end) and answers at once; a row that said "Resolved tag" with a tag of
// 300,000 characters once held the page for minutes.
TEST(EndToEnd, ATagOrFileNameAsLongAsAnAnswerFailsTheRunAndThePageAnswers) {
    struct Case {
        const char* name;
        bool file_name;  // else the tag
    };
    for (const Case& c : {Case{"the tag", false}, Case{"the file name", true}}) {
        SCOPED_TRACE(c.name);
        ServiceStandIn service;
        const std::string archive = release(1000);
        PublishedArtifact artifact = PublishedArtifact::of(archive);
        std::string& text = c.file_name ? artifact.filename : artifact.tag;
        text = filled_to_the_cap(markup(1), 'L', [&](const std::string& candidate) {
            PublishedArtifact published = artifact;
            (c.file_name ? published.filename : published.tag) = candidate;
            return published.health_json();
        });
        service.publish("linux-x86_64", artifact);

        Wizard wizard({.color_scheme = 2u, .env = pointing_at(service)});
        wizard.wait_booted();
        ASSERT_NO_FATAL_FAILURE(
            resume_at_the_token_step(wizard, service.origin(), "Desk 8", tunnel_token()));
        click(wizard, "#token-continue");
        ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden",
                             std::chrono::seconds(60)));
        EXPECT_TRUE(answers(wizard)) << "the page no longer answers";

        const fs::path staging = wizard.folder() / "tmp" / "veltaro-setup" / artifact.tag;
        const std::string message =
            c.file_name ? "download installer: creating staging file " +
                              (staging / artifact.filename).string()
                        : "download installer: creating staging dir " + staging.string();
        EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed at: install");
        EXPECT_EQ(text_of(wizard, "#install-error-message"), shown_of(message));
        Json rows = checklist(wizard);
        ASSERT_GE(rows.size(), 5u) << rows.dump().substr(0, 2000);
        EXPECT_EQ(rows[4], (Json{"ok", shown_of("Resolved tag " + artifact.tag + " (" +
                                                megabytes(archive.size()) + " MB)")}));
        EXPECT_EQ(rows.back(), (Json{"error", shown_of("Error at install: " + message)}));
        EXPECT_FALSE(look(wizard, "#install-retry")["disabled"].get<bool>());
        screenshots(wizard, std::string("e2e-long-") + (c.file_name ? "file-name" : "tag"),
                    "#install-error");

        Json page = wizard.page().execute(R"js(
            return { images: document.querySelectorAll("img").length,
                     injected: window.injected === undefined ? null : window.injected };)js");
        EXPECT_EQ(page["images"], 0);
        EXPECT_TRUE(page["injected"].is_null()) << page.dump();
    }
}

// The identity an enrollment hands out can be as long as its answer too: the
// run goes on to Done, which shows it shortened, and the page answers. A
// text is cut between whole characters (a character outside the BMP is two
// UTF-16 units in the page).
TEST(EndToEnd, AnIdentityAsLongAsAnAnswerReachesDoneAndThePageAnswers) {
    ServiceStandIn service;
    service.publish("linux-x86_64", PublishedArtifact::of(release(1000)));
    const std::string token = tunnel_token();
    service.accept_token(token);
    std::string faces;
    for (int i = 0; i < 20'000; ++i)
        faces += "😀";
    // Each 10,000-unit half would end (or start) in the middle of a face.
    const std::string tenant = "t" + faces + "t";
    std::string shown_faces;
    for (int i = 0; i < 4'999; ++i)
        shown_faces += "😀";
    const auto answer = [&](const std::string& id) {
        return Json{{"tunnel_client_id", id},
                    {"tenant_id", tenant},
                    {"tunnel_client_token", "client-token-0001"}}
            .dump();
    };
    const std::string id = filled_to_the_cap(markup(3), 'I', answer);
    service.set_tunnel_enroll_reply(Reply::json(200, answer(id)));

    Wizard wizard({.color_scheme = 2u, .env = pointing_at(service)});
    wizard.wait_booted();
    ASSERT_NO_FATAL_FAILURE(resume_at_the_token_step(wizard, service.origin(), "Desk 8", token));
    click(wizard, "#token-continue");
    ASSERT_TRUE(step_shown(wizard, "done"));
    EXPECT_TRUE(answers(wizard)) << "the page no longer answers";

    EXPECT_EQ(text_of(wizard, "#done-principal-id"), shown_of(id));
    EXPECT_EQ(text_of(wizard, "#done-tenant-id"), "t" + shown_faces + "…" + shown_faces + "t");
    EXPECT_EQ(text_of(wizard, "#done-tag"), "v0.4.48");
    Json rows = checklist(wizard);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 2], (Json{"ok", shown_of("Enrolled (tunnel_client " + id + ")")}));
    EXPECT_EQ(rows.back(), (Json{"ok", "Done"}));
    EXPECT_TRUE(fs::exists(wizard.folder() / "config" / "veltaro-tunnel" / "config.toml"));
    screenshots(wizard, "e2e-long-identity", "#done-finish");

    Json page = wizard.page().execute(R"js(
        return { images: document.querySelectorAll("img").length,
                 injected: window.injected === undefined ? null : window.injected };)js");
    EXPECT_EQ(page["images"], 0);
    EXPECT_TRUE(page["injected"].is_null()) << page.dump();
}

// Once the enrollment request is out, the one-time token is spent: a close
// then only hides the window, and the program ends once the configuration
// is written. A close before that point ends the program at once, as
// always.
TEST(EndToEnd, AWindowClosedDuringTheEnrollmentWaitsForTheConfigurationToBeWritten) {
    struct Case {
        const char* name;
        bool during_enrollment;  // else during the download
        bool by_the_page;        // the page's exit command, else the window's close
    } cases[] = {
        {"closed during the download", false, false},
        {"closed during the enrollment", true, false},
        {"exit asked by the page during the enrollment", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStandIn service;
        const std::string archive = release(1000);
        PublishedArtifact artifact = PublishedArtifact::of(archive);
        service.publish("linux-x86_64", artifact);
        const std::string token = tunnel_token();
        service.accept_token(token);
        // The held answer waits for the test; the stand-in's record of its
        // request shows that the request was sent.
        auto gate = std::make_shared<testing::Gate>();
        std::string held_path;
        if (c.during_enrollment) {
            const Json identity = {{"tunnel_client_id", "tc-0009"},
                                   {"tenant_id", "tenant-0009"},
                                   {"tunnel_client_token", "client-token-0009"}};
            service.set_tunnel_enroll_reply(Reply::json(200, identity.dump()).held_by(gate));
            held_path = testing::kTunnelEnrollPath;
        } else {
            service.set_download_reply(
                artifact.uri, Reply::chunks({testing::Piece{archive.substr(0, 100)},
                                             testing::Piece{archive.substr(100),
                                                            std::chrono::milliseconds(0), gate}}));
            held_path = artifact.uri;
        }
        const auto requests_to = [&](std::string_view path) {
            std::size_t n = 0;
            for (const auto& request : service.server().requests())
                n += request.path == path;
            return n;
        };

        Wizard wizard({.env = pointing_at(service), .keep_exit_status = true});
        wizard.wait_booted();
        ASSERT_NO_FATAL_FAILURE(
            resume_at_the_token_step(wizard, service.origin(), "Desk 9", token));
        click(wizard, "#token-continue");
        ASSERT_TRUE(
            eventually([&] { return requests_to(held_path) == 1; }, std::chrono::seconds(60)));

        const auto window = wizard.display().window("Veltaro Setup");
        ASSERT_TRUE(window.has_value());
        if (c.by_the_page)
            wizard.page().execute(R"js(__VELTARO__.core.invoke("cmd_exit_wizard");)js");
        else
            wizard.display().close(*window);
        if (c.during_enrollment) {
            // The window goes; the program stays for the answer.
            ASSERT_TRUE(eventually([&] {
                const auto now = wizard.display().window("Veltaro Setup");
                return !now || !now->viewable;
            }));
            EXPECT_FALSE(wizard.program_exit_status().has_value());
            gate->open();
        }
        // During the download the program ends while the rest of the release
        // is still held, so nothing after the download can run; the held
        // answer goes only once the program has gone.
        ASSERT_TRUE(eventually([&] { return wizard.program_exit_status().has_value(); },
                               std::chrono::seconds(90)));
        EXPECT_EQ(wizard.program_exit_status(), 0);
        gate->open();

        const fs::path config = wizard.folder() / "config" / "veltaro-tunnel" / "config.toml";
        if (c.during_enrollment) {
            EXPECT_EQ(testing::read_file(config),
                      "server_url = \"" + service.origin() +
                          "\"\ntunnel_client_token = \"client-token-0009\"\nmachine_name = "
                          "\"Desk 9\"\n");
            EXPECT_EQ(mode_of(config), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(config));
        }
        EXPECT_EQ(requests_to(testing::kTunnelEnrollPath), c.during_enrollment ? 1u : 0u);
    }
}

// A window closed while the run moves the release into place is a cancel,
// not an end halfway: the window goes at once, the run takes every move
// back, and only then does the program end, with 0. No request spends the
// token and nothing of the release is left.
TEST(EndToEnd, AWindowClosedWhileTheRunMovesFilesTakesThemBackBeforeTheProgramEnds) {
    ServiceStandIn service;
    const PublishedArtifact artifact = PublishedArtifact::of(release(1000));
    service.publish("linux-x86_64", artifact);
    const std::string token = tunnel_token();
    service.accept_token(token);
    testing::TempDir fifo_dir;
    const fs::path fifo = fifo_dir / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto env = pointing_at(service);
    // The release's folder is the run's first move, its link the second.
    env["VELTARO_TEST_HOLD_AT_MOVE"] = "2";
    env["VELTARO_TEST_HOLD_RELEASE"] = fifo.string();

    Wizard wizard({.env = env, .keep_exit_status = true});
    wizard.wait_booted();
    ASSERT_NO_FATAL_FAILURE(resume_at_the_token_step(wizard, service.origin(), "Desk 9", token));
    click(wizard, "#token-continue");
    ASSERT_TRUE(
        eventually([&] { return !wizard.records_of("held").empty(); }, std::chrono::seconds(60)));
    const fs::path home = wizard.folder() / "home";
    const fs::path root = home / ".local" / "opt" / "veltaro-tunnel";
    EXPECT_TRUE(fs::exists(root / "veltaro-tunnel" / "veltaro")) << "moved in before the hold";

    const auto window = wizard.display().window("Veltaro Setup");
    ASSERT_TRUE(window.has_value());
    wizard.display().close(*window);
    ASSERT_TRUE(eventually([&] {
        const auto now = wizard.display().window("Veltaro Setup");
        return !now || !now->viewable;
    }));
    // Still there: it waits for the run to take its moves back.
    EXPECT_FALSE(wizard.program_exit_status().has_value());
    {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ::close(writer);
    }
    ASSERT_TRUE(eventually([&] { return wizard.program_exit_status().has_value(); },
                           std::chrono::seconds(90)));
    EXPECT_EQ(wizard.program_exit_status(), 0);

    EXPECT_EQ(testing::describe_tree(root), testing::Tree{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local" / "bin" / "veltaro")));
    EXPECT_FALSE(fs::exists(wizard.folder() / "config" / "veltaro-tunnel" / "config.toml"));
    for (const auto& request : service.server().requests())
        EXPECT_NE(request.path, testing::kTunnelEnrollPath);
    EXPECT_NE(wizard.program_stdout().find("window closed while the install was changing files"),
              std::string::npos)
        << wizard.program_stdout();
}

// At the limits of its own machine, the wizard gives a text or a default,
// never a dead or frozen window.
constexpr std::uintmax_t kThreeGiB = std::uintmax_t{3} << 30;

TEST(EndToEnd, AFileSizeLimitBelowTheReleaseFailsTheDownloadWithItsTextAndTheWizardLives) {
    ServiceStandIn service;
    const std::string archive = release(6'000'000);
    const PublishedArtifact artifact = PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    const std::string token = tunnel_token();
    service.accept_token(token);

    // 2 MiB: below the release, above anything else the program writes (the
    // GL shader cache's index of 1.3 MB at start-up).
    Wizard wizard({.env = pointing_at(service), .file_size_limit = std::uint64_t{2} << 20});
    wizard.wait_booted();
    ASSERT_NO_FATAL_FAILURE(resume_at_the_token_step(wizard, service.origin(), "Desk 9", token));
    click(wizard, "#token-continue");

    // The write past the limit fails; the run ends with the download's text.
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-error').hidden",
                         std::chrono::seconds(60)))
        << wizard.program_stdout() << wizard.program_stderr();
    const fs::path staged =
        wizard.folder() / "tmp" / "veltaro-setup" / artifact.tag / artifact.filename;
    const std::string text = "download installer: writing staging file " + staged.string();
    EXPECT_EQ(text_of(wizard, "#install-error-message"), text);
    EXPECT_EQ(checklist(wizard).back(), (Json{"error", "Error at install: " + text}));
    const std::string log = wizard.program_stdout();
    EXPECT_NE(log.find("install failed"), std::string::npos) << log;
    EXPECT_NE(log.find("File too large"), std::string::npos) << log;

    // The program lives on: it still answers the page.
    Json answer = wizard.page().execute_async(R"js(
        const done = arguments[0];
        __VELTARO__.core.invoke("cmd_default_server_url").then(done, (e) => done({ error: e }));)js");
    EXPECT_EQ(answer, "https://app.veltaro.example");
}

TEST(EndToEnd, TheFirstStepShowsBesideAThreeGibibyteStateFileAndConfiguration) {
    Wizard wizard;
    wizard.wait_booted();
    const fs::path state = wizard.folder() / "data" / "veltaro-setup" / "wizard-state.json";
    const fs::path config = wizard.folder() / "config" / "veltaro-tunnel" / "config.toml";
    testing::make_sparse_file(state, kThreeGiB);
    testing::make_sparse_file(config, kThreeGiB);

    // Read whole, the two files held the boot for minutes; capped, the page
    // boots within the fixture's usual wait.
    wizard.reload_page();
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"welcome"});
    EXPECT_EQ(text_of(wizard, "#detect-tunnel-summary"),
              "Tunnel client: already configured at " + config.string() +
                  ". Continuing will overwrite the enrollment.");
    const std::string log = wizard.program_stdout();
    EXPECT_NE(log.find(state.string() + " is larger than 1 MiB"), std::string::npos) << log;
    EXPECT_NE(log.find(config.string() + " is larger than 1 MiB"), std::string::npos) << log;
    // Neither file was changed by reading it.
    EXPECT_EQ(fs::file_size(state), kThreeGiB);
    EXPECT_EQ(fs::file_size(config), kThreeGiB);
}

}  // namespace
}  // namespace veltaro::e2e
