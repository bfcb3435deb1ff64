/*
 * Tests the tunnel client's configuration: the TOML text a TunnelCliConfig is written as and read
 * from, the path the file lives at, and saving through a ConfigReservation taken beforehand with
 * room for the longest possible text. The text tests check key order, escaping, the round trip,
 * the exact size of the longest file, and which inputs reading refuses with which message. The
 * file tests use a fixture that points HOME at a temporary folder and unsets XDG_CONFIG_HOME. They
 * check that a save creates the folders and leaves the file at mode 0600 under any umask, that a
 * failed write keeps the previous file, and that a stale temporary link is not followed. They also
 * check that leftover reservations of dead processes are cleared while other entries stay, that
 * loading refuses files past the size cap, and the failure texts.
 */
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/http.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::tunnel_config {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Masks with 07777 so only the permission, setuid, setgid and sticky bits are compared, not the
// file-type bits; a failed stat is recorded as a test failure and leaves st zeroed, giving 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A config whose strings need no escaping, used as the reference value for the round trips.
const TunnelCliConfig kConfig{"https://app.veltaro.example/", "tok-123", "lab-pc"};

// Saves `config` the one way the file is written: into a reservation of
// `room` bytes (the most an enrollment can make unless given).
Result<fs::path> save(const TunnelCliConfig& config, const fs::path& path,
                      std::optional<std::uint64_t> room = {}) {
    // The room is fixed before the text exists, so by default it depends only on the two lengths
    // known then; an explicit `room` of 0 reserves nothing, which the failed-write test relies on.
    // A failing reservation returns its error at once.
    VELTARO_TRY(ConfigReservation reserved,
                ConfigReservation::reserve(
                    path, room.value_or(largest_config_bytes(config.server_url.size(),
                                                             config.machine_name.size()))));
    // The file is only ever written through a reservation, never directly.
    return save_tunnel_config(reserved, config);
}

TEST(TunnelConfigText, KeysInOrderAndStringsEscaped) {
    auto text = tunnel_cli_config_to_toml(kConfig);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text,
              "server_url = \"https://app.veltaro.example/\"\n"
              "tunnel_client_token = \"tok-123\"\n"
              "machine_name = \"lab-pc\"\n");

    const TunnelCliConfig awkward{"https://h/\"q\"\\", "t\tok\x01", "Reception PC — ground\nfloor"};
    auto escaped = tunnel_cli_config_to_toml(awkward);
    ASSERT_TRUE(escaped.ok()) << escaped.error().text();
    EXPECT_EQ(*escaped,
              "server_url = \"https://h/\\\"q\\\"\\\\\"\n"
              "tunnel_client_token = \"t\\tok\\u0001\"\n"
              "machine_name = \"Reception PC — ground\\nfloor\"\n");
    // Reading the escaped text back must give the exact original strings.
    auto back = tunnel_cli_config_from_toml(*escaped);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, awkward);

    // A string that is not valid UTF-8 makes writing fail rather than produce a file.
    EXPECT_FALSE(tunnel_cli_config_to_toml({"\xff", "t", "m"}).ok());
}

// The room taken before an enrollment fits the longest file it can make:
// every byte of each string at its longest escape (DEL), the client token
// as long as a whole answer. That file takes all of it.
TEST(TunnelConfigText, TheLongestFileAnEnrollmentCanMakeTakesTheWholeRoom) {
    const std::string del = "\x7f";
    struct Case {
        std::size_t server;
        std::size_t machine;
    } cases[] = {{0, 0}, {25, 6}, {2048, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.server, c.machine));
        const TunnelCliConfig longest{std::string(c.server, del[0]),
                                      std::string(http::kMaxAnswerBytes, del[0]),
                                      std::string(c.machine, del[0])};
        auto text = tunnel_cli_config_to_toml(longest);
        ASSERT_TRUE(text.ok()) << text.error().text();
        // Equality, not just "at most": the bound is exact, so any change to the escaping or the
        // key layout must change largest_config_bytes too.
        EXPECT_EQ(text->size(), largest_config_bytes(c.server, c.machine));
    }
}

