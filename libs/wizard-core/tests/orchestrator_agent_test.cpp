/*
 * Tests orchestrator_agent::install for the daemon roles against the fixture's fake service, which
 * publishes a per-user and a per-machine package. SetUp replaces the host's installer hooks with
 * stubs: install_package records each call and returns pid 4242, attach wraps that pid, and
 * wait_for_exit records its limit and returns the fixture's `outcome`. The configuration path is
 * redirected under `tmp`. Each test then compares the recorded event texts, the error text, the
 * log and the saved configuration. One test instead passes no host and uses fake programs, to see
 * where the run stops on this platform. Tests that loop replace `channel` and clear `installs`
 * before each case, since both keep what the last run left.
 */
#include "veltaro/wizard_core/orchestrator_agent.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_fixture.hpp"
#include "veltaro/agent_core/config_store.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/testing/fake_programs.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using orchestrator_agent::DaemonHost;
using orchestrator_agent::InstallerProperties;
using testing::FakePrograms;
using testing::Gate;
using testing::PublishedArtifact;
using testing::read_file;
using testing::RecordingChannel;
using testing::Reply;

// The "TOKEN-MARKER" part is what expect_secret_kept searches for in events and logs, so the token
// must contain it verbatim.
constexpr const char* kToken = "enroll.AGENT-TOKEN-MARKER-91.sig";
// The log target under which logged_failure looks for the run's failure line.
constexpr std::string_view kTarget = "wizard_app::orchestrator_agent";

// The last event every failed run is expected to send: an Error with step "install" and the
// error's text, compared as compact JSON text with the recorded events.
std::string error_event(const std::string& text) {
    return json_write::compact(json_write::object({
        {"type", "Error"},
        {"data", json_write::object({{"step", "install"}, {"message", text}})},
    }));
}

class DaemonInstall : public testing::PipelineFixture {
  protected:
    // The base SetUp runs first, because publish_packages and the hooks below use its service and
    // `tmp`.
    void SetUp() override {
        PipelineFixture::SetUp();
        publish_packages();
        // Records each call instead of installing; the returned 4242 is the pid the run reports in
        // MsiSpawned and holds in MSI_PID while it waits.
        host.install_package = [this](
                                   const fs::path& staged, bool per_machine,
                                   const InstallerProperties& properties) -> Result<std::uint32_t> {
            installs.push_back({staged, per_machine, properties});
            return 4242u;
        };
        // Accepts any pid, so only wait_for_exit decides the installer's outcome.
        host.attach = [](std::uint32_t pid) -> msi_runner::MsiResult<msi_runner::MsiHandle> {
            return msi_runner::MsiHandle{pid};
        };
        // Keeps the limit the run passes (TheRoadBehindTheInstaller expects 900 seconds) and
        // answers with `outcome`, so a test sets `outcome` before it calls install.
        host.wait_for_exit =
            [this](const msi_runner::MsiHandle&,
                   msi_runner::MsiDuration limit) -> msi_runner::MsiResult<msi_runner::MsiOutcome> {
            waited = limit.secs;
            return outcome;
        };
        host.agent_config_path = [this]() -> Result<fs::path> { return agent_config(); };
        // Bounds on the lookup and the download, so a fake reply that never ends fails the test
        // instead of hanging it.
        host.resolve.timeout = std::chrono::seconds(5);
        host.download.timeout = std::chrono::seconds(10);
    }

    // Only the per-user package gets a tag here; "v0.4.48" is what AssetResolved reports.
    // FailuresAlongTheRoad calls this again after fresh_service, because some of its cases change
    // `peruser` and republish it.
    void publish_packages() {
        peruser = PublishedArtifact::of("per-user package bytes");
        peruser.tag = "v0.4.48";
        peruser.filename = "veltaro-peruser.deb";
        peruser.uri = "/downloads/peruser.deb";
        permachine = PublishedArtifact::of("per-machine package bytes");
        permachine.filename = "veltaro-permachine.deb";
        permachine.uri = "/downloads/permachine.deb";
        service().publish("peruser", peruser);
        service().publish("permachine", permachine);
    }

    fs::path agent_config() const { return tmp / "agent" / "veltaro" / "config.toml"; }

    // Uses `with` when given, otherwise the fixture's host. `channel` is read at call time, so a
    // test that replaces it must do so before it calls this.
    Result<DoneReport> install(Role role, advanced_options::AdvancedOptions advanced = {},
                               const DaemonHost* with = nullptr) {
        return orchestrator_agent::install(role, service().origin(), kToken, "lab-pc", advanced,
                                           channel, with ? *with : host);
    }

