/*
 * Drives orchestrator_tunnel::install from start to finish against the fixture's service, and
 * checks the ordered event stream, the final report, the files left on disk and the requests sent.
 * TunnelInstall publishes one release archive in SetUp. Each test may change replies, environment
 * variables or the channel before calling install(), and looping tests reset the channel and
 * on-disk state per case. Hooks on the RecordingChannel or on the enroll route let a test set
 * install_run::CANCEL_REQUESTED or call close_window at a chosen event. The small-disk fixture
 * puts the configuration folder on a size-limited disk, to show that a configuration that can't
 * fit stops the run before the one-time token is sent.
 */
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phase_names.hpp"
#include "pipeline_fixture.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/testing/small_disk.hpp"
#include "veltaro/wizard_core/install_command.hpp"
#include "veltaro/wizard_core/install_run.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveKind;
using testing::Gate;
using testing::PublishedArtifact;
using testing::read_file;
using testing::RecordingChannel;
using testing::Reply;

// Enrollment token passed to every run. Its marker substring is what expect_secret_kept searches
// events and logs for, and one case has the server echo the whole token back to check that it is
// redacted.
constexpr const char* kToken = "enroll.TOKEN-MARKER-7f3a.sig";
// Log target under which logged_failure looks for the run's failure line.
constexpr std::string_view kTarget = "wizard_app::orchestrator_tunnel";

// Fixture shared by the tests below; the small-disk fixture derives from it.
class TunnelInstall : public testing::PipelineFixture {
  protected:
    // Publishes a release archive for linux-x86_64 so that every test starts with an artifact that
    // resolves; a test that replaces the artifact must publish it again.
    void SetUp() override {
        PipelineFixture::SetUp();
        artifact = PublishedArtifact::of(testing::release_archive("veltaro-1.0", "1.0"));
        service().publish("linux-x86_64", artifact);
    }

    // An empty server defaults to the service origin with a trailing slash. Each stage's timeout
    // is bounded, so a hung stage fails the test instead of stalling it. The machine name and role
    // are fixed, which is why the expected configurations contain machine_name = "lab-pc".
    Result<DoneReport> install(std::string server = "") {
        if (server.empty())
            server = service().origin() + "/";
        orchestrator_tunnel::Timeouts timeouts;
        timeouts.resolve.timeout = std::chrono::seconds(5);
        timeouts.download.timeout = std::chrono::seconds(10);
        timeouts.enroll.timeout = std::chrono::seconds(5);
        return orchestrator_tunnel::install(server, kToken, "lab-pc", channel, Role::TunnelClient,
                                            timeouts);
    }

    // Where the download lands: it follows artifact.filename, so it tracks any case that renames
    // the artifact.
    fs::path staged() const { return staging_dir() / artifact.filename; }

    // The run's messages, DownloadProgress left out.
    std::vector<std::string> events() const { return channel->recorded_kinds(); }

