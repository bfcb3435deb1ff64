/*
 * Checks the text that describes an existing daemon install, the warning given when the chosen
 * flavour differs from it, and harden_config_dir. That function creates the grandparent folder of
 * a config file and runs icacls on it. FakePrograms stands in for icacls and records each call,
 * and its output, exit status or presence can be changed between calls.
 */
#include "veltaro/wizard_core/daemon_preflight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltaro/testing/fake_programs.hpp"

namespace veltaro::daemon_preflight {
namespace {

namespace fs = std::filesystem;
using E = ExistingDaemonInstall;
using testing::FakePrograms;

// A missing version reads "(unknown version)" for a single install and "?" inside an ambiguous
// one, where the per-user version is listed first.
TEST(DaemonPreflight, Descriptions) {
    struct Case {
        E existing;
        const char* text;
    } cases[] = {
        {{E::Clean{}}, "clean"},
        {{E::PerUser{"1.2.3"}}, "perUser 1.2.3"},
        {{E::PerUser{}}, "perUser (unknown version)"},
        {{E::PerMachine{"2.0"}}, "perMachine 2.0"},
        {{E::PerMachine{}}, "perMachine (unknown version)"},
        {{E::Ambiguous{{}, "2.0"}}, "ambiguous (perUser ? + perMachine 2.0)"},
        {{E::Ambiguous{"1.0", {}}}, "ambiguous (perUser 1.0 + perMachine ?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe_existing_daemon(c.existing), c.text);
    }
}

// Flavours are matched case-sensitively: peruser is per-user, while permachine and
// permachine-system-context are per-machine. A warning appears when the existing install is of the
// other flavour; a clean install never warns, an ambiguous one warns for any string, and a
// spelling such as PERMACHINE is not recognised, so it gets no warning.
TEST(DaemonPreflight, CrossFlavourWarnings) {
    const std::string to_machine =
        "Switching from perUser → perMachine. Your existing enrollment will be lost; you'll need a "
        "fresh enrollment token from your administrator.";
    const std::string to_user =
        "Switching from perMachine → perUser. Your existing enrollment will be lost; you'll need a "
        "fresh enrollment token from your administrator.";
    const std::string both =
        "Both perUser and perMachine installs detected. The MSI's cleanup custom action will "
        "remove the one not selected.";
    struct Case {
        E existing;
        const char* flavour;
        std::optional<std::string> warning;
    } cases[] = {
        {{E::Clean{}}, "peruser", std::nullopt},
        {{E::Clean{}}, "permachine-system-context", std::nullopt},
        {{E::PerUser{}}, "peruser", std::nullopt},
        {{E::PerUser{}}, "permachine", to_machine},
        {{E::PerUser{"1"}}, "permachine-system-context", to_machine},
        {{E::PerUser{}}, "PERMACHINE", std::nullopt},
        {{E::PerMachine{}}, "peruser", to_user},
        {{E::PerMachine{}}, "PerUser", std::nullopt},
        {{E::PerMachine{}}, "permachine-system-context", std::nullopt},
        {{E::Ambiguous{}}, "peruser", both},
        {{E::Ambiguous{}}, "anything", both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavour);
        EXPECT_EQ(cross_flavour_warning(c.existing, c.flavour), c.warning);
    }
}

TEST(HardenConfigDir, RunsIcaclsOnTheGrandparentFolder) {
    FakePrograms fakes({"icacls"});
    const fs::path config = fakes.root() / "ProgramData" / "Veltaro" / "config" / "config.toml";
    // Only ProgramData/Veltaro is created, not the config's own folder, and icacls gets that
    // folder as its first argument.
    ASSERT_TRUE(harden_config_dir(config).ok());
    EXPECT_TRUE(fs::is_directory(fakes.root() / "ProgramData" / "Veltaro"));
    EXPECT_FALSE(fs::exists(config.parent_path()));
    const auto calls = fakes.calls("icacls");
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> argv = {
        (fakes.root() / "ProgramData" / "Veltaro").string(),
        "/inheritance:r",
        "/grant:r",
        "*S-1-5-18:(OI)(CI)F",
        "/grant:r",
        "*S-1-5-32-544:(OI)(CI)F",
    };
    EXPECT_EQ(calls[0].args, argv);
}

TEST(HardenConfigDir, Failures) {
    FakePrograms fakes({"icacls"});
    // Each path has fewer than two folders above the file, so it is refused before any program
    // runs.
    for (const char* shallow : {"/config.toml", "config.toml", "/"}) {
        SCOPED_TRACE(shallow);
        auto refused = harden_config_dir(shallow);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), std::string("machine-global config path ") + shallow +
                                              " has no grandparent dir to harden");
    }
    // None of these refusals reached icacls.
    EXPECT_TRUE(fakes.calls().empty());

    const fs::path config = fakes.root() / "a" / "b" / "config.toml";
    // The fake writes a message with CR and blank lines to stderr and a line to stdout, then exits
    // with 5; the expected text keeps only the trimmed stderr.
    fakes.act("icacls", "printf 'Access is denied.\\r\\n\\n' >&2; echo ignored");
    fakes.exit_with("icacls", 5);
    auto denied = harden_config_dir(config);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().text(), "icacls exited exit status: 5: Access is denied.");

    // With the program gone, the spawn error text is passed through.
    fakes.remove("icacls");
    auto missing = harden_config_dir(config);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "spawn icacls: No such file or directory");

    // The folder to create is blocked by a file.
    std::FILE* f = std::fopen((fakes.root() / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Creating folders under a regular file fails, and the error names fakes.root()/file, the path
    // that is a file.
    auto blocked = harden_config_dir(fakes.root() / "file" / "x" / "config.toml");
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(
        blocked.error().text().starts_with("create " + (fakes.root() / "file").string() + ": "))
        << blocked.error().text();
}

}  // namespace
}  // namespace veltaro::daemon_preflight
