// The tunnel client's install root, pre-flight description and
// configuration write.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/install_transaction.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Also unsets the install-root variable, so each test starts from the default root.
class TunnelSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", std::nullopt);
    }
    // The config path the HOME and XDG settings lead to.
    fs::path config() const { return tmp / "home" / ".config" / "veltaro-tunnel" / "config.toml"; }

    TempDir tmp;
    ScopedEnv env;
};

// Unset gives HOME/.local/opt/veltaro-tunnel; any other non-empty value is taken as it stands,
// even relative or with spaces. A value that is not valid UTF-8 falls back to the default like
// unset, while an empty value is an error.
TEST_F(TunnelSteps, InstallRoot) {
    struct Case {
        std::optional<std::string> variable;
        std::string root;  // or the error text
        bool ok = true;
    } cases[] = {
        {std::nullopt, (tmp / "home" / ".local" / "opt" / "veltaro-tunnel").string()},
        {"/opt/t", "/opt/t"},
        {" rel/t ", " rel/t "},  // taken as it stands
        {"\xff", (tmp / "home" / ".local" / "opt" / "veltaro-tunnel").string()},
        {"", "VELTARO_TUNNEL_WIZARD_INSTALL_ROOT is set but empty", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("<unset>"));
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", c.variable);
        auto root = orchestrator_tunnel::tunnel_install_root();
        if (c.ok) {
            ASSERT_TRUE(root.ok()) << root.error().text();
            EXPECT_EQ(root->string(), c.root);
        } else {
            ASSERT_FALSE(root.ok());
            EXPECT_EQ(root.error().text(), c.root);
        }
    }
    // Working out the root creates no folders.
    EXPECT_FALSE(fs::exists(tmp / "home"));  // nothing is created here
}

// Returns "clean" when there is no file and "installed (machine @ path)" when the file reads. The
// machine name is empty when the key is absent. Any load failure, including a folder at the path,
// gives "installed (config at path unreadable)".
TEST_F(TunnelSteps, PreflightDescriptions) {
    const std::string path = config().string();
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string text;
    } cases[] = {
        {"no file", [] {}, "clean"},
        {"three keys",
         [&] {
             tmp.write(
                 "home/.config/veltaro-tunnel/config.toml",
                 "server_url = \"s\"\ntunnel_client_token = \"t\"\nmachine_name = \"lab-pc\"\n");
         },
         "installed (lab-pc @ " + path + ")"},
        {"extra keys, no machine name",
         [&] {
             tmp.write("home/.config/veltaro-tunnel/config.toml",
                       "server_url = \"s\"\ntunnel_client_token = \"t\"\n[more]\nx = 1\n");
         },
         "installed ( @ " + path + ")"},
        {"invalid TOML",
         [&] { tmp.write("home/.config/veltaro-tunnel/config.toml", "server_url = "); },
         "installed (config at " + path + " unreadable)"},
        {"no server_url",
         [&] {
             tmp.write("home/.config/veltaro-tunnel/config.toml", "tunnel_client_token = \"t\"\n");
         },
         "installed (config at " + path + " unreadable)"},
        {"not UTF-8",
         [&] {
             tmp.write("home/.config/veltaro-tunnel/config.toml",
                       "server_url = \"\xff\"\ntunnel_client_token = \"t\"\n");
         },
         "installed (config at " + path + " unreadable)"},
        {"a folder", [&] { fs::create_directories(config()); },
         "installed (config at " + path + " unreadable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an absent home folder, so earlier plants don't carry over.
        fs::remove_all(tmp / "home");
        c.plant();
        EXPECT_EQ(orchestrator_tunnel::detect_existing_tunnel(), c.text);
    }
    // The install root plays no part in it.
    fs::remove_all(tmp / "home");
    // Pointing the install root elsewhere still gives "clean": detection looks only at the
    // configuration path.
    env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", (tmp / "root").string());
    EXPECT_EQ(orchestrator_tunnel::detect_existing_tunnel(), "clean");
}

