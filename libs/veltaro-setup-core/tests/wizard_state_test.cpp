/*
 * Tests for the wizard state file and its readers. They cover where the file lives, which contents
 * load and which fall back to the default state, the size cap, the exact bytes a save writes, file
 * and folder modes, and error texts. The fixture points HOME at a "home" folder inside a fresh
 * temporary folder and clears XDG_DATA_HOME before each test. The tests then write files there and
 * compare what `load_wizard_state` returns with values built by the `state` helper. The last
 * groups check the compact page form, the field-name lookup, and reading a state from a page
 * call's arguments.
 */
#include "veltaro/setup_core/wizard_state.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::wizard_state {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::TempDir;

// Every test runs in its own process, so the environment can be set freely.
class WizardStateFile : public ::testing::Test {
  protected:
    // HOME names a folder that is not created here, so any folder under it can only come from the
    // code under test. Clearing XDG_DATA_HOME makes `wizard_state_path` fall back to the
    // HOME-based default.
    void SetUp() override {
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    // The path expected when XDG_DATA_HOME is unset, empty or relative, as the path test below
    // shows.
    fs::path default_path() const {
        return tmp / "home" / ".local" / "share" / "veltaro-setup" / "wizard-state.json";
    }

    // Every path the tests touch, the fake HOME included, lies under this folder.
    TempDir tmp;
};

// Builds a state from its fields in order: schema version, step, role, server URL, device name.
// The role defaults to absent and both texts default to empty.
WizardState state(std::uint32_t version, WizardStep step, std::optional<std::string> role = {},
                  std::string server = "", std::string device = "") {
    return WizardState{version, step, std::move(role), std::move(server), std::move(device)};
}

// Only an absolute XDG_DATA_HOME is used. Unset, empty and relative values all give the HOME-based
// path, while tmp/data gives tmp/data/veltaro-setup/wizard-state.json.
TEST_F(WizardStateFile, PathFollowsTheDataFolderRule) {
    struct Case {
        std::optional<std::string> xdg_data_home;
        fs::path expected;
    } cases[] = {
        {std::nullopt, default_path()},
        {"", default_path()},
        {"relative/data", default_path()},
        {(tmp / "data").string(), tmp / "data" / "veltaro-setup" / "wizard-state.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_data_home.value_or("<unset>"));
        if (c.xdg_data_home) {
            ::setenv("XDG_DATA_HOME", c.xdg_data_home->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        auto path = wizard_state_path();
        // A failed lookup stops the test and prints the error text instead of dereferencing a bad
        // result.
        ASSERT_TRUE(path.ok()) << path.error().text();
        EXPECT_EQ(*path, c.expected);
    }
    EXPECT_FALSE(fs::exists(tmp / "home"));  // computing the path creates nothing
}

// Cases accepted: an object with schemaVersion 1 and unknown keys such as "token" skipped, a step
// written as a one-key map, an unknown role kept as text, an array of up to five values, and
// surrounding white space. Cases that give the default: any other version, a missing version, a
// duplicate key, a capitalised step, a null text, trailing data, a byte order mark, invalid UTF-8,
// six array values, a bare string and an empty file.
TEST_F(WizardStateFile, LoadsOnlyAVersionOneState) {
    // The value-initialised state that every refused content must load as.
    const WizardState kDefault{};
    struct Case {
        const char* contents;
        WizardState expected;
    } cases[] = {
        {R"({})", kDefault},
        {R"({"schemaVersion":1})", state(1, WizardStep::Welcome)},
        {"{\n  \"schemaVersion\": 1,\n  \"step\": \"install\",\n  \"role\": \"tunnel-client\",\n"
         "  \"serverUrl\": \"https://v.example\",\n  \"deviceName\": \"caf\xc3\xa9\"\n}",
         state(1, WizardStep::Install, "tunnel-client", "https://v.example", "caf\xc3\xa9")},
        {R"({"schemaVersion":2,"step":"server"})", kDefault},
        {R"({"schemaVersion":0,"step":"server"})", kDefault},
        {R"({"schemaVersion":1,"step":"server","step":"token"})", kDefault},
        {R"({"schemaVersion":1,"step":"Server"})", kDefault},
        {R"({"schemaVersion":1,"step":{"done":null}})", state(1, WizardStep::Done)},
        {R"({"schemaVersion":1,"role":"no-such-role"})",
         state(1, WizardStep::Welcome, "no-such-role")},
        {R"({"schemaVersion":1,"token":"eyJ.secret.x","step":"token"})",
         state(1, WizardStep::Token)},
        {R"({"schemaVersion":1,"serverUrl":null})", kDefault},
        {R"([1,"token"])", state(1, WizardStep::Token)},
        {R"([1,"done",null,"s","d"])", state(1, WizardStep::Done, std::nullopt, "s", "d")},
        {R"([1,"token",null,"","",0])", kDefault},
        {R"([])", kDefault},
        {" \r\n\t{\"schemaVersion\":1}\n\n", state(1, WizardStep::Welcome)},
        {R"({"schemaVersion":1} x)", kDefault},
        {R"({"schemaVersion":1}{})", kDefault},
        {"\xef\xbb\xbf{\"schemaVersion\":1}", kDefault},  // byte order mark
        {"{\"schemaVersion\":1,\"deviceName\":\"\xff\"}", kDefault},
        {R"("welcome")", kDefault},
        {"", kDefault},
    };
    const fs::path path = tmp / "wizard-state.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        // Each case overwrites the same file, so the cases do not affect one another.
        tmp.write("wizard-state.json", c.contents);
        EXPECT_EQ(load_wizard_state(path), c.expected);
        EXPECT_EQ(read_file(path), c.contents);  // loading never changes the file
    }
}

// A missing file and a folder at the path both give the default state rather than an error.
TEST_F(WizardStateFile, UnreadableFileLoadsAsTheDefault) {
    EXPECT_EQ(load_wizard_state(tmp / "missing.json"), WizardState{});
    fs::create_directories(tmp / "folder.json");
    EXPECT_EQ(load_wizard_state(tmp / "folder.json"), WizardState{});
}

// The load runs on the page's GUI thread: a file past the cap is not read.
TEST_F(WizardStateFile, AFileLargerThanTheCapLoadsAsTheDefaultAndStaysAsItWas) {
    const WizardState saved = state(1, WizardStep::Token, "tunnel-client", "https://s", "d");
    // The pretty JSON of a valid version 1 state, used as the base that the padding enlarges.
    const std::string text = json_write::pretty(wizard_state_json(saved));
    // A valid state, padded with white space to the size of each case.
    auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
    // Exactly at the cap still loads; one byte more is refused.
    const fs::path at_cap = tmp.write("at-cap.json", padded(file_io::kMaxLocalFileBytes));
    const fs::path past_cap = tmp.write("past-cap.json", padded(file_io::kMaxLocalFileBytes + 1));
    const fs::path huge = tmp / "huge.json";
    // 3 << 30 is 3221225472 bytes. Being sparse, the file takes little disk space, and the load
    // must refuse it by size without reading it.
    testing::make_sparse_file(huge, std::uintmax_t{3} << 30);

    EXPECT_EQ(load_wizard_state(at_cap), saved);
    for (const fs::path& path : {past_cap, huge}) {
        SCOPED_TRACE(path.string());
        const auto size = fs::file_size(path);
        // A fresh capture for each file, so exactly one event, the size message, is expected per
        // file.
        log::Capture logs;
        EXPECT_EQ(load_wizard_state(path), WizardState{});
        // The refused file keeps its size; loading does not truncate or rewrite it.
        EXPECT_EQ(fs::file_size(path), size);
        ASSERT_EQ(logs.events().size(), 1u);
        EXPECT_EQ(logs.events()[0].message, path.string() + " is larger than 1 MiB");
    }
}

TEST_F(WizardStateFile, SavesTheGoldenForm) {
    struct Case {
        WizardState saved;
        const char* bytes;
    } cases[] = {
        {state(0, WizardStep::Server),
         "{\n"
         "  \"schemaVersion\": 1,\n"
         "  \"step\": \"server\",\n"
         "  \"role\": null,\n"
         "  \"serverUrl\": \"\",\n"
         "  \"deviceName\": \"\"\n"
         "}"},
        {state(7, WizardStep::Done, "tunnel-client", "https://v.example/\"q\"\\",
               "Ger\xc3\xa4t\n\t\x01"),
         "{\n"
         "  \"schemaVersion\": 1,\n"
         "  \"step\": \"done\",\n"
         "  \"role\": \"tunnel-client\",\n"
         "  \"serverUrl\": \"https://v.example/\\\"q\\\"\\\\\",\n"
         "  \"deviceName\": \"Ger\xc3\xa4t\\n\\t\\u0001\"\n"
         "}"},
    };
    const fs::path path = tmp / "wizard-state.json";
    // A longer file from before is truncated, not partly kept.
    tmp.write("wizard-state.json", std::string(4096, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto saved = save_wizard_state(path, c.saved);
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
        EXPECT_EQ(read_file(path), c.bytes);
        // The reloaded state equals the saved one except for the version, which the save forced to
        // 1.
        WizardState expected = c.saved;
        expected.schemaVersion = 1;
        EXPECT_EQ(load_wizard_state(path), expected);
    }
}

// With umask 027 a new folder gets 0777 & ~027 = 0750 and a new file 0666 & ~027 = 0640. The save
// must also create the missing folders of the default path.
TEST_F(WizardStateFile, SaveCreatesTheFolderWithTheUmask) {
    ::umask(027);
    auto path = wizard_state_path();
    ASSERT_TRUE(path.ok());
    ASSERT_EQ(*path, default_path());
    ASSERT_TRUE(save_wizard_state(*path, state(1, WizardStep::Token, "daemon-user")).ok());

    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat(path->parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(path->c_str(), &file), 0);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, so none of those may be set
    // either.
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(load_wizard_state(*path), state(1, WizardStep::Token, "daemon-user"));
}

// With umask 0, a folder or file created with modes 0777 / 0666 would end up world-writable, yet
// 0755 and 0644 are expected. So every folder the save creates, from "home" downwards, and the
// file itself lose group and other write.
TEST_F(WizardStateFile, UnderAnOpenUmaskNoFolderOrFileSavedIsWritableByOthers) {
    auto path = wizard_state_path();
    ASSERT_TRUE(path.ok());
    // `umask` returns the previous mask, which is restored right after the save so the assertions
    // run under the old mask.
    const mode_t old_mask = ::umask(0);
    auto saved = save_wizard_state(*path, state(1, WizardStep::Server));
    ::umask(old_mask);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();

    for (const fs::path& folder : {tmp / "home", tmp / "home" / ".local",
                                   tmp / "home" / ".local" / "share", path->parent_path()})
        EXPECT_EQ(mode_of(folder), 0755u) << folder;
    EXPECT_EQ(mode_of(*path), 0644u);
}

// Runs with a link to an existing file and with a dangling link. Each time, the link is replaced
// by a regular file, an existing target keeps its contents and its mode 0600, and a missing target
// is not created.
TEST_F(WizardStateFile, ALinkPlantedAtTheFileIsReplacedNeverFollowed) {
    const fs::path folder = tmp / "state";
    const fs::path path = folder / "wizard-state.json";
    const fs::path victim = tmp / "elsewhere" / "victim";
    for (const bool victim_exists : {true, false}) {
        SCOPED_TRACE(victim_exists ? "a link to a file" : "a link leading nowhere");
        // Both folders are rebuilt each round so the second case does not see the first case's
        // file.
        fs::remove_all(folder);
        fs::remove_all(victim.parent_path());
        fs::create_directories(folder);
        fs::create_directories(victim.parent_path());
        if (victim_exists) {
            tmp.write("elsewhere/victim", "precious");
            fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        }
        fs::create_symlink(victim, path);

        // Umask 022 gives the new state file 0644, checked below.
        const mode_t old_mask = ::umask(022);
        auto saved = save_wizard_state(path, state(1, WizardStep::Token, "tunnel-client"));
        ::umask(old_mask);
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();

        // The state is a regular file of its own; the link's target is untouched.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(mode_of(path), 0644u);
        EXPECT_EQ(load_wizard_state(path), state(1, WizardStep::Token, "tunnel-client"));
        if (victim_exists) {
            EXPECT_EQ(read_file(victim), "precious");
            EXPECT_EQ(mode_of(victim), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        }
        // Only the state file remains in the folder, so no temporary file is left behind.
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"wizard-state.json"});
    }
}

// An existing file keeps its mode minus group and other write: 0664 and 0666 become 0644, 0620
// becomes 0600 and 0777 becomes 0755. A read-only 0400 file is still saved and stays 0400.
TEST_F(WizardStateFile, AnExistingFileKeepsItsModeLessGroupAndOtherWrite) {
    struct Case {
        unsigned before;
        unsigned after;
    } cases[] = {{0600, 0600}, {0644, 0644}, {0640, 0640}, {0400, 0400},
                 {0664, 0644}, {0666, 0644}, {0620, 0600}, {0777, 0755}};
    const fs::path path = tmp / "wizard-state.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:04o}", c.before));
        // Each case starts from a fresh file instead of one left with the previous case's mode.
        fs::remove(path);
        tmp.write("wizard-state.json", "{}");
        fs::permissions(path, static_cast<fs::perms>(c.before));
        // The mask only shapes a new file; this one keeps what it had.
        const mode_t old_mask = ::umask(077);
        auto saved = save_wizard_state(path, state(1, WizardStep::Done));
        ::umask(old_mask);
        ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
        // The resulting mode ignores the 077 mask, which would otherwise have given 0600 for a new
        // file.
        EXPECT_EQ(mode_of(path), c.after);
        EXPECT_EQ(load_wizard_state(path), state(1, WizardStep::Done));
    }
}

// Loading drops the unknown "token" key, so a load followed by a save writes neither the key nor
// its value.
TEST_F(WizardStateFile, AnUnknownTokenKeyIsNeverWrittenBack) {
    auto path = wizard_state_path();
    ASSERT_TRUE(path.ok());
    tmp.write("home/.local/share/veltaro-setup/wizard-state.json",
              R"({"schemaVersion":1,"step":"token","token":"eyJ.secret.sig"})");
    ASSERT_TRUE(save_wizard_state(*path, load_wizard_state(*path)).ok());
    const std::string written = read_file(*path);
    // The search includes the quote and colon because "token" also appears as the step value.
    EXPECT_EQ(written.find("token\":"), std::string::npos) << written;
    EXPECT_EQ(written.find("secret"), std::string::npos) << written;
}

// Each failure's outer text names what was being done and on which path, and the chain holds
// exactly two entries: that text and one cause. A regular file in the folder path fails while
// creating the folder, a folder at the file's path fails while writing, and invalid UTF-8 in the
// role or device name fails while serialising.
TEST_F(WizardStateFile, SaveErrors) {
    tmp.write("plain", "a regular file");
    fs::create_directories(tmp / "taken" / "wizard-state.json");
    struct Case {
        fs::path path;
        WizardState saved;
        std::string text;  // the outermost message
    } cases[] = {
        {tmp / "plain" / "wizard-state.json", state(1, WizardStep::Server),
         "creating wizard state dir " + (tmp / "plain").string()},
        {tmp / "plain" / "deeper" / "wizard-state.json", state(1, WizardStep::Server),
         "creating wizard state dir " + (tmp / "plain" / "deeper").string()},
        {tmp / "taken" / "wizard-state.json", state(1, WizardStep::Server),
         "writing wizard state " + (tmp / "taken" / "wizard-state.json").string()},
        {tmp / "fresh" / "wizard-state.json", state(1, WizardStep::Server, "\xc3"),
         "serialising wizard state"},
        {tmp / "fresh" / "wizard-state.json",
         state(1, WizardStep::Server, std::nullopt, "", "bad \xff"), "serialising wizard state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto saved = save_wizard_state(c.path, c.saved);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), c.text);
        // Two entries: the outer context and a single underlying cause.
        EXPECT_EQ(saved.error().chain().size(), 2u) << saved.error().chain_text();
    }
    // The regular file that blocked the folder creation is left as it was.
    EXPECT_EQ(read_file(tmp / "plain"), "a regular file");
    EXPECT_TRUE(fs::is_directory(tmp / "taken" / "wizard-state.json"));
    // The temporary file of the refused write is gone again.
    EXPECT_EQ(names_in(tmp / "taken"), std::vector<std::string>{"wizard-state.json"});
    EXPECT_FALSE(fs::exists(tmp / "fresh" / "wizard-state.json"));  // refused before writing
}

// The page form is compact, one line, in the same key order as the file, and keeps the version as
// given: 0 stays 0, unlike a save.
TEST(WizardState, PageForm) {
    EXPECT_EQ(wizard_state_page_form(WizardState{}),
              R"({"schemaVersion":0,"step":"welcome","role":null,"serverUrl":"","deviceName":""})");
    EXPECT_EQ(wizard_state_page_form(
                  state(1, WizardStep::Install, "daemon-system", "https://a/\"b\"", "caf\xc3\xa9")),
              "{\"schemaVersion\":1,\"step\":\"install\",\"role\":\"daemon-system\","
              "\"serverUrl\":\"https://a/\\\"b\\\"\",\"deviceName\":\"caf\xc3\xa9\"}");
}

// Keys match exactly and case-sensitively. A capitalised key, a trailing space, snake case,
// "token" and the empty key all map to Ignore.
TEST(WizardState, FieldIds) {
    using F = WizardStateField;
    struct Case {
        const char* key;
        F field;
    } cases[] = {
        {"schemaVersion", F::SchemaVersion},
        {"step", F::Step},
        {"role", F::Role},
        {"serverUrl", F::ServerUrl},
        {"deviceName", F::DeviceName},
        {"SchemaVersion", F::Ignore},
        {"step ", F::Ignore},
        {"server_url", F::Ignore},
        {"token", F::Ignore},
        {"", F::Ignore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(wizard_state_field_id(c.key), c.field);
    }
}

// The reader behind the file keeps positions in its messages.
TEST(WizardState, TextMessagesCarryPositions) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"step":"x"})",
         "unknown variant `x`, expected one of `welcome`, `server`, `token`, `install`, `done` at "
         "line 1 column 9"},
        {"{\"role\":\"a\",\n\"role\":2}", "duplicate field `role` at line 2 column 1"},
        {R"([0,"welcome",null,"","",1])", "trailing characters at line 1 column 25"},
        {"7", "invalid type: integer `7`, expected struct WizardState at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case text is valid JSON, so parsing succeeds. The failure comes from
        // `read_wizard_state` over a view that keeps the text's positions.
        auto parsed = json_reader::parse(c.text);
        ASSERT_TRUE(parsed.ok());
        auto read = read_wizard_state(record_reader::View::json_text(*parsed));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text(), c.message);
    }
}

// `state` arguments of cmd_save_state: accepted ones and rejection texts.
TEST(WizardStateFromInvoke, ReadsTheStateArgument) {
    // Every rejection text starts with this prefix, and the chain's second entry holds the bare
    // reason without it.
    const std::string prefix = "invalid args `state` for command `cmd_save_state`: ";
    struct Case {
        const char* arguments;
        std::optional<WizardState> expected;
        std::string rejection;  // without the prefix
    } cases[] = {
        {R"({"state":{}})", WizardState{}, ""},
        {R"({"state":{"step":"done","later":[1,{"x":2}]}})", state(0, WizardStep::Done), ""},
        {R"({"state":{"schemaVersion":4294967295,"step":{"server":null},"role":null,"serverUrl":" u ","deviceName":"d"}})",
         state(4294967295u, WizardStep::Server, std::nullopt, " u ", "d"), ""},
        {R"({"state":{"token":"eyJ.x.y","foo":null}})", WizardState{}, ""},
        {R"({"state":[1,"token"]})", state(1, WizardStep::Token), ""},
        {R"({"state":[]})", WizardState{}, ""},
        {R"({"state":5,"state":{"role":"r"}})", state(0, WizardStep::Welcome, "r"), ""},
        {R"({"other":1})", std::nullopt, "command cmd_save_state missing required key state"},
        {R"({"State":{}})", std::nullopt, "command cmd_save_state missing required key state"},
        {R"({"state":{"step":"done","step":"token"}})", std::nullopt, "duplicate field `step`"},
        {R"({"state":{"role":null,"role":"x"}})", std::nullopt, "duplicate field `role`"},
        {R"({"state":{"schemaVersion":-1}})", std::nullopt,
         "invalid value: integer `-1`, expected u32"},
        {R"({"state":{"schemaVersion":1.0}})", std::nullopt,
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"state":{"schemaVersion":4294967296}})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"state":{"schemaVersion":100000000000000000000}})", std::nullopt,
         "invalid value: integer `100000000000000000000`, expected u32"},
        {R"({"state":{"schemaVersion":"1"}})", std::nullopt,
         "invalid type: string \"1\", expected u32"},
        {R"({"state":{"role":5}})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"state":{"serverUrl":null}})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"state":{"deviceName":["d"]}})", std::nullopt,
         "invalid type: sequence, expected a string"},
        {R"({"state":{"step":"Server"}})", std::nullopt,
         "unknown variant `Server`, expected one of `welcome`, `server`, `token`, `install`, "
         "`done`"},
        {R"({"state":{"step":{"done":1}}})", std::nullopt,
         "invalid type: integer `1`, expected unit variant"},
        {R"({"state":{"step":{}}})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"state":{"step":3}})", std::nullopt,
         "invalid type: integer `3`, expected string or map"},
        {R"({"state":"welcome"})", std::nullopt,
         "invalid type: string \"welcome\", expected struct WizardState"},
        {R"({"state":null})", std::nullopt, "invalid type: null, expected struct WizardState"},
        {R"({"state":true})", std::nullopt,
         "invalid type: boolean `true`, expected struct WizardState"},
        {R"({"state":[1,"token",null,"","",0]})", std::nullopt,
         "invalid length 6, expected fewer elements in array"},
        {R"({"state":[1,"Token"]})", std::nullopt,
         "unknown variant `Token`, expected one of `welcome`, `server`, `token`, `install`, "
         "`done`"},
        // the first failure, in member order, wins
        {R"({"state":{"role":1,"step":"x"}})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto parsed = json_reader::parse(c.arguments);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        const auto args = invoke_args::Arguments::json(std::move(parsed).value());
        // The call names the command, the argument key and the arguments, which is what both the
        // prefix and the "missing required key" text are built from.
        auto read = wizard_state_from_invoke({"cmd_save_state", "state", args});
        // A case with an expected state must succeed; a case without one must fail with the given
        // text.
        if (c.expected) {
            ASSERT_TRUE(read.ok()) << read.error().text();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().text(), prefix + c.rejection);
            ASSERT_EQ(read.error().chain().size(), 2u);
            EXPECT_EQ(read.error().chain()[1], c.rejection);
        }
    }
}

// A bytes payload is refused for this key even though its bytes, "{}", would parse as an empty
// state.
TEST(WizardStateFromInvoke, RefusesABytesPayload) {
    const auto args = invoke_args::Arguments::bytes({'{', '}'});
    auto read = wizard_state_from_invoke({"cmd_save_state", "state", args});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(
        read.error().text(),
        "invalid args `state` for command `cmd_save_state`: command cmd_save_state expected a "
        "value for key state but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace veltaro::wizard_state

namespace veltaro::wizard_state {
namespace {

// The load runs on the page's GUI thread: something planted at the path
// that is no regular file gives the default state at once.
TEST(WizardStateLoad, AFifoAtThePathDoesNotBlock) {
    testing::TempDir tmp;
    const auto fifo = tmp / "wizard-state.json";
    // Opening a named pipe for reading waits for a writer, so the load has to turn it down before
    // opening it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The load runs on another thread so that a blocking load fails the five-second wait instead
    // of hanging the test.
    auto loaded = std::async(std::launch::async, [&] { return load_wizard_state(fifo); });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The FIFO, like the folder case above, loads as the default state.
    EXPECT_EQ(loaded.get(), WizardState{});
}

}  // namespace
}  // namespace veltaro::wizard_state