    // Whole event texts, as the tests compare them with JSON strings; kinds() reduces each of them
    // to its type name.
    std::vector<std::string> events() const { return channel->recorded_kinds(); }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(RecordingChannel::type_of(e));
        return out;
    }

    struct PackageInstall {
        fs::path staged;
        bool per_machine;
        InstallerProperties properties;
    };

    DaemonHost host;
    std::vector<PackageInstall> installs;
    // Success unless a test sets another outcome; the wait stub returns it.
    msi_runner::MsiOutcome outcome{msi_runner::MsiOutcome::Kind::Success};
    // Stays 0 until wait_for_exit is called.
    std::uint64_t waited = 0;
    PublishedArtifact peruser;
    PublishedArtifact permachine;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

// The run gets no host, so the default hooks run. The fake programs record one package install,
// made with apt-get as root and with pkexec otherwise, whose last argument is the staged file.
// Attaching to the installer then fails on this platform.
TEST_F(DaemonInstall, OnThisPlatformTheRunEndsAtTheInstallerAttach) {
    FakePrograms fakes;  // apt-get, dpkg, pkexec, sudo, tar: never the real ones
    // Read inside the MsiSpawned callback, so it shows MSI_PID as it is while the installer runs;
    // it must be 0 again once the run returns.
    std::atomic<std::uint32_t> pid_at_spawn{0};
    channel->on_message([&](const std::string& m) {
        if (RecordingChannel::type_of(m) == "MsiSpawned")
            pid_at_spawn = install_run::MSI_PID.load();
    });
    auto report = orchestrator_agent::install(Role::DaemonUser, service().origin(), kToken,
                                              "lab-pc", {}, channel);
    fakes.guard_path();
    ASSERT_FALSE(report.ok());
    const std::string text = "attach msiexec: operation not supported on this platform";
    EXPECT_EQ(report.error().text(), text);

    const fs::path staged = staging_dir() / peruser.filename;
    const auto calls = fakes.calls();
    // Exactly one external program is run, which shows that no second install path is tried after
    // the first one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, ::geteuid() == 0 ? "apt-get" : "pkexec");
    EXPECT_EQ(calls[0].args.back(), staged.string());
    // The whole event sequence up to the failure; the MsiSpawned pid is the pid the fake program
    // call recorded.
    const std::vector<std::string> expected = {
        R"({"type":"Started"})",
        R"({"type":"PreflightStarted"})",
        R"({"type":"PreflightOk","data":{"existing":"clean"}})",
        R"({"type":"AssetResolving","data":{"artifact":"peruser"}})",
        R"({"type":"AssetResolved","data":{"tag":"v0.4.48","sizeBytes":)" +
            std::to_string(peruser.bytes.size()) + R"(,"digest":")" + *peruser.digest + "\"}}",
        R"({"type":"DownloadStarted","data":{"totalBytes":)" +
            std::to_string(peruser.bytes.size()) + "}}",
        R"({"type":"DownloadVerified","data":{"sha256Match":true}})",
        R"({"type":"MsiSpawned","data":{"pid":)" + std::to_string(calls[0].pid) + "}}",
        error_event(text),
    };
    EXPECT_EQ(events(), expected);
    // The texts kept for replay must match the live events one for one.
    EXPECT_EQ(testing::replay_texts(), expected);
    EXPECT_EQ(pid_at_spawn.load(), static_cast<std::uint32_t>(calls[0].pid));
    EXPECT_EQ(install_run::MSI_PID.load(), 0u);
    EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load());
    // A failed attach leaves the verified package in the staging folder.
    EXPECT_EQ(read_file(staged), peruser.bytes);  // the staged package stays
}