TEST(TunnelConfigText, Reading) {
    struct Case {
        const char* text;
        // An empty message_start matches any message, since every string starts with "".
        std::optional<TunnelCliConfig> expected;  // nullopt: refused
        const char* message_start = "";
    } cases[] = {
        {"server_url = \"s\"\ntunnel_client_token = \"t\"\nmachine_name = \"m\"\n",
         TunnelCliConfig{"s", "t", "m"}},
        {"tunnel_client_token = \"t\"\nserver_url = \"s\"\n", TunnelCliConfig{"s", "t", ""}},
        {"server_url = \"s\"\ntunnel_client_token = \"t\"\nextra = 5\nlist = [1, 2]\n"
         "[table]\nx = true\n",
         TunnelCliConfig{"s", "t", ""}},
        {"server_url = 'literal'\ntunnel_client_token = \"\"\"multi\"\"\"\n",
         TunnelCliConfig{"literal", "multi", ""}},
        {"server_url = \"s\"\nmachine_name = \"m\"\n", std::nullopt,
         "missing field `tunnel_client_token`"},
        {"machine_name = \"m\"\n", std::nullopt, "missing field `server_url`"},
        {"server_url = 5\ntunnel_client_token = \"t\"\n", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {"server_url = \"s\"\nserver_url = \"t\"\n", std::nullopt, ""},
        {"not toml at all", std::nullopt, ""},
        {"", std::nullopt, "missing field `server_url`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = tunnel_cli_config_from_toml(c.text);
        if (c.expected) {
            ASSERT_TRUE(read.ok()) << read.error().text();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_TRUE(read.error().text().starts_with(c.message_start)) << read.error().text();
        }
    }
}

// SetUp sets HOME to tmp/home and unsets XDG_CONFIG_HOME, so every path falls under the test's
// temporary folder.
class TunnelConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
    }
    // Where the file goes when XDG_CONFIG_HOME gives nothing usable.
    fs::path default_path() const {
        return tmp / "home" / ".config" / "veltaro-tunnel" / "config.toml";
    }

    TempDir tmp;
    ScopedEnv env;
};

// Unset, empty and relative values all fall back to HOME/.config; only an absolute XDG_CONFIG_HOME
// is used.
TEST_F(TunnelConfigFile, PathFollowsTheConfigFolderRule) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    } cases[] = {
        {std::nullopt, default_path()},
        {"", default_path()},
        {"relative/cfg", default_path()},
        {(tmp / "cfg").string(), tmp / "cfg" / "veltaro-tunnel" / "config.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("<unset>"));
        env.set("XDG_CONFIG_HOME", c.xdg);
        auto path = tunnel_config_path();
        ASSERT_TRUE(path.ok()) << path.error().text();
        EXPECT_EQ(*path, c.expected);
    }
    // tunnel_config_path only computes the path: not even tmp/home appears.
    EXPECT_FALSE(fs::exists(tmp / "home"));  // the lookup creates nothing
}

TEST_F(TunnelConfigFile, SaveCreatesTheFoldersAndReadsBack) {
    auto saved = save(kConfig, default_path());
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    EXPECT_EQ(*saved, default_path());
    auto loaded = load_tunnel_config(*saved);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(*loaded, kConfig);

    // Saving again over a longer file leaves only the new text.
    ASSERT_TRUE(save({"s", "t", std::string(500, 'x')}, default_path()).ok());
    ASSERT_TRUE(save({"s", "t", "m"}, default_path()).ok());
    EXPECT_EQ(read_file(*saved),
              "server_url = \"s\"\ntunnel_client_token = \"t\"\nmachine_name = \"m\"\n");
    // No temporary file is left beside the saved one.
    EXPECT_EQ(names_in(saved->parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(TunnelConfigFile, SavedFileIsPrivateWhateverTheUmaskAndTheOldMode) {
    // Umask 0 would leave group and other bits open, while 0277 would even deny the owner write;
    // with the old file at 0666, the result must still be 0600, so the mode comes neither from the
    // umask nor from the previous file.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const fs::path path = tmp / fmt::format("m{}", mask) / "config.toml";
        tmp.write(fmt::format("m{}/config.toml", mask), "old");
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        // The umask is restored straight after the save, before any assertion can leave the test
        // early with it changed.
        const mode_t old = ::umask(mask);
        auto saved = save(kConfig, path);
        ::umask(old);
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
        EXPECT_EQ(mode_of(path), 0600u);
        // The old content "old" is replaced by the new text.
        EXPECT_EQ(read_file(path).substr(0, 10), "server_url");
    }
}

TEST_F(TunnelConfigFile, AFailedWriteKeepsThePreviousFile) {
    const fs::path path = tmp / "cfg" / "config.toml";
    ASSERT_TRUE(save(kConfig, path).ok());
    const std::string before = read_file(path);

    // A file-size limit below the new text makes the write fail as a full
    // disk would (no room reserved: the write itself fails).
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored beforehand, so writing past the limit makes the write return an error
    // instead of killing the test process; the current limit is kept so it can be put back.
    struct rlimit saved_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    struct rlimit small = saved_limit;
    // Sixteen bytes is shorter than the new text, so the write fails partway through.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Room 0 means nothing is pre-allocated, so the 16-byte limit is hit by the write itself.
    auto failed = save({"https://a-much-longer-server.example", "t", "m"}, path, 0);
    // The limit is restored before the assertions, so a failing check cannot leave the process
    // capped.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);

    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "writing tunnel config " + path.string());
    // The previous content is intact and the temporary file is gone.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(TunnelConfigFile, AStaleTemporaryLinkIsNeverFollowed) {
    const fs::path path = tmp / "cfg" / "config.toml";
    fs::create_directories(path.parent_path());
    const fs::path victim = tmp.write("victim.txt", "keep me");
    // A link at the exact temporary name points at an outside file; the save must replace the
    // link, not write through it.
    fs::create_symlink(victim, tunnel_config_temp_path(path));

    auto saved = save(kConfig, path);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.toml"});
}

// A run killed while its enrollment was out leaves its reservation, megabytes
// of zeros, beside the file; the next reservation takes it away, and
// nothing else that stands there.
TEST_F(TunnelConfigFile, AReservationRemovesTheRoomKilledRunsLeftAndNothingElse) {
    const fs::path path = tmp / "cfg" / "config.toml";
    fs::create_directories(path.parent_path());
    tmp.write("cfg/config.toml", "earlier");
    // A numeric suffix with no process holding the file marks a killed run's reservation, which
    // the next reservation removes.
    tmp.write("cfg/config.toml.tmp.99999999", std::string(4096, '\0'));  // a killed run's
    // A non-numeric suffix and an empty suffix are not reservation names and must stay.
    tmp.write("cfg/config.toml.tmp.notes", "mine");
    tmp.write("cfg/config.toml.tmp.", "mine too");
    const fs::path victim = tmp.write("victim.txt", "keep me");
    // A folder and a symlink with numeric suffixes must also stay, and the link's target must stay
    // untouched.
    fs::create_directories(path.parent_path() / "config.toml.tmp.1");
    fs::create_symlink(victim, path.parent_path() / "config.toml.tmp.2");
    // A live wizard's reservation: its process holds it.
    const fs::path live = tmp.write("cfg/config.toml.tmp.3", std::string(4096, '\0'));
    // The peer process holds this reservation, so it counts as live and must survive.
    testing::HeldByPeer peer(live);

    {
        // The reservation lives in this scope; its own temporary file is in the listing while it
        // is held.
        auto reserved = ConfigReservation::reserve(path, 4096);
        ASSERT_TRUE(reserved.ok()) << reserved.error().chain_text();
        std::vector<std::string> expected = {"config.toml",
                                             "config.toml.tmp.",
                                             "config.toml.tmp.1",
                                             "config.toml.tmp.2",
                                             "config.toml.tmp.3",
                                             "config.toml.tmp.notes",
                                             tunnel_config_temp_path(path).filename().string()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(path.parent_path()), expected);
    }
    // Dropping the reservation without saving leaves config.toml as it was.
    EXPECT_EQ(read_file(path), "earlier");  // dropped unsaved
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(path.parent_path() / "config.toml.tmp.2"));

    // Once its process is gone, its room is the next reservation's to take
    // away.
    peer.kill();
    auto next = ConfigReservation::reserve(path, 4096);
    ASSERT_TRUE(next.ok()) << next.error().chain_text();
    EXPECT_FALSE(fs::exists(live));
}