    // The artifact now published; failure cases mutate it in arrange and publish it again.
    PublishedArtifact artifact;
    // Replaced with a fresh RecordingChannel before each case so no earlier case's events leak in;
    // install() passes whatever this member holds at call time.
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

// A clean run: the full event order, the report, the files on disk with their modes, and the
// requests sent.
TEST_F(TunnelInstall, ASuccessfulRun) {
    // Captures log lines so the secret checks at the end can scan them.
    log::Capture logs;
    auto report = install();
    ASSERT_TRUE(report.ok()) << report.error().text();

    // The binary is expected inside a folder named after the archive's top directory, veltaro-1.0,
    // under the install root.
    const std::string exe = (install_root() / "veltaro-1.0" / "veltaro").string();
    // Sizes and digest come from the published artifact, so changing release_archive's contents
    // needs no edit here; the tag v0.4.48 comes from the service, not from the archive's "1.0".
    const std::vector<std::string> expected = {
        R"({"type":"Started"})",
        R"({"type":"PreflightStarted"})",
        R"({"type":"PreflightOk","data":{"existing":"clean"}})",
        R"({"type":"AssetResolving","data":{"artifact":"linux-x86_64"}})",
        R"({"type":"AssetResolved","data":{"tag":"v0.4.48","sizeBytes":)" +
            std::to_string(artifact.bytes.size()) + R"(,"digest":")" + *artifact.digest + "\"}}",
        R"({"type":"DownloadStarted","data":{"totalBytes":)" +
            std::to_string(artifact.bytes.size()) + "}}",
        R"({"type":"DownloadVerified","data":{"sha256Match":true}})",
        R"({"type":"ExtractStarted","data":{"archive":")" + staged().string() + "\"}}",
        R"({"type":"ExtractDone","data":{"tunnelBinary":")" + exe + "\"}}",
        R"({"type":"IntegrationStarted"})",
        R"({"type":"IntegrationDone","data":{"pathUpdated":true,"shortcutCreated":false}})",
        R"({"type":"EnrollStarted"})",
        R"({"type":"EnrollOk","data":{"principalKind":"tunnel_client","principalId":"tc-0001",)"
        R"("tenantId":"tenant-0001"}})",
        R"({"type":"Done"})",
    };
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(testing::replay_texts(), expected);  // everything but DownloadProgress

    // One DownloadProgress per chunk, counting up to the whole body.
    const auto messages = channel->messages();
    // Searches from the end for the last progress message; its receivedBytes must equal the whole
    // body size, so progress is cumulative and reaches the total.
    const auto last_progress = std::find_if(messages.rbegin(), messages.rend(), [](auto& m) {
        return RecordingChannel::type_of(m) == "DownloadProgress";
    });
    ASSERT_NE(last_progress, messages.rend());
    EXPECT_EQ(*last_progress, R"({"type":"DownloadProgress","data":{"receivedBytes":)" +
                                  std::to_string(artifact.bytes.size()) + "}}");

    // For a tunnel-client run, flavour, cliIncluded and desktopInstalled serialise as null, and
    // binaryPath is the command link rather than the versioned executable.
    EXPECT_EQ(json_write::compact(done_report_json(*report)),
              R"({"principalKind":"tunnel_client","principalId":"tc-0001",)"
              R"("tenantId":"tenant-0001","tag":"v0.4.48","role":"tunnel-client",)"
              R"("flavour":null,"binaryPath":")" +
                  link().string() + R"(","configPath":")" + tunnel_config().string() +
                  R"(","pathUpdated":true,"shortcutCreated":false,"cliIncluded":null,)"
                  R"("desktopInstalled":null})");

    EXPECT_EQ(read_file(staged()), artifact.bytes);  // the staging file stays
    // The link targets the versioned executable by its absolute path, and the executable is made
    // 0755.
    EXPECT_EQ(fs::read_symlink(link()), fs::path(exe));
    EXPECT_EQ(testing::mode_of(exe), 0755u);
    // The configuration keeps the server URL with its trailing slash and holds the client token
    // returned by the enrollment, so it is expected at mode 0600.
    EXPECT_EQ(read_file(tunnel_config()),
              "server_url = \"" + service().origin() +
                  "/\"\ntunnel_client_token = \"client-token-0001\"\nmachine_name = \"lab-pc\"\n");
    EXPECT_EQ(testing::mode_of(tunnel_config()), 0600u);
    // The in-flight flag must be cleared by the time install returns.
    EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load());

    // The trailing "/" of the server URL is not part of the enrollment URL.
    ASSERT_EQ(requests_to("/api/tunnel-client/enroll"), 1u);
    // Every GET of the run, both the health check and the download, carries the setup user agent.
    for (const auto& request : service().server().requests()) {
        if (request.method == "GET") {
            EXPECT_EQ(request.header("User-Agent"), "veltaro-setup/0.4.48");
        }
    }

    // Neither the enrollment token nor the client token reaches an event or
    // a log line.
    testing::expect_secret_kept(*channel, logs, "TOKEN-MARKER");
    testing::expect_secret_kept(*channel, logs, "client-token-0001");
}

// A cancel raised at EnrollStarted does not stop the run: it still ends with Done.
TEST_F(TunnelInstall, NoCancelAfterEnrollmentStarted) {
    channel->on_message([](const std::string& m) {
        if (RecordingChannel::type_of(m) == "EnrollStarted")
            install_run::CANCEL_REQUESTED.exchange(true);
    });
    auto report = install();
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(RecordingChannel::type_of(events().back()), "Done");
}