// Each daemon role picks its artifact, its per-machine switch and its installer properties.
// DaemonSystem differs only in ENABLE_SYSTEM_CONTEXT, "1" rather than "0".
TEST_F(DaemonInstall, FlavoursChooseTheArtifactAndTheInstallerProperties) {
    struct Case {
        Role role;
        const char* artifact;
        bool per_machine;
        InstallerProperties properties;
        const char* flavour;
    } cases[] = {
        {Role::DaemonUser, "peruser", false, {}, "peruser"},
        {Role::DaemonMachine, "permachine", true, {{"ENABLE_SYSTEM_CONTEXT", "0"}}, "permachine"},
        {Role::DaemonSystem,
         "permachine",
         true,
         {{"ENABLE_SYSTEM_CONTEXT", "1"}},
         "permachine-system-context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artifact);
        installs.clear();
        channel = std::make_shared<RecordingChannel>();
        auto report = install(c.role);
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0].per_machine, c.per_machine);
        EXPECT_EQ(installs[0].properties, c.properties);
        // Index 3 follows Started, PreflightStarted and PreflightOk.
        EXPECT_EQ(events().at(3), std::string(R"({"type":"AssetResolving","data":{"artifact":")") +
                                      c.artifact + "\"}}");
        // The system-context flavour fails after the stub install, once enrollment has started.
        // The last event is the Error, so the one before it must be EnrollStarted.
        if (c.role == Role::DaemonSystem) {
            ASSERT_FALSE(report.ok());
            EXPECT_EQ(report.error().text(), "SystemContext flavour is Windows-only");
            EXPECT_EQ(kinds().at(kinds().size() - 2), "EnrollStarted");
        } else {
            ASSERT_TRUE(report.ok()) << report.error().text();
            EXPECT_EQ(report->flavour, c.flavour);
        }
    }
}

// A full successful run: a reboot-required outcome still counts as success, the old configuration
// is kept, the new one is saved with the advanced options applied, and no token leaks.
TEST_F(DaemonInstall, TheRoadBehindTheInstaller) {
    // A previous configuration that still loads is kept as ".prev".
    agent_config::AgentConfig previous;
    previous.server_url = "https://old";
    previous.agent_token = "old-token";
    ASSERT_TRUE(config_store::save_agent_config(agent_config(), previous).ok());

    log::Capture logs;
    std::atomic<std::uint32_t> pid_at_spawn{0};
    channel->on_message([&](const std::string& m) {
        if (RecordingChannel::type_of(m) == "MsiSpawned")
            pid_at_spawn = install_run::MSI_PID.load();
    });
    // RebootRequired shows up as code 3010 in MsiCompleted, and the run goes on to enrollment.
    outcome = msi_runner::MsiOutcome{msi_runner::MsiOutcome::Kind::RebootRequired};
    const advanced_options::AdvancedOptions advanced{true, false, std::nullopt,
                                                     " 10.1.0.0/16, 10.2.0.0/16 ", ""};
    auto report = install(Role::DaemonMachine, advanced);
    ASSERT_TRUE(report.ok()) << report.error().text();

    // The limit the run gave the installer wait, in seconds.
    EXPECT_EQ(waited, 900u);
    EXPECT_EQ(pid_at_spawn.load(), 4242u);
    EXPECT_EQ(install_run::MSI_PID.load(), 0u);
    const std::vector<std::string> tail = {
        R"({"type":"MsiSpawned","data":{"pid":4242}})",
        R"({"type":"MsiCompleted","data":{"code":3010,"decoded":"RebootRequired"}})",
        R"({"type":"EnrollStarted"})",
        R"({"type":"EnrollOk","data":{"principalKind":"agent","principalId":"tc-0001",)"
        R"("tenantId":"tenant-0001"}})",
        R"({"type":"Done"})",
    };
    const auto seen = events();
    ASSERT_GE(seen.size(), tail.size());
    // Only the tail is compared, as the events before MsiSpawned are checked in the first test.
    EXPECT_EQ(std::vector<std::string>(seen.end() - tail.size(), seen.end()), tail);
    // Fields this flavour doesn't produce are null rather than missing.
    EXPECT_EQ(json_write::compact(done_report_json(*report)),
              R"({"principalKind":"agent","principalId":"tc-0001","tenantId":"tenant-0001",)"
              R"("tag":"v0.4.48","role":"daemon-machine","flavour":"permachine",)"
              R"("binaryPath":null,"configPath":")" +
                  agent_config().string() +
                  R"(","pathUpdated":null,"shortcutCreated":null,"cliIncluded":null,)"
                  R"("desktopInstalled":null})");

    auto saved = config_store::load_agent_config(agent_config());
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->agent_token, "client-token-0001");
    EXPECT_EQ(saved->server_url, service().origin());
    EXPECT_EQ(saved->machine_name, "lab-pc");
    EXPECT_TRUE(saved->overlay_enabled);
    EXPECT_FALSE(saved->advertise_local_subnets);
    EXPECT_TRUE(saved->auto_grant_session);
    EXPECT_EQ(saved->overlay_advertised_routes,
              (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
    EXPECT_TRUE(saved->advertise_routes.empty());
    // The saved configuration holds the agent token, so its mode must be owner-only.
    EXPECT_EQ(testing::mode_of(agent_config()), 0600u);
    // replace_extension turns "config.toml" into "config.toml.prev", where the configuration from
    // before the run must still load.
    auto kept =
        config_store::load_agent_config(fs::path(agent_config()).replace_extension("toml.prev"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->agent_token, "old-token");

    // Neither the enrollment token nor the agent token reaches an event or a
    // log line.
    testing::expect_secret_kept(*channel, logs, "TOKEN-MARKER");
    testing::expect_secret_kept(*channel, logs, "client-token-0001");
}

// Each installer outcome maps to an MsiCompleted code and decoded name, then to the page's text.
// Only a cancelled system-context install gets the longer text about what that mode needs.
TEST_F(DaemonInstall, InstallerOutcomes) {
    const std::string plain =
        "Installation cancelled (you clicked No on the UAC prompt). Try again or pick perUser "
        "mode if you can't get admin rights.";
    const std::string system_context =
        "Installation cancelled (you clicked No on the UAC prompt). SystemContext mode requires "
        "admin rights — it writes to the service's Environment block and restarts the service. "
        "Try again and approve the UAC prompt, or pick plain perMachine mode (without "
        "SystemContext) if you only need user-context remote control.";
    struct Case {
        Role role;
        msi_runner::MsiOutcome outcome;
        std::string completed;  // the MsiCompleted event
        std::string text;
    } cases[] = {
        {Role::DaemonMachine,
         {msi_runner::MsiOutcome::Kind::UserCancel},
         R"({"type":"MsiCompleted","data":{"code":1602,"decoded":"UserCancel"}})",
         plain},
        {Role::DaemonSystem,
         {msi_runner::MsiOutcome::Kind::UserCancel},
         R"({"type":"MsiCompleted","data":{"code":1602,"decoded":"UserCancel"}})",
         system_context},
        {Role::DaemonUser,
         {msi_runner::MsiOutcome::Kind::FatalError},
         R"({"type":"MsiCompleted","data":{"code":1603,"decoded":"FatalError"}})",
         "MSI installer failed (exit 1603). Check the MSI log at %TEMP%\\MSI*.LOG for details."},
        {Role::DaemonUser,
         {msi_runner::MsiOutcome::Kind::AnotherInstall},
         R"({"type":"MsiCompleted","data":{"code":1618,"decoded":"AnotherInstall"}})",
         "Another Windows Installer operation is already running on this host. Wait for it to "
         "finish (check Get-Process msiexec), then click Retry."},
        {Role::DaemonUser, msi_runner::MsiOutcome::other(5),
         R"x({"type":"MsiCompleted","data":{"code":5,"decoded":"Other(5)"}})x",
         "MSI installer exited with unexpected code 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        channel = std::make_shared<RecordingChannel>();
        outcome = c.outcome;
        auto report = install(c.role);
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(), c.text);
        const auto seen = events();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2], c.completed);
        EXPECT_EQ(seen.back(), error_event(c.text));
    }
    // None of these runs reached enrollment, so no configuration file was written in any case.
    EXPECT_FALSE(fs::exists(agent_config()));
}