// Nothing, a regular file or a symlink (even to a folder) pass. A folder, FIFO or socket is
// refused with a message naming the kind, before any enrollment happens.
TEST_F(TunnelSteps, TheConfigurationPathMustBeFreeForAFileBeforeTheEnrollment) {
    const fs::path elsewhere = tmp / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string cause;  // empty: the check passes
    } cases[] = {
        {"nothing", [] {}, ""},
        {"a regular file", [&] { tmp.write("home/.config/veltaro-tunnel/config.toml", "x"); }, ""},
        {"a link, even to a folder", [&] { fs::create_directory_symlink(elsewhere, config()); },
         ""},
        {"a folder", [&] { fs::create_directory(config()); }, config().string() + " is a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0); },
         config().string() + " is a FIFO"},
        {"a socket",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The strict less-than leaves room for the terminating NUL that strcpy writes into
             // sun_path.
             ASSERT_LT(config().native().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, config().c_str());
             const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             ::close(fd);
             ASSERT_EQ(bound, 0);
         },
         config().string() + " is a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "home");
        fs::remove_all(elsewhere);
        fs::create_directories(config().parent_path());
        fs::create_directories(elsewhere);
        c.plant();
        // The listing is taken before reserving, so it can be compared once the reservation is
        // dropped.
        const auto names_before = names_in(config().parent_path());
        {
            auto reserved = orchestrator_tunnel::reserve_config("https://s.example", "lab-pc");
            if (c.cause.empty()) {
                EXPECT_TRUE(reserved.ok()) << reserved.error().chain_text();
            } else {
                ASSERT_FALSE(reserved.ok());
                EXPECT_EQ(reserved.error().text(), c.cause);
            }
        }
        // A reservation dropped unused takes its temporary file with it.
        EXPECT_EQ(names_in(config().parent_path()), names_before);
        // The folder the link points to stays empty: the reservation didn't write through the
        // link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// The run's one road to the file: write_tunnel_config, through its
// transaction's commit into the room taken before the enrollment, cut to
// its length.
TEST_F(TunnelSteps, ConfigurationWriteKeepsTheServerUrlAsGiven) {
    // The trailing double slash in the server URL must reach the file unchanged, not normalised.
    const tunnel_enroll::TunnelEnrollment enrollment{"tc-1", "tenant-1", "secret", "https://h//",
                                                     "lab-pc"};
    {
        install_transaction::Transaction changes;
        auto reserved =
            orchestrator_tunnel::reserve_config(enrollment.server_url, enrollment.machine_name);
        ASSERT_TRUE(reserved.ok()) << reserved.error().chain_text();
        // The transaction takes ownership of the reservation; write_tunnel_config then writes
        // through the transaction's commit into that room.
        ASSERT_TRUE(changes.reservation(std::move(*reserved)).ok());
        auto written = orchestrator_tunnel::write_tunnel_config(enrollment, changes);
        ASSERT_TRUE(written.ok()) << written.error().chain_text();
        // The result is the path the file was written to.
        EXPECT_EQ(*written, config());
    }
    EXPECT_EQ(read_file(config()),
              "server_url = \"https://h//\"\ntunnel_client_token = \"secret\"\nmachine_name = "
              "\"lab-pc\"\n");
    EXPECT_EQ(testing::mode_of(config()), 0600u);
    // No temporary file is left once the transaction is gone.
    EXPECT_EQ(names_in(config().parent_path()), std::vector<std::string>{"config.toml"});

    // The target turned into a folder after the room was taken: the write
    // fails, and nothing of the run's is left.
    const std::string before = read_file(config());
    {
        install_transaction::Transaction changes;
        auto reserved = orchestrator_tunnel::reserve_config("https://h//", "lab-pc");
        ASSERT_TRUE(reserved.ok()) << reserved.error().chain_text();
        ASSERT_TRUE(changes.reservation(std::move(*reserved)).ok());
        // After the room is taken, the file is replaced by a non-empty folder, so the final rename
        // onto it fails.
        fs::remove(config());
        fs::create_directories(config() / "inner");
        auto failed = orchestrator_tunnel::write_tunnel_config(enrollment, changes);
        ASSERT_FALSE(failed.ok());
        // The outer error names config.toml, and the second link of the chain gives the underlying
        // failure with the full path.
        EXPECT_EQ(failed.error().text(), "writing tunnel config.toml");
        EXPECT_EQ(failed.error().chain()[1], "writing tunnel config " + config().string());
    }
    // When the transaction is dropped, its temporary file goes too; only the folder named
    // config.toml remains.
    EXPECT_EQ(names_in(config().parent_path()), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace veltaro