// The phase a close reads: idle until the run begins to change the install
// root (after ExtractStarted), changing until just before the enrollment
// request, enrolling from the request until the run is over (through the
// configuration write, which EnrollOk follows, or the failure's Error
// event); then the frame puts it back to idle.
TEST_F(TunnelInstall, ThePhaseFollowsTheRun) {
    // One accepted and one refused enrollment, so the phase readings are checked on both outcomes.
    struct Case {
        const char* name;
        Reply answer;
        bool ok;
    } cases[] = {
        {"enrolled",
         Reply::json(200, R"({"tunnel_client_id":"tc-1","tenant_id":"t-1",)"
                          R"("tunnel_client_token":"secret-1"})"),
         true},
        {"refused", Reply::text(403, "no"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<RecordingChannel>();
        // Written from the enroll handler and read here once the run is over, hence atomic; it
        // holds PHASE at the moment the request arrives.
        std::atomic<install_run::Phase> at_request{install_run::Phase::Idle};
        // The case's Reply is captured by value, so each registered handler answers with its own
        // case.
        service().server().on("POST", "/api/tunnel-client/enroll",
                              [&, answer = c.answer](const testing::RecordedRequest&) {
                                  at_request = install_run::PHASE.load();
                                  return answer;
                              });
        std::vector<std::pair<std::string, std::string>> seen;  // on the run's thread
        channel->on_message([&](const std::string& m) {
            const std::string type = RecordingChannel::type_of(m);
            // Progress messages are skipped because their count depends on how the body is
            // chunked.
            if (type != "DownloadProgress")
                seen.emplace_back(type, testing::phase_name(install_run::PHASE.load()));
        });

        auto report = install();

        ASSERT_EQ(report.ok(), c.ok);
        EXPECT_STREQ(testing::phase_name(at_request.load()), "enrolling");
        // Whichever the outcome, the phase is back to idle once install returns.
        EXPECT_STREQ(testing::phase_name(install_run::PHASE.load()), "idle");
        // ExtractStarted still reads idle and ExtractDone already reads changing, so the phase
        // flips during extraction. EnrollStarted still reads changing, so the switch to enrolling
        // falls between that event and the request.
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Started", "idle"},
            {"PreflightStarted", "idle"},
            {"PreflightOk", "idle"},
            {"AssetResolving", "idle"},
            {"AssetResolved", "idle"},
            {"DownloadStarted", "idle"},
            {"DownloadVerified", "idle"},
            {"ExtractStarted", "idle"},
            {"ExtractDone", "changing"},
            {"IntegrationStarted", "changing"},
            {"IntegrationDone", "changing"},
            {"EnrollStarted", "changing"},
        };
        // Both outcomes keep reading enrolling through their final event.
        if (c.ok) {
            expected.emplace_back("EnrollOk", "enrolling");
            expected.emplace_back("Done", "enrolling");
        } else {
            expected.emplace_back("Error", "enrolling");
        }
        EXPECT_EQ(seen, expected);
    }
}

// A close of the window at each point of the run: before the run changes
// anything it ends the program at once, and the run changes nothing; while
// the run changes the install root it cancels the run, which takes every
// change back and sends no request; once the request may be out it waits,
// and the run ends as it would have.
TEST_F(TunnelInstall, AWindowClosedDuringTheRunNeverLeavesItHalfDone) {
    using install_run::CloseAction;
    // One case per point of the run at which the window is closed, with the action close_window
    // should pick.
    struct Case {
        const char* name;
        const char* at;  // the event, or "request" (the enrollment's handler)
        CloseAction action;
        const char* text;  // "" when the run succeeds
    } cases[] = {
        {"before it changes anything", "ExtractStarted", CloseAction::EndNow,
         "extract archive: the window was closed before the install changed anything"},
        {"once linked", "IntegrationDone", CloseAction::CancelAndWait,
         "install cancelled by operator"},
        {"just before the request", "EnrollStarted", CloseAction::CancelAndWait,
         "enrollment: the window was closed before the request was sent"},
        {"with the request out", "request", CloseAction::WaitForTheRun, ""},
    };
    // Each case removes home, resets PHASE and takes a fresh channel so that cases stay
    // independent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        // Every case ends with PHASE at closing (asserted below), so without this reset the next
        // case would start already closed.
        install_run::PHASE.store(install_run::Phase::Idle);
        channel = std::make_shared<RecordingChannel>();
        std::optional<CloseAction> closed;
        // Calls close_window at most once and keeps its answer, so a later matching hook doesn't
        // close a second time.
        const auto close = [&] {
            if (!closed)
                closed = install_run::close_window();
        };
        channel->on_message([&](const std::string& m) {
            if (RecordingChannel::type_of(m) == c.at)
                close();
        });
        // In the "request" case the window closes from inside the handler, which still answers
        // 200, so that case shows the run completes after the close.
        service().server().on(
            "POST", "/api/tunnel-client/enroll", [&](const testing::RecordedRequest&) {
                if (std::string_view(c.at) == "request")
                    close();
                return Reply::json(200, R"({"tunnel_client_id":"tc-1","tenant_id":"t-1",)"
                                        R"("tunnel_client_token":"secret-1"})");
            });
        // The request count is cumulative across cases, so it is compared against its value before
        // this run.
        const auto requests_before = requests_to("/api/tunnel-client/enroll");

        auto report = install();

        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(*closed, c.action);
        // Whichever action close_window chose, the phase afterwards reads closing.
        EXPECT_STREQ(testing::phase_name(install_run::PHASE.load()), "closing");
        // An empty text marks the WaitForTheRun case, which must succeed and write the
        // configuration.
        if (*c.text == '\0') {
            EXPECT_TRUE(report.ok()) << report.error().text();
            EXPECT_TRUE(fs::exists(tunnel_config()));
            continue;
        }
        // Every other case must leave nothing: no enroll request, no configuration, no link, and
        // an install root that is absent or empty.
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(), c.text);
        EXPECT_EQ(requests_to("/api/tunnel-client/enroll"), requests_before);
        EXPECT_FALSE(fs::exists(tunnel_config()));
        // symlink_status is used so that a dangling link still counts as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
        EXPECT_TRUE(!fs::exists(install_root()) || fs::is_empty(install_root()));
    }
}