// Detection reads the file on the page's GUI thread: past the cap it is
// refused before it is read.
TEST_F(TunnelConfigFile, AFileLargerThanTheCapIsRefusedUnread) {
    const std::string text = tunnel_cli_config_to_toml(kConfig).value();
    // Pads with newlines, which TOML treats as blank lines, so the padded text still parses to
    // kConfig; size must be at least text.size().
    auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), '\n'); };
    // A file of exactly the cap is still read.
    const fs::path at_cap = tmp.write("at-cap.toml", padded(file_io::kMaxLocalFileBytes));
    EXPECT_EQ(load_tunnel_config(at_cap).value(), kConfig);

    const fs::path past_cap = tmp.write("past-cap.toml", padded(file_io::kMaxLocalFileBytes + 1));
    const fs::path huge = tmp / "huge.toml";
    // 3 << 30 is 3 GiB, but sparse, so it takes almost no disk; getting the same refusal shows the
    // size is checked before reading.
    testing::make_sparse_file(huge, std::uintmax_t{3} << 30);
    for (const fs::path& path : {past_cap, huge}) {
        auto loaded = load_tunnel_config(path);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().text(), path.string() + " is larger than 1 MiB");
    }
}

TEST_F(TunnelConfigFile, FailureTexts) {
    // The folder can't be made: a file stands where it should be.
    tmp.write("blocker", "");
    // A regular file stands where the folder must be created, so folder creation fails and the
    // error names that folder.
    auto no_dir = save(kConfig, tmp / "blocker" / "config.toml");
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().text(), "creating tunnel config dir " + (tmp / "blocker").string());

    // The target is a folder: the rename fails, the temporary file goes.
    fs::create_directories(tmp / "dir" / "config.toml" / "inner");
    auto onto_dir = save(kConfig, tmp / "dir" / "config.toml");
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(onto_dir.error().text(),
              "writing tunnel config " + (tmp / "dir" / "config.toml").string());
    // After the failed rename, only the blocking folder remains; the temporary file was removed.
    EXPECT_EQ(names_in(tmp / "dir"), std::vector<std::string>{"config.toml"});

    // A lone 0xC3 is not valid UTF-8, so the save fails at serialisation.
    auto bad_text = save({"s", "t", "\xc3"}, tmp / "x" / "config.toml");
    ASSERT_FALSE(bad_text.ok());
    EXPECT_EQ(bad_text.error().text(), "serialising tunnel config");
}

}  // namespace
}  // namespace veltaro::tunnel_config
