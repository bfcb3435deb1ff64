/*
 * Tests the configuration store: where the agent's config file is resolved, how a save writes it
 * and keeps a previous copy, and how loads and saves fail. Each test runs with HOME pointed into
 * its own temporary folder and both XDG variables unset, so every path resolves under that folder.
 * The fixture's context() takes the real folder rules from system_context() and swaps in the
 * test's user id and machine-wide file, so root cases never reach the real system file. Save tests
 * check the bytes on disk, file and folder modes, the `.prev` copy and the exact set of names left
 * in the folder.
 */
#include "veltaro/agent_core/config_store.hpp"

#include "config_store_context.hpp"
#include "config_test_support.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltaro::config_store {
namespace {

namespace fs = std::filesystem;
using config_store::StoreContext;
using testing::names_in;
using testing::read_file;
using testing::TempDir;

// Every test runs in its own process, so the environment can be set freely;
// HOME always points into the test's own folder.
class ConfigStore : public ::testing::Test {
  protected:
    // HOME is set before anything resolves a path; with both XDG variables unset the default
    // `~/.config` rule applies.
    void SetUp() override {
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        fs::create_directories(home());
    }

    // Lives inside `tmp`, so whatever a test saves under HOME stays in its own folder.
    fs::path home() const { return tmp / "home"; }

    // The real folder rules over the environment, with the user id and the
    // machine-wide file of the test.
    StoreContext context(uid_t euid) const {
        // Starts from the real resolution functions and overrides only the user id and the
        // machine-wide file, so a root case looks under the test folder.
        StoreContext c = config_store::system_context();
        c.euid = euid;
        c.machine_wide_file = tmp / "etc" / "veltaro" / "config.toml";
        return c;
    }