// A cancel flag already set before install starts does not cancel the run.
TEST_F(TunnelInstall, ACancelRequestedBeforeTheRunIsDiscarded) {
    install_run::CANCEL_REQUESTED.exchange(true);
    auto report = install();
    EXPECT_TRUE(report.ok()) << report.error().text();
}

// Sends the first 100 bytes, then holds the rest behind a gate that opens only after install
// returns, and sets the cancel on the first DownloadProgress.
TEST_F(TunnelInstall, CancelDuringAStalledDownload) {
    auto gate = std::make_shared<Gate>();
    const std::string first = artifact.bytes.substr(0, 100);
    Reply stalled = Reply::chunks({{first}, {artifact.bytes.substr(100), {}, gate}});
    service().set_download_reply(artifact.uri, std::move(stalled));
    std::chrono::steady_clock::time_point cancelled_at;
    channel->on_message([&](const std::string& m) {
        if (RecordingChannel::type_of(m) == "DownloadProgress" &&
            !install_run::CANCEL_REQUESTED.load()) {
            cancelled_at = std::chrono::steady_clock::now();
            install_run::CANCEL_REQUESTED.exchange(true);
        }
    });
    auto report = install();
    // Time from the cancel to install's return; it must stay under 2 s, well below the 10 s
    // download timeout, so the cancel ends the wait and not the timeout.
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    // Opening the gate afterwards releases the server's held chunk.
    gate->open();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "download installer: download cancelled");
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(read_file(staged()), first);  // what came before the stall stays
    EXPECT_EQ(RecordingChannel::type_of(events().back()), "Error");
}

// The unpacking reads the flag as it goes: a cancel there stops it before
// it is done, and reads as any other cancel.
TEST_F(TunnelInstall, ACancelWhileUnpackingStopsTheExtraction) {
    channel->on_message([](const std::string& m) {
        if (RecordingChannel::type_of(m) == "ExtractStarted")
            install_run::CANCEL_REQUESTED.exchange(true);
    });
    auto report = install();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "install cancelled by operator");
    std::vector<std::string> types;
    for (const std::string& m : events())
        types.push_back(RecordingChannel::type_of(m));
    EXPECT_EQ(std::count(types.begin(), types.end(), "ExtractDone"), 0);
    EXPECT_EQ(types.back(), "Error");
    EXPECT_TRUE(!fs::exists(install_root()) || fs::is_empty(install_root()));
}