// Each case arranges a copy of the fixture's host and gives the text it expects. The text is a
// function so it is built after the run, from the service's addresses and from `peruser` as the
// case left it. last_event is the type of the event just before the Error.
TEST_F(DaemonInstall, FailuresAlongTheRoad) {
    DaemonHost failing = host;
    struct Case {
        const char* name;
        std::function<void(DaemonHost&)> arrange;
        std::function<std::string()> text;
        const char* last_event;
        advanced_options::AdvancedOptions advanced{};
        Role role = Role::DaemonUser;
    } cases[] = {
        {"tunnel role given to the daemon pipeline",
         [](DaemonHost&) {},
         [] { return std::string("role TunnelClient has no MSI flavour — not a daemon role"); },
         "Started",
         {},
         Role::TunnelClient},
        {"bad route list",
         [](DaemonHost&) {},
         [] {
             return std::string(
                 "advanced option advertise_routes: 10.0.0.0 is not CIDR notation (addr/prefix)");
         },
         "Started",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "10.0.0.0"}},
        {"lookup refused",
         [&](DaemonHost&) { service().set_health_reply("peruser", Reply::text(503, "down")); },
         [&] {
             // A 503 from the per-user health lookup fails at AssetResolving, and its text quotes
             // the URL that was asked.
             return "resolve installer: installer-health GET " + service().daemon_installer_base() +
                    "/peruser/health?version=latest returned 503 Service Unavailable";
         },
         "AssetResolving"},
        {"download refused",
         [&](DaemonHost&) { service().set_download_reply(peruser.uri, Reply::text(410, "gone")); },
         [&] {
             return "download installer: installer GET " + service().origin() + peruser.uri +
                    " returned 410 Gone";
         },
         "DownloadStarted"},
        {"filename with a slash",
         [&](DaemonHost&) {
             // A name with a "/" is refused after the download has started, before anything is
             // written under it.
             peruser.filename = "../x.deb";
             service().publish("peruser", peruser);
         },
         [] {
             return std::string(
                 "download installer: artifact file name \"../x.deb\" is not a single path "
                 "component");
         },
         "DownloadStarted"},
        {"tag ..",
         [&](DaemonHost&) {
             peruser.tag = "..";
             service().publish("peruser", peruser);
         },
         [] {
             return std::string(
                 "download installer: release tag \"..\" is not a single path component");
         },
         "DownloadStarted"},
        {"digest mismatch",
         [&](DaemonHost&) {
             peruser.digest = testing::sha256_digest_of("something else");
             service().publish("peruser", peruser);
         },
         [&] {
             // A digest that doesn't match the body deletes the staged file; the text names the
             // file.
             return "SHA256 mismatch for " + (staging_dir() / peruser.filename).string() +
                    " — staged file deleted; please retry";
         },
         "DownloadVerified"},
        {"no digest, body short of the size",
         [&](DaemonHost&) {
             // Without a digest, the advertised size of 1000 bytes is checked, and the shorter
             // body fails as incomplete.
             peruser.digest.reset();
             peruser.size = 1000;
             service().publish("peruser", peruser);
         },
         [&] {
             return "download installer: installer incomplete: received " +
                    std::to_string(peruser.bytes.size()) + " of 1000 bytes";
         },
         "DownloadStarted"},
        {"package install failed",
         [](DaemonHost& h) {
             // The hook's error gets "spawn msiexec: " in front of it.
             h.install_package = [](const fs::path&, bool,
                                    const InstallerProperties&) -> Result<std::uint32_t> {
                 return Error("no usable way to install the .deb");
             };
         },
         [] { return std::string("spawn msiexec: no usable way to install the .deb"); },
         "DownloadVerified"},
        {"installer wait failed",
         [](DaemonHost& h) {
             h.wait_for_exit = [](const msi_runner::MsiHandle&, msi_runner::MsiDuration limit)
                 -> msi_runner::MsiResult<msi_runner::MsiOutcome> {
                 // The timeout carries the limit, which is why the text says 900s.
                 return msi_runner::MsiError{msi_runner::MsiError::WaitTimedOut{limit}};
             };
         },
         [] { return std::string("wait for msiexec: MSI wait timed out after 900s"); },
         "MsiSpawned"},
        {"no config path",
         [](DaemonHost& h) {
             h.agent_config_path = []() -> Result<fs::path> {
                 return Error("could not resolve a platform config directory");
             };
         },
         [] {
             return std::string(
                 "resolve config path: could not resolve a platform config directory");
         },
         "EnrollStarted"},
        {"enrollment refused",
         [&](DaemonHost&) { service().set_agent_enroll_reply(Reply::text(401, "no such token")); },
         [] {
             return std::string(
                 "enrollment: enrollment rejected (status 401 Unauthorized): no such token");
         },
         "EnrollStarted"},
        {"enrollment answer quoting the token in a mistyped field",
         [&](DaemonHost&) {
             // The "ephemeral" field has the wrong type and holds the token, so parsing fails; the
             // text says only that parsing failed, and expect_secret_kept below checks that no
             // event or log line quotes the token.
             service().set_agent_enroll_reply(
                 Reply::json(200, std::string(R"({"agent_id":"a","tenant_id":"t",)") +
                                      R"("agent_token":"k","ephemeral":")" + kToken + "\"}"));
         },
         [] { return std::string("enrollment: parsing enroll response"); }, "EnrollStarted"},
        {"configuration can't be saved",
         [&](DaemonHost& h) {
             // A plain file where the parent folder should be makes its creation fail.
             tmp.write("blocker", "");
             h.agent_config_path = [this]() -> Result<fs::path> {
                 return tmp / "blocker" / "config.toml";
             };
         },
         [&] { return "write config.toml: creating parent dir " + (tmp / "blocker").string(); },
         "EnrollStarted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service and republished packages undo what the previous case's arrange did.
        fresh_service();
        publish_packages();
        // Drops whatever the previous case left under tmp/"tmp".
        fs::remove_all(tmp / "tmp");
        // Resetting the copy matters because the arrange lambdas replace hooks on it.
        failing = host;
        channel = std::make_shared<RecordingChannel>();
        c.arrange(failing);
        log::Capture logs;
        auto report = install(c.role, c.advanced, &failing);
        ASSERT_FALSE(report.ok());
        const std::string text = c.text();
        EXPECT_EQ(report.error().text(), text);
        const auto seen = events();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.back(), error_event(text));
        EXPECT_EQ(RecordingChannel::type_of(seen[seen.size() - 2]), c.last_event);
        // MSI_PID is back to 0 after every failure, including those after the spawn.
        EXPECT_EQ(install_run::MSI_PID.load(), 0u);
        // The log line starts with the page's text; its causes follow.
        const auto logged = testing::logged_failure(logs, kTarget);
        ASSERT_TRUE(logged.has_value());
        EXPECT_EQ(logged->substr(0, text.size()), text);
        testing::expect_secret_kept(*channel, logs, "TOKEN-MARKER");
    }
}

