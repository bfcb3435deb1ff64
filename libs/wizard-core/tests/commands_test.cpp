/*
 * Drives the command table through FakeShell, which parses the JSON arguments, wraps them with a
 * RecordingSink in a PageCall and passes it to commands::invoke_handler, rejecting unhandled names
 * itself. The fixture points HOME and TMPDIR into a temporary folder and unsets the XDG variables,
 * so the saved state and the tunnel-client config are looked for under tmp/home at the paths
 * state_file and tunnel_config spell out. Tests cover name matching, the answers of commands that
 * return at once, the state round trip, argument refusals, tunnel-client detection, token
 * checking, the default device name and exiting.
 */
#include "veltaro/wizard_core/commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fake_shell.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/setup_core/base64url.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// A token whose payload is `payload_json`.
std::string token_with(std::string_view payload_json) {
    // The header part is a fixed string and the signature part the literal sig; the token checks
    // below accept that, so only the middle part varies between cases.
    return "eyJhbGciOiJIUzI1NiJ9." + base64url::encode(payload_json) + ".sig";
}

// Each test gets private user folders.
class CommandTable : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        // Unset rather than pointed into tmp, so the lookups fall back to the folders under HOME.
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("TMPDIR", (tmp / "tmp").string());
    }
    fs::path state_file() const {
        return tmp / "home" / ".local" / "share" / "veltaro-setup" / "wizard-state.json";
    }
    fs::path tunnel_config() const {
        return tmp / "home" / ".config" / "veltaro-tunnel" / "config.toml";
    }
    // The answer of one call, which must be handled and answered once.
    PageAnswer answer(std::string name, std::string_view args = "{}") {
        // FakeShell aborts the process if the arguments are not valid JSON, so every caller must
        // pass well-formed text.
        auto invocation = shell.call(std::move(name), args);
        EXPECT_TRUE(invocation.handled);
        // Waits up to the sink's default limit for the first answer.
        auto got = invocation.wait();
        EXPECT_TRUE(got.has_value());
        // Exactly one answer is required, so a second delivery to the same call would show up
        // here.
        EXPECT_EQ(invocation.sink->answers().size(), 1u);
        // On a timeout a failing placeholder is returned, so the caller's comparison fails instead
        // of reading an empty optional.
        return got.value_or(PageAnswer{false, "<no answer>"});
    }

    TempDir tmp;
    ScopedEnv env;
    FakeShell shell;
};

// Matching is case-sensitive over the whole name with no trimming, so a prefix of a real command
// such as cmd_exit is not found either; each rejection comes from FakeShell, not from the table.
TEST_F(CommandTable, NamesMatchExactlyOverTheWholeName) {
    for (const char* name : {"cmd_Install", "install", "cmd_install ", " cmd_load_state", "",
                             "CMD_LOAD_STATE", "cmd_load_state\n", "cmd_exit"}) {
        SCOPED_TRACE(name);
        auto invocation = shell.call(name);
        EXPECT_FALSE(invocation.handled);
        ASSERT_EQ(invocation.sink->answers().size(), 1u);  // the shell's own rejection
        EXPECT_EQ(invocation.sink->answers()[0],
                  (PageAnswer{false, std::string("Command ") + name + " not found"}));
    }
}