// Each failure must give its exact page text, a log line beginning with that text, an Error as the
// last event after the step's own event, and the expected number of enroll requests.
TEST_F(TunnelInstall, AFailureEndsTheRunAtItsStep) {
    // Built when the text is needed, after the case's fresh_service has run.
    const auto health_url = [&] {
        return service().tunnel_installer_base() + "/linux-x86_64/health?version=latest";
    };
    // 1,000 bytes announced, with or without a digest, and ten times that sent.
    const auto ten_times_announced = [&](bool with_digest) {
        // Announces 1000 bytes but has the server send 10,000 bytes of filler; the download must
        // stop with the announced-size error and remove the staged file, with or without a digest.
        return [this, with_digest](PublishedArtifact& a) {
            if (!with_digest)
                a.digest.reset();
            a.size = 1000;
            service().publish("linux-x86_64", a);
            service().set_download_reply(a.uri, Reply::filler_of(200, 10'000));
        };
    };
    const auto past_announced = [&] {
        return "download installer: CLI archive GET " + service().origin() + artifact.uri +
               " sent more than the announced 1000 bytes";
    };
    // arrange changes the service or artifact before the run; text builds the expected message
    // after arrange, so it can use the paths as the case leaves them.
    struct Case {
        const char* name;
        std::function<void(PublishedArtifact&)> arrange;
        std::function<std::string()> text;
        const char* last_event;  // the last pipeline event before Error
        std::size_t enroll_requests = 0;
        bool staged_file_removed = false;  // it was made, then taken away
    } cases[] = {
        {"health 500",
         [&](PublishedArtifact&) {
             service().set_health_reply("linux-x86_64", Reply::text(500, "boom"));
         },
         [&] {
             return "resolve installer: installer-health GET " + health_url() +
                    " returned 500 Internal Server Error";
         },
         "AssetResolving"},
        {"health 404",
         [&](PublishedArtifact&) {
             service().set_health_reply("linux-x86_64", Reply::text(404, "no such artifact"));
         },
         [&] {
             return "resolve installer: installer-health GET " + health_url() +
                    " returned 404 Not Found";
         },
         "AssetResolving"},
        {"health malformed",
         [&](PublishedArtifact&) {
             service().set_health_reply("linux-x86_64", Reply::json(200, R"({"tag":"v1"})"));
         },
         [] { return std::string("resolve installer: parsing installer-health JSON"); },
         "AssetResolving"},
        {"download 404",
         [&](PublishedArtifact& a) {
             service().set_download_reply(a.uri, Reply::text(404, "gone"));
         },
         [&] {
             return "download installer: CLI archive GET " + service().origin() + artifact.uri +
                    " returned 404 Not Found";
         },
         "DownloadStarted"},
        {"digest mismatch",
         [&](PublishedArtifact& a) {
             // The body downloads in full but fails verification, so DownloadVerified is the last
             // event and the staged file is deleted.
             a.digest = testing::sha256_digest_of("other bytes");
             service().publish("linux-x86_64", a);
         },
         [&] {
             return "SHA256 mismatch for " + staged().string() +
                    " — staged file deleted; please retry";
         },
         "DownloadVerified", 0, true},
        {"malformed digest",
         [&](PublishedArtifact& a) {
             // A digest that is not 64 hex characters fails before any verify event, so
             // DownloadStarted stays the last event.
             a.digest = "sha256:abc";
             service().publish("linux-x86_64", a);
         },
         [] {
             return std::string(
                 "sha256 verify: expected sha256 digest as 64 hex chars (optional sha256: "
                 "prefix); got sha256:abc");
         },
         "DownloadStarted"},
        {"no digest and a short body",
         [&](PublishedArtifact& a) {
             // Announces 10 bytes more than the body with no digest to fall back on, so the size
             // check alone reports the shortfall, with both numbers in the text.
             a.digest.reset();
             a.size = a.bytes.size() + 10;
             service().publish("linux-x86_64", a);
         },
         [&] {
             return "download installer: CLI archive incomplete: received " +
                    std::to_string(artifact.bytes.size()) + " of " +
                    std::to_string(artifact.bytes.size() + 10) + " bytes";
         },
         "DownloadStarted"},
        {"ten times the announced size", ten_times_announced(true), past_announced,
         "DownloadStarted", 0, true},
        {"no digest and ten times the announced size", ten_times_announced(false), past_announced,
         "DownloadStarted", 0, true},
        {"unknown archive kind",
         [&](PublishedArtifact& a) {
             // A .tar.bz2 name is rejected at extraction even though the bytes are a valid
             // archive.
             a.filename = "veltaro.tar.bz2";
             service().publish("linux-x86_64", a);
         },
         [&] {
             return "extract archive: unexpected archive extension on " +
                    (staging_dir() / "veltaro.tar.bz2").string() + " (want .zip / .tar.gz / .tgz)";
         },
         "ExtractStarted"},
        {"archive without the client",
         [&](PublishedArtifact& a) {
             // An archive holding only docs/README unpacks, but no binary can be found under the
             // install root.
             a = PublishedArtifact::of(
                 ArchiveBuilder(ArchiveKind::TarGz).file("docs/README", "x").bytes());
             service().publish("linux-x86_64", a);
         },
         [&] {
             return "locate tunnel binary: could not locate veltaro (or legacy veltaro-tunnel) "
                    "under " +
                    install_root().string();
         },
         "ExtractStarted"},
        {"empty install root",
         [&](PublishedArtifact&) { env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", ""); },
         [] {
             return std::string(
                 "install root: VELTARO_TUNNEL_WIZARD_INSTALL_ROOT is set but empty");
         },
         "ExtractStarted"},
        // The one-time token is never spent on a configuration that can't be
        // written.
        {"a folder at the configuration path",
         [&](PublishedArtifact&) { fs::create_directories(tunnel_config()); },
         [] { return std::string("write config: writing tunnel config.toml"); }, "EnrollStarted"},
        {"a FIFO at the configuration path",
         [&](PublishedArtifact&) {
             // Makes the parent folder, then a FIFO at the configuration path; it must fail with
             // the same text as a folder, before any enroll request.
             fs::create_directories(tunnel_config().parent_path());
             ASSERT_EQ(::mkfifo(tunnel_config().c_str(), 0600), 0);
         },
         [] { return std::string("write config: writing tunnel config.toml"); }, "EnrollStarted"},
        {"enrollment refused",
         [&](PublishedArtifact&) {
             // The refusal body is kept verbatim in the page text.
             service().set_tunnel_enroll_reply(Reply::text(403, "token <b>revoked</b>"));
         },
         [] {
             return std::string(
                 "enrollment: enrollment failed (HTTP 403 Forbidden): token <b>revoked</b>");
         },
         "EnrollStarted", 1},
        {"enrollment refusal quoting the token",
         [&](PublishedArtifact&) {
             // The server quotes the token in its refusal; the page text must show [redacted] in
             // its place.
             service().set_tunnel_enroll_reply(
                 Reply::text(403, std::string("token ") + kToken + " already spent"));
         },
         [] {
             return std::string(
                 "enrollment: enrollment failed (HTTP 403 Forbidden): token [redacted] already "
                 "spent");
         },
         "EnrollStarted", 1},
        {"enrollment answer with a key twice",
         [&](PublishedArtifact&) {
             // A JSON answer that repeats a key is rejected as a parse error, after the one
             // request has been spent.
             service().set_tunnel_enroll_reply(Reply::json(
                 200, R"({"tunnel_client_id":"a","tunnel_client_id":"b","tenant_id":"t",)"
                      R"("tunnel_client_token":"x"})"));
         },
         [] { return std::string("enrollment: parsing tunnel-client enroll response"); },
         "EnrollStarted", 1},
    };
    // Per case: temporary and home trees removed, a fresh service, the artifact published again,
    // and a new channel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "tmp");
        fs::remove_all(home());
        fresh_service();
        artifact = PublishedArtifact::of(testing::release_archive("veltaro-1.0", "1.0"));
        service().publish("linux-x86_64", artifact);
        // Unset rather than emptied, so the empty-install-root case doesn't carry over into later
        // cases.
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", std::nullopt);
        channel = std::make_shared<RecordingChannel>();
        c.arrange(artifact);
        log::Capture logs;
        auto report = install();
        ASSERT_FALSE(report.ok());
        const std::string text = c.text();
        EXPECT_EQ(report.error().text(), text);
        // The log line starts with the page's text; its causes follow.
        EXPECT_THAT(testing::logged_failure(logs, kTarget),
                    ::testing::Optional(::testing::StartsWith(text)));
        testing::expect_secret_kept(*channel, logs, "TOKEN-MARKER");
        if (c.staged_file_removed) {
            EXPECT_FALSE(fs::exists(staged()));
        }
        const auto seen = events();
        ASSERT_GE(seen.size(), 2u);
        // The last event is an Error for step install whose message equals the report's text.
        EXPECT_EQ(seen.back(),
                  json_write::compact(json_write::object({
                      {"type", "Error"},
                      {"data", json_write::object({{"step", "install"}, {"message", text}})},
                  })));
        // The event before Error shows which step the run stopped at.
        EXPECT_EQ(RecordingChannel::type_of(seen[seen.size() - 2]), c.last_event);
        // A configuration folder that can't be written is found before the
        // one-time token is spent.
        EXPECT_EQ(requests_to("/api/tunnel-client/enroll"), c.enroll_requests);
    }
}

// For transport failures the page text stops at the URL, while the log line adds the underlying
// cause.
TEST_F(TunnelInstall, TheErrorLineCarriesTheCauseThatThePageTextLeavesOut) {
    // A TLS server whose certificate is self-signed.
    testing::StandInServer tls(testing::Transport::SelfSignedTls);
    const auto health_url = [&](const std::string& base) {
        return base + "/linux-x86_64/health?version=latest";
    };
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // the installer base
        const char* cause;
    } cases[] = {
        {"certificate that signs itself", [&] { return tls.url("/api/tunnel/installer"); },
         "SSL certificate problem: self-signed certificate"},
        {"redirect to a file",
         [&] {
             // The health check redirects to a file: URL, whose scheme the transport refuses.
             service().set_health_reply("linux-x86_64", Reply::redirect(302, "file:///etc/passwd"));
             return service().tunnel_installer_base();
         },
         "\"file\" not supported"},
        {"too many redirects",
         [&] {
             const std::string base = service().tunnel_installer_base();
             service().set_health_reply("linux-x86_64", Reply::redirect(302, "/hop/0"));
             // health goes to /hop/0, then each hop n goes to n+1, up to /hop/10: 11 redirects in
             // all, one past the limit of 10.
             for (int hop = 0; hop < 10; ++hop) {
                 service().server().on("GET", fmt::format("/hop/{}", hop),
                                       Reply::redirect(302, fmt::format("/hop/{}", hop + 1)));
             }
             return base;
         },
         "Maximum (10) redirects followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_service();
        channel = std::make_shared<RecordingChannel>();
        const std::string base = c.arrange();
        // Points the installer base at the case's base, so the health request goes there.
        env.set("VELTARO_TUNNEL_CLI_PROXY_BASE", base);
        log::Capture logs;

        auto report = install();

        ASSERT_FALSE(report.ok());
        // The page text ends at the URL with no cause.
        const std::string text = "resolve installer: GET " + health_url(base);
        EXPECT_EQ(report.error().text(), text);
        EXPECT_EQ(events().back(),
                  json_write::compact(json_write::object({
                      {"type", "Error"},
                      {"data", json_write::object({{"step", "install"}, {"message", text}})},
                  })));
        const auto logged = testing::logged_failure(logs, kTarget);
        ASSERT_TRUE(logged.has_value());
        // The log line goes on after ": " with the cause.
        EXPECT_THAT(*logged, ::testing::StartsWith(text + ": "));
        EXPECT_THAT(*logged, ::testing::HasSubstr(c.cause));
    }
}

}  // namespace
}  // namespace veltaro

namespace veltaro {
namespace {

// Under an open umask, no folder or file that the run makes (install root,
// command link folder, configuration, staging folders) is writable by group
// or others.
TEST_F(TunnelInstall, UnderAnOpenUmaskNothingTheRunMakesIsWritableByOthers) {
    // With umask 0, any group or other write bit comes from modes the run sets itself; the old
    // mask is restored right after install.
    const mode_t old_mask = ::umask(0);
    auto report = install();
    ::umask(old_mask);
    ASSERT_TRUE(report.ok()) << report.error().chain_text();
    ASSERT_TRUE(fs::is_regular_file(tunnel_config()));

    std::vector<std::string> open;
    // Walks the tree and records every entry with a group or other write bit (022), skipping
    // symlinks and, when folders_only is set, anything that isn't a folder.
    const auto check = [&](const fs::path& top, bool folders_only) {
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            const fs::path& p = entry.path();
            if (entry.is_symlink() || (folders_only && !entry.is_directory()))
                continue;
            if ((testing::mode_of(p) & 022) != 0)
                open.push_back(fmt::format("{} {:04o}", p.string(), testing::mode_of(p)));
        }
    };
    // home itself is expected at 0755.
    ASSERT_EQ(testing::mode_of(home()), 0755u);
    check(home(), false);
    // Only folders are checked under the temporary tree.
    check(tmp / "tmp", true);
    EXPECT_EQ(open, std::vector<std::string>{});
}

// Each release unpacks into its own folder and the install root is never
// emptied, so after upgrades it holds every earlier release too.
TEST_F(TunnelInstall, AnUpgradeLinksTheNewReleasesClient) {
    // After a first install, 20 older release folders are written under the install root to show
    // that nothing there is cleared.
    ASSERT_TRUE(install().ok());
    for (int minor = 0; minor < 20; ++minor)
        tmp.write(fmt::format("home/.local/opt/veltaro-tunnel/veltaro-0.{}/veltaro", minor), "old");

    // Publishes v2.0; the link must move to the veltaro-2.0 folder.
    artifact = PublishedArtifact::of(testing::release_archive("veltaro-2.0", "2.0"));
    artifact.tag = "v2.0";
    service().publish("linux-x86_64", artifact);
    channel = std::make_shared<RecordingChannel>();
    auto report = install();
    ASSERT_TRUE(report.ok()) << report.error().text();
    const fs::path exe = install_root() / "veltaro-2.0" / "veltaro";
    EXPECT_EQ(fs::read_symlink(link()), exe);
    // Index 8 of the successful order, counting Started as 0, is ExtractDone.
    EXPECT_EQ(events().at(8),
              R"({"type":"ExtractDone","data":{"tunnelBinary":")" + exe.string() + "\"}}");
}