// Sets CANCEL_REQUESTED when the named event is sent. The run must then end with the cancel text
// at its next check, and `last_before` is the event recorded just before the Error. The package is
// installed only in the MsiCompleted case, as the install happened before that request.
TEST_F(DaemonInstall, CancellationAtEachCheck) {
    struct Case {
        const char* after;
        const char* last_before;
    } cases[] = {
        {"Started", "Started"},
        {"PreflightOk", "PreflightOk"},
        {"AssetResolved", "AssetResolved"},
        {"DownloadProgress", "DownloadStarted"},
        {"DownloadVerified", "DownloadVerified"},
        {"MsiCompleted", "MsiCompleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        channel = std::make_shared<RecordingChannel>();
        installs.clear();
        // Captures `c` by reference; that holds only because install returns before the loop moves
        // on.
        channel->on_message([&](const std::string& m) {
            if (RecordingChannel::type_of(m) == c.after)
                install_run::CANCEL_REQUESTED.exchange(true);
        });
        auto report = install(Role::DaemonUser);
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(), "install cancelled by operator");
        const auto seen = events();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(RecordingChannel::type_of(seen[seen.size() - 2]), c.last_before);
        EXPECT_EQ(installs.size(), std::string_view(c.after) == "MsiCompleted" ? 1u : 0u);
    }
    // The package install and the wait are not interrupted: a request during
    // them takes effect at the next check.
    channel = std::make_shared<RecordingChannel>();
    // A request sent at MsiSpawned interrupts neither the install nor the wait, so MsiCompleted is
    // still sent before the cancellation.
    channel->on_message([](const std::string& m) {
        if (RecordingChannel::type_of(m) == "MsiSpawned")
            install_run::CANCEL_REQUESTED.exchange(true);
    });
    auto report = install(Role::DaemonUser);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "install cancelled by operator");
    EXPECT_EQ(RecordingChannel::type_of(events()[events().size() - 2]), "MsiCompleted");
}