    // Each test's scratch folder; home() and the machine-wide file in context() are both built
    // under it.
    TempDir tmp;
};

// Fills the six fields the loader requires (see the "required key missing" case); only `agent_id`
// varies, so two saves with different ids leave different file text.
agent_config::AgentConfig record(std::string agent_id) {
    agent_config::AgentConfig c;
    c.server_url = "https://s.example";
    c.agent_token = "secret-token";
    c.agent_id = std::move(agent_id);
    c.tenant_id = "t1";
    c.machine_id = "m1";
    c.machine_name = "host";
    return c;
}

std::string toml_of(const agent_config::AgentConfig& c) {
    auto text = agent_config::agent_config_to_toml(c);
    // On a serialisation error this returns "<message>", so an equality check fails and shows the
    // reason instead of comparing against an empty string.
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat reports a symlink's own mode rather than its target's.
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFFFFFFu;
    // Keeps only the permission, setuid, setgid and sticky bits. The 0xFFFFFFFF returned for a
    // missing path is above 07777, so it never equals a real mode.
    return st.st_mode & 07777;
}

// `text` with line breaks added up to `size` bytes: the same record.
std::string padded(const std::string& text, std::size_t size) {
    // Requires size >= text.size(). Trailing blank lines leave the TOML meaning unchanged, so a
    // valid record padded to one byte past the cap stays valid text.
    return text + std::string(size - text.size(), '\n');
}

std::string temp_name() {
    // The temporary name a save in this process uses, followed by this process's id; the
    // early-failure and stale-link tests put obstacles at exactly this name.
    return "config.toml.tmp." + std::to_string(::getpid());
}

TEST_F(ConfigStore, PathFollowsTheFoldersTheUserAndTheMachineWideFile) {
    // "~" is the home folder, "$X" the absolute XDG_CONFIG_HOME, "ETC" the
    // machine-wide file.
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // created under the test folder
        std::vector<std::string> files;    // likewise
        // "$X" is replaced by the absolute folder `<case dir>/xdg`; any other string is set
        // verbatim, so "rel/config" stays relative.
        const char* xdg_config;            // "$X": absolute; nullptr: unset
        // "$D" maps to `<case dir>/data`. It only ever appears here, never in `expected`.
        const char* xdg_data;              // "$D": absolute; nullptr: unset
        uid_t euid;
        const char* expected;
    } cases[] = {
        {"nothing there", {}, {}, nullptr, nullptr, 1000, "~/.config/veltaro/config.toml"},
        {"relative XDG_CONFIG_HOME is ignored",
         {},
         {},
         "rel/config",
         nullptr,
         1000,
         "~/.config/veltaro/config.toml"},
        {"absolute XDG_CONFIG_HOME", {}, {}, "$X", nullptr, 1000, "$X/veltaro/config.toml"},
        {"only the legacy data folder",
         {"home/.local/share/veltaro-agent"},
         {},
         nullptr,
         nullptr,
         1000,
         "~/.config/veltaro-agent/config.toml"},
        {"only the legacy config folder",
         {"home/.config/veltaro-agent"},
         {},
         nullptr,
         nullptr,
         1000,
         "~/.config/veltaro-agent/config.toml"},
        {"legacy name held by a plain file",
         {"home/.config"},
         {"home/.config/veltaro-agent"},
         nullptr,
         nullptr,
         1000,
         "~/.config/veltaro-agent/config.toml"},
        {"legacy data folder under an absolute XDG_DATA_HOME",
         {"data/veltaro-agent"},
         {},
         nullptr,
         "$D",
         1000,
         "~/.config/veltaro-agent/config.toml"},
        {"legacy data folder outside a relative XDG_DATA_HOME",
         {"home/.local/share/veltaro-agent"},
         {},
         nullptr,
         "rel/data",
         1000,
         "~/.config/veltaro-agent/config.toml"},
        {"both names: the current one wins",
         {"home/.config/veltaro-agent", "home/.local/share/veltaro"},
         {},
         nullptr,
         nullptr,
         1000,
         "~/.config/veltaro/config.toml"},
        {"not root: the machine-wide file is never used",
         {},
         {"etc/veltaro/config.toml"},
         nullptr,
         nullptr,
         1000,
         "~/.config/veltaro/config.toml"},
        {"root: machine-wide file present",
         {},
         {"etc/veltaro/config.toml", "home/.config/veltaro/config.toml"},
         nullptr,
         nullptr,
         0,
         "ETC"},
        {"root: only the per-user file",
         {},
         {"home/.config/veltaro/config.toml"},
         nullptr,
         nullptr,
         0,
         "~/.config/veltaro/config.toml"},
        {"root: only the legacy per-user file",
         {},
         {"home/.config/veltaro-agent/config.toml"},
         nullptr,
         nullptr,
         0,
         "~/.config/veltaro-agent/config.toml"},
        {"root: neither file", {"home/.config/veltaro"}, {}, nullptr, nullptr, 0, "ETC"},
    };
    // Each case gets a fresh TempDir and HOME, so folders made by one case cannot sway the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path h = dir / "home";
        fs::create_directories(h);
        ::setenv("HOME", h.c_str(), 1);
        // A value starting with '$' becomes an absolute folder under this case's dir; any other
        // value is set as given, which is how the relative-variable cases are made.
        const auto set_xdg = [&](const char* variable, const char* value, const char* folder) {
            if (value == nullptr)
                ::unsetenv(variable);
            else if (value[0] == '$')
                ::setenv(variable, (dir / folder).c_str(), 1);
            else
                ::setenv(variable, value, 1);
        };
        set_xdg("XDG_CONFIG_HOME", c.xdg_config, "xdg");
        set_xdg("XDG_DATA_HOME", c.xdg_data, "data");
        // Folders are made first, so the "plain file" case has `home/.config` as a folder and
        // `home/.config/veltaro-agent` as a file.
        for (const std::string& folder : c.folders)
            fs::create_directories(dir / folder);
        for (const std::string& file : c.files)
            dir.write(file, "x");

        // Built like the fixture's context(), but aimed at this case's folder rather than `tmp`.
        StoreContext ctx = config_store::system_context();
        ctx.euid = c.euid;
        ctx.machine_wide_file = dir / "etc" / "veltaro" / "config.toml";
        const auto path =
            config_store::agent_config_path(ctx, config_store::compute_legacy_agent_dirs(ctx));
        ASSERT_TRUE(path.ok()) << path.error().text();