// A relative install root still gives a link that works from the bin folder.
TEST_F(TunnelInstall, ARelativeInstallRootIsLinkedByItsAbsolutePath) {
    // Switches the working directory to tmp/cwd for a relative install root and restores it before
    // any assertion, so a failed assertion doesn't leave it changed.
    fs::create_directories(tmp / "cwd");
    const fs::path before = fs::current_path();
    fs::current_path(tmp / "cwd");
    env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", "rel/root");
    auto report = install();
    fs::current_path(before);
    ASSERT_TRUE(report.ok()) << report.error().text();
    // The link target is the absolute path made from the working directory at install time.
    const fs::path exe = tmp / "cwd" / "rel" / "root" / "veltaro-1.0" / "veltaro";
    EXPECT_EQ(fs::read_symlink(link()), exe);
    // exists follows the link, so this checks that the target resolves.
    EXPECT_TRUE(fs::exists(link()));
}

}  // namespace
}  // namespace veltaro

namespace veltaro {
namespace {

// The configuration folder on a small disk of the test's own (made before
// the stand-in's threads start); everything else of the run elsewhere.
class TunnelInstallOnASmallDisk : public TunnelInstall {
  protected:
    // Points XDG_CONFIG_HOME at the disk, so the configuration lands at
    // disk/veltaro-tunnel/config.toml.
    void SetUp() override {
        TunnelInstall::SetUp();
        env.set("XDG_CONFIG_HOME", disk.path().string());
    }
    // Where the run is expected to write its configuration on the small disk.
    fs::path config() const { return disk / "veltaro-tunnel" / "config.toml"; }