// The download's first 1000 bytes come at once, and the rest waits behind a gate that stays shut
// until install has returned. The cancel at the first DownloadProgress must therefore end the
// stalled read itself, well inside the 10-second download timeout.
TEST_F(DaemonInstall, CancelDuringAStalledDownload) {
    const std::string big(64 * 1024, 'p');
    peruser = PublishedArtifact::of(big);
    peruser.filename = "veltaro-peruser.deb";
    peruser.uri = "/downloads/peruser.deb";
    service().publish("peruser", peruser);
    auto gate = std::make_shared<Gate>();
    service().set_download_reply(
        peruser.uri, Reply::chunks({{big.substr(0, 1000)}, {big.substr(1000), {}, gate}}));
    channel->on_message([](const std::string& m) {
        if (RecordingChannel::type_of(m) == "DownloadProgress")
            install_run::CANCEL_REQUESTED.exchange(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto report = install(Role::DaemonUser);
    // Opened only after the run, which releases the fake server's stalled reply.
    gate->open();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "download installer: download cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The cancelled download leaves the 1000 bytes it received in the staging folder, and nothing
    // is installed.
    EXPECT_EQ(read_file(staging_dir() / peruser.filename), big.substr(0, 1000));
    EXPECT_TRUE(installs.empty());
}

}  // namespace
}  // namespace veltaro