        // Expands the placeholders: with h = /t/home, "~/.config/veltaro/config.toml" becomes
        // "/t/home/.config/veltaro/config.toml"; "ETC" becomes the context's machine-wide file.
        std::string expected = c.expected;
        if (expected == "ETC")
            expected = ctx.machine_wide_file.string();
        else if (expected.starts_with("~"))
            expected = h.string() + expected.substr(1);
        else if (expected.starts_with("$X"))
            expected = (dir / "xdg").string() + expected.substr(2);
        EXPECT_EQ(path->string(), expected);
    }
}

// Both folder lookups return nothing to stand for a missing home. Even as root, with the
// machine-wide file present, resolution fails, so that file is never chosen without a config
// folder.
TEST_F(ConfigStore, WithoutAHomeFolderThereIsNoPathEvenAsRoot) {
    TempDir dir;
    dir.write("etc/veltaro/config.toml", "x");
    StoreContext ctx;
    ctx.config_dir = [](std::string_view) { return std::optional<fs::path>(); };
    ctx.data_dir = [](std::string_view) { return std::optional<fs::path>(); };
    ctx.machine_wide_file = dir / "etc" / "veltaro" / "config.toml";
    // Covers all four combinations of root or not and legacy or not; each must give the same error
    // text.
    for (const uid_t euid : {uid_t{0}, uid_t{1000}}) {
        ctx.euid = euid;
        for (const bool legacy : {false, true}) {
            const auto path = config_store::agent_config_path(ctx, legacy);
            ASSERT_FALSE(path.ok());
            EXPECT_EQ(path.error().text(), "could not resolve a platform config directory");
        }
    }
    // With no folders resolvable, both probes answer false rather than failing.
    EXPECT_FALSE(config_store::app_dirs_exist(ctx, "veltaro"));
    EXPECT_FALSE(config_store::compute_legacy_agent_dirs(ctx));
}

TEST_F(ConfigStore, LegacyChoiceIsMadeOnceAndKept) {
    // Only the legacy folder exists at first, so the one computation must come out true.
    fs::create_directories(home() / ".config" / "veltaro-agent");

    // Concurrent first users all see the one computation.
    std::atomic<int> legacy_seen{0};
    std::vector<std::thread> threads;
    // Eight threads call get() together; the count of 8 shows every caller saw the same true
    // value.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { legacy_seen += LEGACY_AGENT_DIRS.get() ? 1 : 0; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(legacy_seen.load(), 8);

    // Once the current-name folder exists, a live check sees it, yet the value already computed
    // stays true and the path stays on the legacy name. This relies on nothing in the process
    // having read LEGACY_AGENT_DIRS before this test.
    fs::create_directories(home() / ".config" / "veltaro");
    EXPECT_TRUE(app_dirs_exist("veltaro"));  // the folder test itself is live
    EXPECT_TRUE(static_cast<bool>(LEGACY_AGENT_DIRS));

    const StoreContext ctx = context(1000);
    const auto path = config_store::agent_config_path(ctx, LEGACY_AGENT_DIRS.get());
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, home() / ".config" / "veltaro-agent" / "config.toml");
}

// Runs the save test under each umask given at the suite's instantiation.
class ConfigStoreUmask : public ConfigStore, public ::testing::WithParamInterface<mode_t> {};

TEST_P(ConfigStoreUmask, SaveThenSaveAgainKeepsThePreviousCopy) {
    const mode_t mask = GetParam();
    // The previous mask is kept so it can be restored at the end.
    const mode_t saved_mask = ::umask(mask);

    const fs::path folder = tmp / "a" / "b";
    const fs::path target = folder / "config.toml";
    const fs::path previous = folder / "config.toml.prev";

    const agent_config::AgentConfig first = record("first");
    auto saved = save_agent_config(target, first);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    EXPECT_EQ(read_file(target), toml_of(first));
    // The config is 0600 under either mask.
    EXPECT_EQ(mode_of(target), 0600u);
    // Folders made are never open to group or others, whatever the mask.
    EXPECT_EQ(mode_of(tmp / "a"), 0755u & ~static_cast<unsigned>(mask));
    EXPECT_EQ(mode_of(folder), 0755u & ~static_cast<unsigned>(mask));
    // The first save had no existing target, so there is nothing to keep as a previous copy.
    EXPECT_FALSE(fs::exists(previous));
    // Only the target remains, so the temporary file did not outlive the rename.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
    auto loaded = load_agent_config(target);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    EXPECT_EQ(*loaded, first);

    const agent_config::AgentConfig second = record("second");
    saved = save_agent_config(target, second);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    EXPECT_EQ(read_file(target), toml_of(second));
    // The second save moved the first record's text into `.prev` before putting the new text in
    // place.
    EXPECT_EQ(read_file(previous), toml_of(first));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(previous), 0600u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"config.toml", "config.toml.prev"}));
    loaded = load_agent_config(target);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    EXPECT_EQ(*loaded, second);

    ::umask(saved_mask);
}

// Mask 0 lets the folder modes show through unchanged; 077 strips every group and other bit.
INSTANTIATE_TEST_SUITE_P(Masks, ConfigStoreUmask, ::testing::Values(mode_t{0}, mode_t{077}));

TEST_F(ConfigStore, LoadFailuresSayWhatWasWrong) {
    // An all-NUL file is reported as one message naming its size, with no parse step in the chain.
    const fs::path nul = tmp.write("nul.toml", std::string(4096, '\0'));
    auto loaded = load_agent_config(nul);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(),
              std::vector<std::string>{"config at " + nul.string() +
                                       " is 4096 bytes of NUL (truncated by an unclean shutdown)"});

    const fs::path empty = tmp.write("empty.toml", "");
    loaded = load_agent_config(empty);
    ASSERT_FALSE(loaded.ok());
    // An empty file parses as TOML but lacks required keys, so the field error sits second in the
    // chain; without_place strips its line and column.
    EXPECT_EQ(loaded.error().text(), "parsing config at " + empty.string());
    EXPECT_EQ(testing_config::without_place(Error(loaded.error().chain().at(1))),
              "missing field `server_url`");

    const fs::path broken = tmp.write("broken.toml", "server_url = [");
    loaded = load_agent_config(broken);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), "parsing config at " + broken.string());

    const fs::path missing = tmp / "missing.toml";
    loaded = load_agent_config(missing);
    ASSERT_FALSE(loaded.ok());
    // A missing file reports the read step, then the system error text.
    EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{
                                          "reading config at " + missing.string(),
                                          "No such file or directory",
                                      }));

    // Past the cap, refused before it is read.
    const fs::path huge = tmp / "huge.toml";
    // A sparse file of 3 << 30 = 3,221,225,472 bytes uses almost no disk; it is refused on its
    // size, so nothing is read.
    testing::make_sparse_file(huge, std::uintmax_t{3} << 30);
    loaded = load_agent_config(huge);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{
                                          "reading config at " + huge.string(),
                                          huge.string() + " is larger than 1 MiB",
                                      }));
}

// Each target fails to load, so the save overwrites it without turning it into `.prev`, and the
// older `.prev` survives untouched.
TEST_F(ConfigStore, UnloadableTargetIsReplacedWithoutCopyAndTheOldCopySurvives) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"NUL bytes", std::string(4096, '\0')},
        {"not TOML", "server_url = ["},
        {"required key missing", "server_url = \"https://s.example\"\n"},
        {"a valid file past the cap",
         padded(toml_of(record("old")), file_io::kMaxLocalFileBytes + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.write("config.toml", c.content);
        dir.write("config.toml.prev", "last good copy");
        auto saved = save_agent_config(target, record("new"));
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
        EXPECT_EQ(read_file(target), toml_of(record("new")));
        EXPECT_EQ(read_file(dir / "config.toml.prev"), "last good copy");
    }
}