// Commands that take no arguments ignore extra keys; cmd_load_state ignores its state key and,
// with no saved file, answers the defaults with schemaVersion 0; detection on an empty home
// reports a clean agent and no tunnel client.
TEST_F(CommandTable, AnswersOfTheQuickCommands) {
    struct Case {
        const char* name;
        const char* args;
        PageAnswer expected;
    } cases[] = {
        {"cmd_default_server_url", "{}", {true, "\"https://app.veltaro.example\""}},
        {"cmd_default_server_url", R"({"extra":[1,2]})", {true, "\"https://app.veltaro.example\""}},
        {"cmd_force_kill_msi", "{}", {false, "not applicable on this platform"}},
        {"cmd_install_progress_replay", "{}", {true, "[]"}},
        {"cmd_load_state",
         R"({"state":5})",
         {true,
          R"({"schemaVersion":0,"step":"welcome","role":null,"serverUrl":"","deviceName":""})"}},
        {"cmd_detect_install",
         "{}",
         {true, R"({"agent":{"supported":false,"kind":"clean","peruserVersion":null,)"
                R"("permachineVersion":null,"ambiguous":false},)"
                R"("tunnel":{"installed":false,"machineName":null,"configPath":null}})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // answer() also checks that each call was handled and answered exactly once.
        EXPECT_EQ(answer(c.name, c.args), c.expected);
    }
    EXPECT_FALSE(fs::exists(tmp / "home"));  // none of these writes a file
}

TEST_F(CommandTable, CancelOnlySetsTheFlag) {
    // The flags are process-wide atomics, so the cancel flag is cleared first instead of relying
    // on what an earlier test left.
    install_run::CANCEL_REQUESTED.exchange(false);
    EXPECT_EQ(answer("cmd_cancel_in_progress"), (PageAnswer{true, "null"}));
    EXPECT_TRUE(install_run::CANCEL_REQUESTED.load());
    // Cancelling only records the request; it does not mark an install as running.
    EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load());
}

// Saving drops unknown keys such as later, ignores the token argument and stores schemaVersion 1
// whatever was sent; the file is indented by two spaces with no final newline, while loading
// answers the same state compact.
TEST_F(CommandTable, StateRoundTripAndTheSavedVersion) {
    EXPECT_EQ(
        answer("cmd_save_state",
               R"({"state":{"schemaVersion":7,"step":"done","role":"tunnel-client",)"
               R"("serverUrl":"https://h/","deviceName":"pc","later":[{"x":1}]},"token":"t"})"),
        (PageAnswer{true, "null"}));
    EXPECT_EQ(read_file(state_file()),
              "{\n  \"schemaVersion\": 1,\n  \"step\": \"done\",\n  \"role\": \"tunnel-client\",\n"
              "  \"serverUrl\": \"https://h/\",\n  \"deviceName\": \"pc\"\n}");
    EXPECT_EQ(answer("cmd_load_state"),
              (PageAnswer{true, R"({"schemaVersion":1,"step":"done","role":"tunnel-client",)"
                                R"("serverUrl":"https://h/","deviceName":"pc"})"}));

    // The array form fills fields by position, here schemaVersion and step; the rest take their
    // defaults and the stored version is again 1.
    EXPECT_EQ(answer("cmd_save_state", R"({"state":[1,"token"]})"), (PageAnswer{true, "null"}));
    EXPECT_EQ(answer("cmd_load_state"),
              (PageAnswer{true, R"({"schemaVersion":1,"step":"token","role":null,)"
                                R"("serverUrl":"","deviceName":""})"}));
}

// Refusals read "invalid args `key` for command `name`: detail", naming the key being read. token
// is read before role, so {"role":7} reports the missing token, while a token string with a bad
// role is refused before the token's shape is checked; the last case passes argument reading and
// gets the command's own text without the prefix.
TEST_F(CommandTable, ArgumentRejections) {
    struct Case {
        const char* name;
        const char* args;  // nullptr: a bytes payload
        const char* message;
    } cases[] = {
        {"cmd_save_state", "{}",
         "invalid args `state` for command `cmd_save_state`: command cmd_save_state missing "
         "required key state"},
        {"cmd_save_state", nullptr,
         "invalid args `state` for command `cmd_save_state`: command cmd_save_state expected a "
         "value for key state but the IPC call used a bytes payload"},
        {"cmd_save_state", R"({"state":"x"})",
         "invalid args `state` for command `cmd_save_state`: invalid type: string \"x\", "
         "expected struct WizardState"},
        {"cmd_save_state", R"({"state":{"serverUrl":null}})",
         "invalid args `state` for command `cmd_save_state`: invalid type: null, expected a "
         "string"},
        {"cmd_save_state", R"({"state":{"schemaVersion":-1}})",
         "invalid args `state` for command `cmd_save_state`: invalid value: integer `-1`, "
         "expected u32"},
        {"cmd_save_state", R"({"state":{"step":"finish"}})",
         "invalid args `state` for command `cmd_save_state`: unknown variant `finish`, expected "
         "one of `welcome`, `server`, `token`, `install`, `done`"},
        {"cmd_save_state", R"({"state":[1,"token",null,"","",null]})",
         "invalid args `state` for command `cmd_save_state`: invalid length 6, expected fewer "
         "elements in array"},
        {"cmd_validate_token", R"({"token":5})",
         "invalid args `token` for command `cmd_validate_token`: invalid type: integer `5`, "
         "expected a string"},
        {"cmd_validate_token", R"({"token":null})",
         "invalid args `token` for command `cmd_validate_token`: invalid type: null, expected a "
         "string"},
        {"cmd_validate_token", R"({"role":7})",
         "invalid args `token` for command `cmd_validate_token`: command cmd_validate_token "
         "missing required key token"},
        {"cmd_validate_token", R"({"token":"a.b.c","role":"Tunnel-Client"})",
         "invalid args `role` for command `cmd_validate_token`: unknown variant `Tunnel-Client`, "
         "expected one of `daemon-system`, `daemon-user`, `daemon-machine`, `tunnel-client`"},
        {"cmd_validate_token", nullptr,
         "invalid args `token` for command `cmd_validate_token`: command cmd_validate_token "
         "expected a value for key token but the IPC call used a bytes payload"},
        {"cmd_validate_token", R"({"token":"a.b"})",
         "token does not have three dot-separated parts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.args ? c.args : "<bytes>"));
        // call_with_bytes sends a three-byte payload instead of a JSON object.
        auto invocation = c.args ? shell.call(c.name, c.args) : shell.call_with_bytes(c.name);
        ASSERT_TRUE(invocation.handled);
        // Each refusal arrives as the single answer of a handled call.
        EXPECT_EQ(invocation.sink->answers(), (std::vector<PageAnswer>{{false, c.message}}));
    }
    // None of the refused saves wrote the state file.
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(CommandTable, CommandsWithoutArgumentsIgnoreABytesPayload) {
    // A bytes payload fails only commands that read a key; this one reads none and answers ok.
    auto invocation = shell.call_with_bytes("cmd_default_device_name");
    ASSERT_TRUE(invocation.handled);
    ASSERT_EQ(invocation.sink->answers().size(), 1u);
    EXPECT_TRUE(invocation.sink->answers()[0].ok);
}

// Anything at the config path, even a folder, a FIFO or unparsable text, reports installed with
// that path. machineName comes only from a file that parses and has tunnel_client_token, and is ""
// when machine_name is missing; a dangling link counts as nothing there, so the existence check
// follows links.
TEST_F(CommandTable, DetectionOfTheTunnelClient) {
    // The absolute path, as it is expected back in configPath.
    const std::string path = tunnel_config().string();
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string tunnel;  // the "tunnel" half as JSON
    } cases[] = {
        {"no file", [] {}, R"({"installed":false,"machineName":null,"configPath":null})"},
        {"full file",
         [&] {
             tmp.write(
                 "home/.config/veltaro-tunnel/config.toml",
                 "server_url = \"s\"\ntunnel_client_token = \"t\"\nmachine_name = \"lab-pc\"\n");
         },
         R"({"installed":true,"machineName":"lab-pc","configPath":")" + path + "\"}"},
        {"no machine_name",
         [&] {
             tmp.write("home/.config/veltaro-tunnel/config.toml",
                       "server_url = \"s\"\ntunnel_client_token = \"t\"\n");
         },
         R"({"installed":true,"machineName":"","configPath":")" + path + "\"}"},
        {"missing token",
         [&] {
             tmp.write("home/.config/veltaro-tunnel/config.toml",
                       "server_url = \"s\"\nmachine_name = \"m\"\n");
         },
         R"({"installed":true,"machineName":null,"configPath":")" + path + "\"}"},
        {"not TOML", [&] { tmp.write("home/.config/veltaro-tunnel/config.toml", "= = ="); },
         R"({"installed":true,"machineName":null,"configPath":")" + path + "\"}"},
        {"a folder", [&] { fs::create_directories(tunnel_config()); },
         R"({"installed":true,"machineName":null,"configPath":")" + path + "\"}"},
        {"a FIFO",
         [&] {
             fs::create_directories(tunnel_config().parent_path());
             // A FIFO still reports installed but yields no machine name; mode 0600 keeps it to
             // the test user.
             ASSERT_EQ(::mkfifo(tunnel_config().c_str(), 0600), 0);
         },
         R"({"installed":true,"machineName":null,"configPath":")" + path + "\"}"},
        {"a dangling link",
         [&] {
             fs::create_directories(tunnel_config().parent_path());
             fs::create_symlink(tmp / "nowhere", tunnel_config());
         },
         R"({"installed":false,"machineName":null,"configPath":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, removing whatever the previous case planted.
        fs::remove_all(tmp / "home");
        c.plant();
        EXPECT_EQ(answer("cmd_detect_install"),
                  (PageAnswer{true, R"({"agent":{"supported":false,"kind":"clean",)"
                                    R"("peruserVersion":null,"permachineVersion":null,)"
                                    R"("ambiguous":false},"tunnel":)" +
                                        c.tunnel + "}"}));
    }
}

// With now fixed at 1'700'000'000, a token counts as expired when exp is equal to or before now,
// and a missing exp also counts as expired. The audience reported is the first aud entry.
// audienceMatches is null without a role or for a daemon role; for the tunnel-client role it is
// true with token_type tunnel_enrollment, even without aud, and false for Tunnel_Enrollment or no
// type.
TEST(TokenCheck, ClaimsExpiryAndAudience) {
    const std::int64_t now = 1'700'000'000;
    const std::string claims =
        R"({"iss":"https://idp","aud":["x","agents"],"sub":"s","jti":"j","exp":1700000001,)"
        R"("token_type":"tunnel_enrollment"})";
    struct Case {
        const char* name;
        std::string token;
        std::optional<Role> role;
        std::string expected;  // JSON, or the rejection text
        // ok defaults to true, so only the refusal cases set it.
        bool ok = true;
    } cases[] = {
        {"all claims, tunnel role", token_with(claims), Role::TunnelClient,
         R"({"issuer":"https://idp","audience":"x","subject":"s","jti":"j",)"
         R"("expiresAtUnix":1700000001,"appearsExpired":false,"tokenType":"tunnel_enrollment",)"
         R"("audienceMatches":true})"},
        {"daemon role: no audience verdict", token_with(claims), Role::DaemonUser,
         R"({"issuer":"https://idp","audience":"x","subject":"s","jti":"j",)"
         R"("expiresAtUnix":1700000001,"appearsExpired":false,"tokenType":"tunnel_enrollment",)"
         R"("audienceMatches":null})"},
        {"expiry equal to now", token_with(R"({"exp":1700000000})"), std::nullopt,
         R"({"issuer":null,"audience":null,"subject":null,"jti":null,)"
         R"("expiresAtUnix":1700000000,"appearsExpired":true,"tokenType":null,)"
         R"("audienceMatches":null})"},
        {"no expiry counts as expired", token_with(R"({"token_type":"Tunnel_Enrollment"})"),
         Role::TunnelClient,
         R"({"issuer":null,"audience":null,"subject":null,"jti":null,"expiresAtUnix":null,)"
         R"("appearsExpired":true,"tokenType":"Tunnel_Enrollment","audienceMatches":false})"},
        {"no token type", token_with(R"({"exp":1800000000})"), Role::TunnelClient,
         R"({"issuer":null,"audience":null,"subject":null,"jti":null,)"
         R"("expiresAtUnix":1800000000,"appearsExpired":false,"tokenType":null,)"
         R"("audienceMatches":false})"},
        {"two parts", "a.b", std::nullopt, "token does not have three dot-separated parts", false},
        {"four parts", token_with("{}") + ".x", std::nullopt,
         "token does not have three dot-separated parts", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // now is passed in, so appearsExpired does not depend on the clock.
        auto validated = commands::cmd_validate_token(c.token, c.role, now);
        if (c.ok) {
            ASSERT_TRUE(validated.ok()) << validated.error().text();
            // The result is compared as compact JSON, so key order and the null fields are part of
            // the expectation.
            EXPECT_EQ(json_write::compact(token_validation_json(*validated)), c.expected);
        } else {
            ASSERT_FALSE(validated.ok());
            EXPECT_EQ(validated.error().text(), c.expected);
        }
    }
    // A payload part ending in '=' is refused by the base64url decoder; the decoder's own detail
    // follows the prefix, so only the prefix is compared.
    auto padded = commands::cmd_validate_token("a.e30=.c", std::nullopt, now);
    ASSERT_FALSE(padded.ok());
    EXPECT_TRUE(padded.error().text().starts_with("base64url decode of payload failed: "));
    // A payload that decodes but is not JSON fails at the parse step instead.
    auto not_json = commands::cmd_validate_token(token_with("{x"), std::nullopt, now);
    ASSERT_FALSE(not_json.ok());
    EXPECT_TRUE(not_json.error().text().starts_with("JSON parse of payload failed: "));
}

TEST_F(CommandTable, TokenCheckThroughTheTable) {
    // exp 1 is long past, so appearsExpired is true whatever the clock says.
    const std::string token = token_with(R"({"token_type":"tunnel_enrollment","exp":1})");
    // A missing role key and a null role behave the same: there is no audience verdict.
    for (const char* role : {"", R"(,"role":null)"}) {
        SCOPED_TRACE(role);
        auto got = answer("cmd_validate_token", "{\"token\":\"" + token + "\"" + role + "}");
        ASSERT_TRUE(got.ok) << got.payload;
        EXPECT_NE(got.payload.find(R"("appearsExpired":true,"tokenType":"tunnel_enrollment",)"
                                   R"("audienceMatches":null})"),
                  std::string::npos)
            << got.payload;
    }
    // The role may be given as an object whose single key is the variant name; tunnel-client then
    // yields a verdict, true here because token_type is tunnel_enrollment, with no aud needed.
    auto tunnel = answer("cmd_validate_token",
                         "{\"token\":\"" + token + R"(","role":{"tunnel-client":null}})");
    EXPECT_NE(tunnel.payload.find(R"("audienceMatches":true)"), std::string::npos);
}

// Valid UTF-8 is returned byte for byte, trailing blank and empty string included; a truncated
// two-byte sequence makes the name invalid UTF-8, so the fixed fallback name is used instead.
TEST(DeviceName, NodeNameRule) {
    EXPECT_EQ(commands::default_device_name_from("Lab-PC "), "Lab-PC ");
    EXPECT_EQ(commands::default_device_name_from(""), "");
    EXPECT_EQ(commands::default_device_name_from("caf\xc3"), "veltaro-device");
    EXPECT_EQ(commands::default_device_name_from("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST_F(CommandTable, ExitAnswersFirstThenEndsTheLoop) {
    // Extra arguments are ignored.
    auto invocation = shell.call("cmd_exit_wizard", R"({"ignored":true})");
    ASSERT_TRUE(invocation.handled);
    // Both the ok answer and one exit request with code 0 are recorded.
    EXPECT_EQ(invocation.sink->answers(), (std::vector<PageAnswer>{{true, "null"}}));
    EXPECT_EQ(shell.app->exit_requests, std::vector<int>{0});
}

TEST_F(CommandTable, ExitWhenTheLoopCantBeReachedEndsTheProcessWithZero) {
    // request_exit now fails; the process still ends with 0 through exit_now, which FakeApp
    // implements as std::_Exit, so EXPECT_EXIT runs the call in a child process.
    shell.app->refuse = true;
    EXPECT_EXIT(shell.call("cmd_exit_wizard"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltaro
