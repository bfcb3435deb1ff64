// The real program at the limits of its own machine: a file-size limit
// below the release's size, and a state file and configuration of 3 GiB.
// Each gives a text or a default, never a dead or frozen wizard.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/page.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveKind;
using testing::PublishedArtifact;
using testing::ServiceStandIn;

// Bytes that don't compress, so the archive is as large as they are.
std::string noise(std::size_t size) {
    std::mt19937 random(11);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

constexpr std::uintmax_t kThreeGiB = std::uintmax_t{3} << 30;

bool step_shown(Wizard& wizard, const std::string& step) {
    return wait_for(wizard, "!document.getElementById('step-" + step + "').hidden",
                    std::chrono::seconds(60));
}

TEST(LocalLimits, AFileSizeLimitBelowTheReleaseFailsTheDownloadWithItsTextAndTheWizardLives) {
    ServiceStandIn service;
    const std::string archive = ArchiveBuilder(ArchiveKind::TarGz)
                                    .dir("veltaro-tunnel")
                                    .file("veltaro-tunnel/veltaro", "#!/bin/sh\necho 1\n", 0755)
                                    .file("veltaro-tunnel/share.bin", noise(6'000'000))
                                    .bytes();
    const PublishedArtifact artifact = PublishedArtifact::of(archive);
    service.publish("linux-x86_64", artifact);
    const std::string token = jwt({{"iss", "https://veltaro.example"},
                                   {"sub", "enroll"},
                                   {"token_type", "tunnel_enrollment"},
                                   {"exp", unix_now() + 3 * 3600}});
    service.accept_token(token);

    // 2 MiB: below the release, above anything else the program writes (the
    // GL shader cache's index of 1.3 MB at start-up).
    Wizard wizard({.env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}},
                   .file_size_limit = std::uint64_t{2} << 20});
    wizard.wait_booted();
    const fs::path saved = wizard.folder() / "data" / "veltaro-setup" / "wizard-state.json";
    fs::create_directories(saved.parent_path());
    std::ofstream(saved) << Json{
        {"schemaVersion", 1},
        {"step", "token"},
        {"role", "tunnel-client"},
        {"serverUrl", service.origin()},
        {"deviceName",
         "Desk 9"}}.dump(2);
    wizard.reload_page();
    ASSERT_TRUE(step_shown(wizard, "token"));
    type(wizard, "#token-input", token);
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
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

TEST(LocalLimits, TheFirstStepShowsBesideAThreeGibibyteStateFileAndConfiguration) {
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