TEST_F(ConfigStore, DeeplyNestedFileIsRefusedAndSavedOverWithoutCopy) {
    // Deep enough to exhaust the stack of a recursive reader.
    const std::size_t deep = 50'000;
    auto repeat = [](std::string_view piece, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += piece;
        return out;
    };
    const std::string required =
        "server_url = \"https://s.example\"\nagent_token = \"old-token\"\nagent_id = \"a\"\n"
        "tenant_id = \"t\"\nmachine_id = \"m\"\nmachine_name = \"h\"\n";
    const struct {
        const char* name;
        std::string deep_line;
        const char* where;
    } cases[] = {
        {"table header of 50,000 keys", "[" + repeat("k.", deep - 1) + "k]", "line 7 column 256"},
        {"array 50,000 deep", "ssh_authorized_keys = " + repeat("[", deep) + repeat("]", deep),
         "line 7 column 150"},
        {"inline table 50,000 deep",
         "virtual_desktop_apps = " + repeat("{k = ", deep) + "{}" + repeat("}", deep),
         "line 7 column 659"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refused = std::string("nesting deeper than 128 levels at ") + c.where;
        const std::string text = required + c.deep_line + "\n";

        // The parser itself refuses with the same message that load_agent_config later wraps under
        // "parsing config at".
        auto parsed = agent_config::parse_agent_config_toml(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text(), refused);

        TempDir dir;
        const fs::path target = dir.write("config.toml", text);
        dir.write("config.toml.prev", "last good copy");
        auto loaded = load_agent_config(target);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().chain(),
                  (std::vector<std::string>{"parsing config at " + target.string(), refused}));

        // A file refused for depth counts as unloadable, so the save replaces it and leaves
        // `.prev` alone.
        auto saved = save_agent_config(target, record("new"));
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
        EXPECT_EQ(read_file(target), toml_of(record("new")));
        EXPECT_EQ(read_file(dir / "config.toml.prev"), "last good copy");
    }
}

TEST_F(ConfigStore, PreviousCopyIsMadePrivateEvenWhenItWasNot) {
    const fs::path target = tmp / "config.toml";
    ASSERT_TRUE(save_agent_config(target, record("first")).ok());
    // A hand-written `.prev` with mode 0644 stands in for an older copy that was left readable.
    const fs::path previous = tmp.write("config.toml.prev", "older");
    ASSERT_EQ(::chmod(previous.c_str(), 0644), 0);
    // This target is loadable, so, unlike the unloadable cases, the save replaces `.prev` with the
    // first record and sets it to 0600.
    ASSERT_TRUE(save_agent_config(target, record("second")).ok());
    EXPECT_EQ(read_file(previous), toml_of(record("first")));
    EXPECT_EQ(mode_of(previous), 0600u);
}

TEST_F(ConfigStore, FailedRenameLeavesNoTempFileAndTheTargetUntouched) {
    const fs::path target = tmp / "cfg" / "config.toml";
    // A non-empty folder at the target's path makes the rename step fail after the temp file was
    // written.
    tmp.write("cfg/config.toml/inside", "keep");  // a non-empty folder at the target
    const auto saved = save_agent_config(target, record("new"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "renaming config into place at " + target.string());
    EXPECT_EQ(saved.error().chain().size(), 2u);
    // Only the blocking folder remains in `cfg`, so the temp file was removed after the failed
    // rename.
    EXPECT_EQ(names_in(tmp / "cfg"), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(read_file(target / "inside"), "keep");
}

TEST_F(ConfigStore, EarlyFailuresNameTheirStep) {
    {
        SCOPED_TRACE("parent is a file");
        // A regular file as the parent makes the first step, creating folders, fail.
        const fs::path file = tmp.write("plain", "x");
        const auto saved = save_agent_config(file / "config.toml", record("new"));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), "creating parent dir " + file.string());
    }
    {
        SCOPED_TRACE("temp name taken by a folder that can't be removed");
        const fs::path target = tmp.write("t/config.toml", "old");
        // A non-empty folder at this process's temp name can't be cleared away, so the save stops
        // before writing and the old target keeps "old".
        tmp.write("t/" + temp_name() + "/inside", "x");
        const auto saved = save_agent_config(target, record("new"));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(),
                  "creating config temp file " + (tmp / "t" / temp_name()).string());
        EXPECT_EQ(read_file(target), "old");
    }
    {
        SCOPED_TRACE("record the writer can't express");
        agent_config::AgentConfig c = record("new");
        // 18446744073709551615 is the largest unsigned 64-bit value. It is beyond TOML's signed
        // 64-bit integers, so serialising fails before the target is created.
        c.last_crash_unix = 18446744073709551615u;
        const fs::path target = tmp / "s" / "config.toml";
        const auto saved = save_agent_config(target, c);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), "serialising config");
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(ConfigStore, StaleTempFileOrLinkIsReplacedNotFollowed) {
    const fs::path outside = tmp.write("outside", "not to be touched");
    const fs::path folder = tmp / "cfg";
    fs::create_directories(folder);
    // A link at the temp name pointing outside the folder; writing through it would change
    // `outside`.
    fs::create_symlink(outside, folder / temp_name());

    const auto saved = save_agent_config(folder / "config.toml", record("new"));
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    EXPECT_EQ(read_file(outside), "not to be touched");
    EXPECT_FALSE(fs::is_symlink(folder / "config.toml"));
    EXPECT_EQ(read_file(folder / "config.toml"), toml_of(record("new")));
    // The link is gone and no temp name is left, so the save replaced it rather than writing
    // through it.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"});
}

// The id of a process that has just ended (and been reaped).
pid_t ended_process() {
    // The child exits at once and the parent reaps it, so the returned id belongs to no running
    // process.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return pid;
}

// What saves that ended before their rename left is removed by the sweep's
// one rule: a temporary file of this target's name, a regular file of this
// user, that no live process holds (a save holds its own).
TEST_F(ConfigStore, SaveRemovesTempFilesThatNoLiveSaveHolds) {
    const fs::path folder = tmp / "cfg";
    const fs::path outside = tmp.write("outside", "not to be touched");
    // Builds the temp name a save with that process id would have used.
    auto temp = [](pid_t pid) { return "config.toml.tmp." + std::to_string(pid); };
    const std::string gone_a = temp(ended_process());
    const std::string gone_b = temp(ended_process());
    // The parent process stays alive for the whole test, and HeldByPeer keeps this file held, so
    // the sweep must keep it.
    const std::string live = temp(::getppid());
    const std::string gone_link = temp(ended_process());
    const std::string gone_folder = temp(ended_process());
    const std::string gone_other_user = temp(ended_process());
    // Bare digits of an ended id, used to build near-miss names that the sweep must leave alone.
    const std::string gone_pid = std::to_string(ended_process());

    tmp.write("cfg/config.toml", toml_of(record("old")));
    for (const std::string& name : {gone_a, gone_b, live})
        tmp.write("cfg/" + name, "agent_token = \"secret-token\"");
    testing::HeldByPeer saving(folder / live);
    // A link and a folder under ended ids are kept, because the sweep removes regular files only.
    fs::create_symlink(outside, folder / gone_link);
    fs::create_directory(folder / gone_folder);
    // Names of another pattern, or of another target.
    const std::vector<std::string> unrelated = {
        "config.toml.tmp.0" + gone_pid,      "config.toml.tmp.+" + gone_pid,
        "config.toml.tmp." + gone_pid + "x", "config.toml.tmp.",
        "other.toml.tmp." + gone_pid,        "config.toml.prev.tmp." + gone_pid,
    };
    for (const std::string& name : unrelated)
        tmp.write("cfg/" + name, "kept");
    // `config.toml.prev` appears because the loadable old target is moved aside by this save.
    std::vector<std::string> kept = {"config.toml", "config.toml.prev", live, gone_link,
                                     gone_folder};
    kept.insert(kept.end(), unrelated.begin(), unrelated.end());
    // Only root can hand a file to user 4242, so the other-owner case runs only then; that file is
    // kept.
    if (::geteuid() == 0) {
        tmp.write("cfg/" + gone_other_user, "someone else's");
        ASSERT_EQ(::chown((folder / gone_other_user).c_str(), 4242, 4242), 0);
        kept.push_back(gone_other_user);
    }
    // Sorted before being compared whole with the folder's names.
    std::sort(kept.begin(), kept.end());

    auto saved = save_agent_config(folder / "config.toml", record("new"));
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    // Exactly the two regular temp files of ended saves were removed.
    EXPECT_EQ(names_in(folder), kept);
    EXPECT_EQ(read_file(outside), "not to be touched");
    EXPECT_EQ(read_file(folder / "config.toml"), toml_of(record("new")));
}

}  // namespace
}  // namespace veltaro::config_store