    // A 16 MiB disk (16 << 20 = 16,777,216 bytes).
    testing::SmallDisk disk{16u << 20};
};

// The enrollment spends the one-time token: a disk without room for the
// longest configuration its answer can make fails the run before the
// request is sent, and the earlier configuration stays as it was. An
// empty file still fits on such a disk.
TEST_F(TunnelInstallOnASmallDisk, WithoutRoomForTheConfigurationTheTokenIsNeverSent) {
    const std::string server = service().origin() + "/";
    // The largest configuration this server URL's length can produce; the cases leave none of it,
    // a 4096-byte page less, or exactly this much free.
    const std::uint64_t room = tunnel_config::largest_config_bytes(server.size(), 6);
    const std::string earlier =
        "server_url = \"https://earlier.example\"\ntunnel_client_token = \"earlier-secret\"\n"
        "machine_name = \"old-pc\"\n";
    struct Case {
        const char* name;
        std::uint64_t leave;  // bytes left free
        bool enrolled;
    } cases[] = {
        {"a full disk", 0, false},
        {"a disk with room for a page less than the longest configuration", room - 4096, false},
        {"a disk with room for the longest configuration", room, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t enrollments_before = requests_to("/api/tunnel-client/enroll");
        channel = std::make_shared<RecordingChannel>();
        fs::create_directories(config().parent_path());
        // Each case writes the earlier configuration first, so the end of the case can check that
        // a failed run leaves it intact.
        std::ofstream(config()) << earlier;
        // Fills the disk until only c.leave bytes remain free.
        disk.fill(c.leave);
        log::Capture logs;

        auto report = install();

        EXPECT_EQ(requests_to("/api/tunnel-client/enroll") - enrollments_before,
                  c.enrolled ? 1u : 0u);
        // Only config.toml remains in the folder; no temporary file is left behind.
        EXPECT_EQ(testing::names_in(config().parent_path()),
                  std::vector<std::string>{"config.toml"});
        if (c.enrolled) {
            ASSERT_TRUE(report.ok()) << report.error().chain_text();
            EXPECT_EQ(read_file(config()), "server_url = \"" + server +
                                               "\"\ntunnel_client_token = \"client-token-0001\"\n"
                                               "machine_name = \"lab-pc\"\n");
            continue;
        }
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(), "write config: writing tunnel config.toml");
        // The log line says why.
        EXPECT_EQ(testing::logged_failure(logs, kTarget),
                  fmt::format("write config: writing tunnel config.toml: reserving {} bytes for "
                              "tunnel config {}: No space left on device",
                              room, config().string()));
        EXPECT_EQ(read_file(config()), earlier);
        // The failure comes after EnrollStarted but before any request.
        EXPECT_EQ(RecordingChannel::type_of(events().at(events().size() - 2)), "EnrollStarted");
    }
}

}  // namespace
}  // namespace veltaro
