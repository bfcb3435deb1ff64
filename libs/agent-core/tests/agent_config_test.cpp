/*
 * Tests reading and writing the agent configuration TOML. The checks cover the golden text for a
 * minimal record and a maximal record filled row by row from the field table. They also cover the
 * rules for when a key is written, the strictness of types and integer widths, and the order in
 * which errors are reported. Further checks ensure errors carry a position but never the value
 * text, and cover the two virtual_desktop_apps defaults and the exact-match field index.
 */
#include "veltaro/agent_core/agent_config.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace veltaro::agent_config {
namespace {

using testing_config::outcome;
using testing_config::without_place;

// The six required top-level keys, each on its own line; parsing this alone succeeds.
const std::string kRequired =
    "server_url = \"https://s.example\"\n"
    "agent_token = \"tok\"\n"
    "agent_id = \"a1\"\n"
    "tenant_id = \"t1\"\n"
    "machine_id = \"m1\"\n"
    "machine_name = \"host\"\n";

// The six required keys of kRequired, then everything at its default.
const std::string kSixKeysWritten = kRequired +
                                    "encoder_preference = \"auto\"\n"
                                    "enable_remote_browse = true\n"
                                    "auto_grant_session = true\n"
                                    "exec_enabled = false\n"
                                    "macos_supervise_gui_worker = false\n"
                                    "power_policy = \"\"\n"
                                    "remote_config_enabled = false\n"
                                    "ssh_enabled = false\n"
                                    "ssh_authorized_keys = []\n"
                                    "ssh_activity_log = false\n"
                                    "crash_count = 0\n"
                                    "last_crash_unix = 0\n"
                                    "rollback_attempted = false\n"
                                    "last_run_unhealthy = false\n"
                                    "overlay_enabled = false\n"
                                    "overlay_multi_org = false\n"
                                    "overlay_wg_key_epoch = 0\n"
                                    "overlay_advertised_routes = []\n"
                                    "overlay_exit_node_enabled = false\n"
                                    "advertise_routes = []\n"
                                    "advertise_local_subnets = true\n"
                                    "\n"
                                    "[forward_acl]\n"
                                    "enabled = true\n"
                                    "allowlist = []\n"
                                    "\n"
                                    "[virtual_desktop_apps]\n"
                                    "enabled = true\n"
                                    "\n"
                                    "[virtual_desktop_apps.allowlist.bash]\n"
                                    "command = [\"bash\"]\n"
                                    "label = \"New bash session\"\n"
                                    "terminal = true\n"
                                    "tmux = true\n";

// Built field by field rather than parsed, so comparing it with the parse of kRequired also checks
// every default of AgentConfig.
AgentConfig six_keys() {
    AgentConfig c;
    c.server_url = "https://s.example";
    c.agent_token = "tok";
    c.agent_id = "a1";
    c.tenant_id = "t1";
    c.machine_id = "m1";
    c.machine_name = "host";
    return c;
}

// A failed write comes back as the error text in angle brackets, so string comparisons show the
// error instead of failing silently.
std::string written(const AgentConfig& c) {
    auto text = agent_config_to_toml(c);
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

// Checks the full round trip: read the minimum, compare the golden output, then read that output
// back to an equal record.
TEST(AgentConfig, SixRequiredKeysReadWithEveryDefaultAndWriteTheGoldenText) {
    auto c = parse_agent_config_toml(kRequired);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(*c, six_keys());
    EXPECT_EQ(c->virtual_desktop_apps, virtual_desktop_apps::default_virtual_desktop_apps());
    EXPECT_EQ(c->forward_acl, forward_acl::AgentForwardAcl{});
    EXPECT_FALSE(c->overlay_org_relay.has_value());
    EXPECT_FALSE(c->config_schema_version.has_value());
    // runtime_flag is never read from the text, so it is false after parsing.
    EXPECT_FALSE(c->runtime_flag);

    EXPECT_EQ(written(*c), kSixKeysWritten);
    auto again = parse_agent_config_toml(kSixKeysWritten);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, *c);
}

// Unknown keys of every shape are skipped and dropped on write: a differently cased required key,
// a mixed array, a datetime, a table and a table array.
TEST(AgentConfig, KeysNoRowNamesAreSkippedAndNotWrittenBack) {
    auto c = parse_agent_config_toml(
        "Server_URL = \"ignored\"\nmystery = [1, \"two\", { three = 3 }]\n" + kRequired +
        "when = 1979-05-27T07:32:00Z\n[mystery_table]\nx = 1\n[[mystery_list]]\ny = 2\n");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(written(*c), kSixKeysWritten);
}

// -- the maximal record ---------------------------------------------------------------

// Every control byte, DEL, TOML's own quoting and table characters, and
// non-ASCII text: accents, Cyrillic, CJK, an emoji, a line separator and a
// byte order mark inside the text.
std::string hostile(std::size_t row) {
    // Every byte from 0 to 0x1F, including NUL, is appended as its own character.
    std::string s;
    for (int c = 0; c < 0x20; ++c)
        s += static_cast<char>(c);
    s += "\x7F\"\\'''\"\"\"#=[]{}.,: caf\xC3\xA9 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 "
         "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x9A\x80 \xE2\x80\xA8 \xEF\xBB\xBF ";
    // The row number at the end makes each row's value distinct, so two swapped fields would not
    // compare equal.
    s += std::to_string(row);
    return s;
}

// Global and never reset, so each vector fill advances the cycle: successive list rows get 0, 1,
// 2, 0, ... elements.
std::size_t g_lists = 0;  // cycles list lengths 0, 1, 2

void fill(std::string& s, std::size_t row) {
    s = hostile(row);
}
// Rows that are multiples of 4 get a present but empty text; for example, row 8 gives "" and row 9
// the hostile text.
void fill(std::optional<std::string>& s, std::size_t row) {
    s = row % 4 == 0 ? std::string() : hostile(row);
}
// Flipping makes the value differ from whatever default the row has.
void fill(bool& b, std::size_t) {
    b = !b;
}
// Always present, true on even rows and false on odd ones, so the row differs from an empty
// optional either way.
void fill(std::optional<bool>& b, std::size_t row) {
    b = row % 2 == 0;
}
// The two ends of the u16 range.
void fill(std::optional<std::uint16_t>& n, std::size_t row) {
    n = row % 2 == 0 ? std::uint16_t{65535} : std::uint16_t{0};
}
void fill(std::optional<std::uint32_t>& n, std::size_t row) {
    // Even rows get the largest u32; odd rows get the row number itself.
    n = row % 2 == 0 ? 4294967295u : static_cast<std::uint32_t>(row);
}
void fill(std::uint32_t& n, std::size_t) {
    n = 4294967295u;
}
void fill(std::uint64_t& n, std::size_t) {
    // 2^63 − 1, the largest TOML integer; the overflow test shows that one more cannot be written.
    n = 9223372036854775807u;
}
void fill(EncoderPreferenceChoice& e, std::size_t) {
    // Differs from the default `auto` seen in the golden text.
    e = EncoderPreferenceChoice::Software;
}
void fill(std::vector<std::string>& list, std::size_t row) {
    list.clear();
    // The length is g_lists % 3. Elements use row * 10 + i, so elements of one list, and of
    // different rows, stay distinct.
    for (std::size_t i = 0; i < g_lists % 3; ++i)
        list.push_back(hostile(row * 10 + i));
    ++g_lists;
}
// enabled false is the opposite of the default true. The first rule has reversed extreme ports and
// Tcp; the second has an empty CIDR value and keeps the default proto.
void fill(forward_acl::AgentForwardAcl& acl, std::size_t row) {
    acl.enabled = false;
    acl.allowlist = {
        forward_acl::DestinationRule{
            .host_pattern = {forward_acl::HostPattern::Kind::Exact, hostile(row)},
            .port_range = {65535, 0},
            .proto = forward_acl::ProtocolKind::Tcp},
        forward_acl::DestinationRule{.host_pattern = {forward_acl::HostPattern::Kind::Cidr, ""},
                                     .port_range = {0, 0}},
    };
}
void fill(virtual_desktop_apps::VirtualDesktopAppsConfig& apps, std::size_t row) {
    apps.enabled = false;
    apps.allowlist.clear();
    // Names that a TOML key cannot carry bare: an empty name, a case pair, dots, a space, quotes,
    // brackets, punctuation, a digit, non-ASCII, a newline, a tab and control bytes, plus the
    // row's hostile text.
    const std::string names[] = {
        "",          "b",     "B",        "a",           "a.b",
        "a b",       "\"q\"", "[x]",      "#",           "=",
        "-",         "_",     "0",        "caf\xC3\xA9", "\xF0\x9F\x9A\x80",
        "new\nline", "tab\t", "\x01\x7F", hostile(row),
    };
    std::size_t i = 0;
    for (const auto& name : names) {
        virtual_desktop_apps::AppSpec app;
        // The command gets 0, 1 or 2 words as i cycles.
        for (std::size_t w = 0; w < i % 3; ++w)
            app.command.push_back(hostile(w));
        // Even i sets the label (empty when i % 4 == 0, hostile otherwise); odd i keeps the
        // default label.
        if (i % 2 == 0)
            app.label = i % 4 == 0 ? std::string() : hostile(i);
        app.terminal = i % 2 == 1;
        app.tmux = i % 3 == 1;
        // For example, i = 5 ("a b") gets two command words, the default label, terminal true and
        // tmux false.
        apps.allowlist[name] = app;
        ++i;
    }
}
void fill(std::vector<org_routes::RouteDescriptor>& routes, std::size_t row) {
    // A single route using the Socks5 kind, the largest local port and an empty remote.
    routes = {org_routes::RouteDescriptor{.id = hostile(row),
                                          .kind = org_routes::FlowKind::Socks5,
                                          .node = hostile(row + 1),
                                          .local = 65535,
                                          .remote = "",
                                          .transport = hostile(row + 2),
                                          .enabled = false,
                                          .org = hostile(row + 3)}};
}
void fill(std::vector<org_routes::OrgEntry>& orgs, std::size_t row) {
    // One org with every field away from its default, and one whose texts are all empty and whose
    // other fields are defaulted.
    orgs = {
        org_routes::OrgEntry{.label = hostile(row),
                             .server_url = hostile(row + 1),
                             .ws_url = hostile(row + 2),
                             .agent_token = hostile(row + 3),
                             .agent_id = hostile(row + 4),
                             .tenant_id = hostile(row + 5),
                             .enabled = false,
                             .overlay_mode = org_routes::OrgOverlayMode::Netstack,
                             .overlay_wg_secret_key = "",
                             .overlay_wg_key_epoch = 4294967295u,
                             .overlay_advertised_routes = {hostile(1), hostile(2)},
                             .overlay_exit_node_enabled = true,
                             .advertise_routes = {hostile(3)},
                             .netstack_socks_port = 0},
        org_routes::OrgEntry{
            .label = "", .server_url = "", .agent_token = "", .agent_id = "", .tenant_id = ""},
    };
}

// A record in which every row holds a value other than its default.
AgentConfig maximal() {
    // Expands once per row of the field table and calls the fill overload for that field's type
    // with the row's index. A new row whose type has no exactly matching fill overload does not
    // compile.
    AgentConfig c;
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) \
    fill(c.key, static_cast<std::size_t>(AgentField::key));
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
    return c;
}

// Every non-default value must write the same text twice, read back equal, and rewrite
// identically.
TEST(AgentConfig, MaximalRecordRoundTripsAndWritesIdenticallyTwice) {
    const AgentConfig c = maximal();
    const std::string text = written(c);
    // A '<' can only come from written()'s error form, because none of the filled values contains
    // that character.
    ASSERT_EQ(text.find('<'), std::string::npos) << text;
    EXPECT_EQ(written(c), text);

    auto back = parse_agent_config_toml(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(written(*back), text);

    // Every row is in the text: an entry at the start of a line, or a
    // section header.
    for (const auto& row : kAgentFields) {
        const std::string key(row.key);
        // The first test matches a key at the very start of the text, the second anywhere after a
        // newline; the trailing " = " keeps a key from matching a longer key it prefixes.
        const bool entry =
            text.rfind(key + " = ", 0) == 0 || text.find("\n" + key + " = ") != std::string::npos;
        // A row written as a table matches `[key]`, and one written as a table array matches
        // `[[key]]`.
        const bool section = text.find("\n[" + key + "]\n") != std::string::npos ||
                             text.find("\n[[" + key + "]]\n") != std::string::npos;
        EXPECT_TRUE(entry || section) << key;
    }
}

// Even set to true, runtime_flag leaves the written text equal to the six-key golden text.
TEST(AgentConfig, TheRuntimeFlagIsNeverWrittenAndReadsFalse) {
    AgentConfig c = six_keys();
    c.runtime_flag = true;
    EXPECT_EQ(written(c), kSixKeysWritten);
    auto back = parse_agent_config_toml(written(c));
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->runtime_flag);
}

// -- writing rules ------------------------------------------------------------------------

TEST(AgentConfig, WritingLeavesOutWhatItsRuleSays) {
    // Each case changes the six-key record, lists substrings that must and must not appear in its
    // written text, and must then read back equal.
    struct Case {
        const char* what;
        void (*change)(AgentConfig&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"ephemeral true stands right after machine_name",
         [](AgentConfig& c) { c.ephemeral = true; },
         {"machine_name = \"host\"\nephemeral = true\nencoder_preference"},
         {}},
        {"ephemeral false is left out",
         [](AgentConfig& c) { c.ephemeral = false; },
         {},
         {"ephemeral"}},
        {"an empty optional text is written",
         [](AgentConfig& c) {
             c.ws_url = "";
             c.overlay_exit_node = "";
         },
         {"\nws_url = \"\"\n", "\noverlay_exit_node = \"\"\n"},
         {}},
        {"one-element list on the key's line",
         [](AgentConfig& c) { c.ssh_authorized_keys = {"ssh-ed25519 AAAA"}; },
         {"\nssh_authorized_keys = [\"ssh-ed25519 AAAA\"]\n"},
         {}},
        {"two-element list one item per line",
         [](AgentConfig& c) {
             c.advertise_routes = {"10.0.0.0/8", "fd00::/8"};
         },
         {"\nadvertise_routes = [\n    \"10.0.0.0/8\",\n    \"fd00::/8\",\n]\n"},
         {}},
        {"optional numbers and switches when present",
         [](AgentConfig& c) {
             c.ssh_port = 0;
             c.overlay_org_relay = false;
             // The schema version is written as quoted text.
             c.config_schema_version = std::string(AGENT_CONFIG_SCHEMA_VERSION);
         },
         {"\nssh_port = 0\n", "\noverlay_org_relay = false\n",
          "\nconfig_schema_version = \"0.3.0-rc.300\"\n"},
         {}},
        {"top-level rows after the tables stay in the top-level section",
         [](AgentConfig& c) {
             // These rows come after tables in the field order; the expected text shows
             // netstack_socks_port among the top-level entries and the table arrays after every
             // plain table, so no entry lands inside a section.
             c.netstack_socks_port = 1080;
             c.tunnel_routes = {org_routes::RouteDescriptor{.node = "n", .local = 1}};
             c.orgs = {org_routes::OrgEntry{.label = "o"}};
         },
         {"\nnetstack_socks_port = 1080\noverlay_wg_key_epoch = 0\n",
          "advertise_local_subnets = true\n\n[forward_acl]\n", "tmux = true\n\n[[tunnel_routes]]\n",
          "enabled = true\n\n[[orgs]]\nlabel = \"o\"\n"},
         {}},
    };
    // Every case also checks that the written text reads back to the changed record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentConfig config = six_keys();
        c.change(config);
        const std::string text = written(config);
        for (const auto& p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << p << "\nin:\n" << text;
        for (const auto& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << a << "\nin:\n" << text;
        auto back = parse_agent_config_toml(text);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, config);
    }
}

// Unsigned values are writable only up to the largest TOML integer; one above it fails, and the
// error names the key.
TEST(AgentConfig, UnsignedValuesAboveTheLargestTomlIntegerCannotBeWritten) {
    AgentConfig c = six_keys();
    c.last_crash_unix = 9223372036854775807u;
    auto at_limit = agent_config_to_toml(c);
    ASSERT_TRUE(at_limit.ok());
    auto back = parse_agent_config_toml(*at_limit);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->last_crash_unix, 9223372036854775807u);

    c.last_crash_unix = 9223372036854775808u;
    auto above = agent_config_to_toml(c);
    ASSERT_FALSE(above.ok());
    EXPECT_NE(above.error().text().find("last_crash_unix"), std::string::npos)
        << above.error().text();

    AgentConfig bad_text = six_keys();
    bad_text.machine_name = "\xFF";
    // A bad machine_name text also makes the whole write fail, not just that key.
    EXPECT_FALSE(agent_config_to_toml(bad_text).ok());
}

// -- reading rules ------------------------------------------------------------------------

TEST(AgentConfig, KindsAndWidthsAreStrict) {
    // Each line is appended after kRequired; `expected` is either the exact error message or "ok".
    // The messages show 1e3 reported as 1000.0, enum names matched case-sensitively with no
    // trimming, and a literal empty string accepted.
    struct Case {
        std::string line;
        std::string expected;
    } cases[] = {
        {"ssh_port = 65536", "invalid value: integer `65536`, expected u16"},
        {"ssh_port = 22.0", "invalid type: floating point `22.0`, expected u16"},
        {"ssh_port = \"22\"", "invalid type: string \"22\", expected u16"},
        {"ssh_port = 0", "ok"},
        {"ssh_port = 65535", "ok"},
        {"netstack_socks_port = -1", "invalid value: integer `-1`, expected u16"},
        {"crash_count = -1", "invalid value: integer `-1`, expected u32"},
        {"crash_count = 0", "ok"},
        {"crash_count = 4294967295", "ok"},
        {"crash_count = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"relay_server_port = 1e3", "invalid type: floating point `1000.0`, expected u32"},
        {"last_crash_unix = 9223372036854775807", "ok"},
        {"last_crash_unix = -1", "invalid value: integer `-1`, expected u64"},
        {"enable_remote_browse = 1", "invalid type: integer `1`, expected a boolean"},
        {"enable_remote_browse = \"true\"", "invalid type: string \"true\", expected a boolean"},
        {"overlay_quic = 0", "invalid type: integer `0`, expected a boolean"},
        {"power_policy = true", "invalid type: boolean `true`, expected a string"},
        {"ssh_host_key = 1979-05-27", "invalid type: date, expected a string"},
        {"ws_url = ''", "ok"},
        {"ssh_authorized_keys = \"k\"", "invalid type: string \"k\", expected a sequence"},
        {"ssh_authorized_keys = [\"k\", 1]", "invalid type: integer `1`, expected a string"},
        {"ssh_authorized_keys = { k = 1 }", "invalid type: map, expected a sequence"},
        {"encoder_preference = \"hardware\"", "ok"},
        {"encoder_preference = \"Hardware\"",
         "unknown variant `Hardware`, expected one of `auto`, `hardware`, `software`"},
        {"encoder_preference = \"hw\"",
         "unknown variant `hw`, expected one of `auto`, `hardware`, `software`"},
        {"encoder_preference = \" auto\"",
         "unknown variant ` auto`, expected one of `auto`, `hardware`, `software`"},
        {"forward_acl = 1", "invalid type: integer `1`, expected struct AgentForwardAcl"},
        {"virtual_desktop_apps = \"x\"",
         "invalid type: string \"x\", expected struct VirtualDesktopAppsConfig"},
        {"orgs = \"x\"", "invalid type: string \"x\", expected a sequence"},
        {"orgs = [\"x\"]", "invalid type: string \"x\", expected struct OrgEntry"},
        {"tunnel_routes = []", "ok"},
        {"tunnel_routes = [{ kind = \"forward\", node = \"n\", local = 1 }, 7]",
         "invalid type: integer `7`, expected struct RouteDescriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case runs against a fresh document, so one case's error cannot hide another's.
        EXPECT_EQ(outcome(parse_agent_config_toml(kRequired + c.line + "\n")), c.expected);
    }
}

// A bad value is reported before any missing key. Bad values are found in sorted key order, not
// line order: crash_count precedes ssh_port, and forward_acl precedes virtual_desktop_apps.
// Missing keys follow the field-table order, so agent_id is reported ahead of machine_name.
TEST(AgentConfig, ErrorsComeInKeyOrderThenMissingRequiredKeys) {
    // kRequired without its first line, server_url.
    const std::string without_server = kRequired.substr(kRequired.find('\n') + 1);
    struct Case {
        std::string what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"the key that sorts first", kRequired + "ssh_port = 70000\ncrash_count = -1\n",
         "invalid value: integer `-1`, expected u32"},
        {"whatever the line order", kRequired + "crash_count = -1\nssh_port = 70000\n",
         "invalid value: integer `-1`, expected u32"},
        {"sections sort with the keys",
         "[virtual_desktop_apps]\nenabled = 1\n[forward_acl]\nenabled = 2\n",
         "invalid type: integer `2`, expected a boolean"},
        {"a bad value beats a missing key", without_server + "crash_count = -1\n",
         "invalid value: integer `-1`, expected u32"},
        {"a bad list element beats a missing key", "machine_name = \"m\"\n[[orgs]]\nlabel = 5\n",
         "invalid type: integer `5`, expected a string"},
        {"missing keys in table order",
         "server_url = \"s\"\nagent_token = \"k\"\ntenant_id = \"t\"\n"
         "machine_id = \"m\"\n",
         "missing field `agent_id`"},
        {"an empty document", "", "missing field `server_url`"},
        {"another letter case is another key", "Server_URL = \"s\"\n" + without_server,
         "missing field `server_url`"},
        {"only the last required key missing", kRequired.substr(0, kRequired.rfind("machine_name")),
         "missing field `machine_name`"},
        {"one bad route spoils the file",
         kRequired + "[[tunnel_routes]]\nkind = \"forward\"\nnode = \"a\"\nlocal = 1\n"
                     "[[tunnel_routes]]\nkind = \"forward\"\nnode = \"b\"\n",
         "missing field `local`"},
        {"a key given twice is the TOML reader's error",
         kRequired + "crash_count = 1\ncrash_count = 2\n",
         "Error while parsing key-value pair: cannot redefine existing integer 'crash_count'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(parse_agent_config_toml(c.text)), c.expected);
    }
}

TEST(AgentConfig, ErrorsSayWhereAndNeverQuoteSecrets) {
    auto r = parse_agent_config_toml(kRequired + "ssh_port = 65536\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid value: integer `65536`, expected u16 at line 7 column 12");

    const std::string secret = "sekrit-credential";
    // Broken inputs around a credential: unterminated basic, multi-line and literal strings, a bad
    // escape, trailing text, a control byte, a later bad value, bad org tables, and an inline org
    // array. Each must fail with a position and without the credential text.
    const std::string broken[] = {
        "agent_token = \"" + secret + "\nagent_id = \"a\"\n",
        "agent_token = \"" + secret,
        "agent_token = \"\"\"" + secret + "\n",
        "agent_token = '" + secret + "\n'\n",
        "agent_token = \"" + secret + "\\q\"\n",
        "agent_token = \"" + secret + "\" trailing\n",
        "overlay_wg_secret_key = \"" + secret + "\x01\"\n",
        kRequired + "overlay_wg_secret_key = \"" + secret + "\"\nssh_port = -1\n",
        kRequired + "[[orgs]]\nagent_token = \"" + secret + "\"\noverlay_wg_secret_key = \"" +
            secret + "\"\nlabel = 1\n",
        kRequired + "orgs = [[\"l\", \"s\", \"w\", \"" + secret + "\", \"a\", \"t\", 5]]\n",
    };
    for (const auto& text : broken) {
        // Traced by size rather than by content, so a failure report does not print the credential
        // either.
        SCOPED_TRACE(testing::PrintToString(text.size()));
        auto failed = parse_agent_config_toml(text);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().text().find("sekrit"), std::string::npos) << failed.error().text();
        EXPECT_NE(failed.error().text().find(" at line "), std::string::npos)
            << failed.error().text();
    }
}

// -- the two defaults of virtual_desktop_apps ---------------------------------------------

TEST(AgentConfig, VirtualDesktopAppsDefaultsDifferForAMissingKeyAndAPresentTable) {
    // A missing key gives the default with the bash app; a present table, even one holding only
    // its allowlist sub-table, starts from the empty config.
    struct Case {
        std::string section;
        virtual_desktop_apps::VirtualDesktopAppsConfig expected;
    } cases[] = {
        {"", virtual_desktop_apps::default_virtual_desktop_apps()},
        {"[virtual_desktop_apps]\n", virtual_desktop_apps::VirtualDesktopAppsConfig{}},
        {"[virtual_desktop_apps]\nenabled = false\n",
         virtual_desktop_apps::VirtualDesktopAppsConfig{.enabled = false}},
        {"[virtual_desktop_apps.allowlist]\n", virtual_desktop_apps::VirtualDesktopAppsConfig{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        auto config = parse_agent_config_toml(kRequired + c.section);
        ASSERT_TRUE(config.ok()) << config.error().text();
        EXPECT_EQ(config->virtual_desktop_apps, c.expected);
    }
    // A value-initialised AgentConfig holds the bash default, matching the missing-key case.
    EXPECT_EQ(AgentConfig{}.virtual_desktop_apps,
              virtual_desktop_apps::default_virtual_desktop_apps());
}

TEST(AgentConfig, ForwardAclMissingOrEmptyReadsAsTheDefaultTable) {
    // Absent, empty, and empty-allowlist tables all read as the same default.
    for (const std::string section : {"", "[forward_acl]\n", "[forward_acl]\nallowlist = []\n"}) {
        SCOPED_TRACE(section);
        auto config = parse_agent_config_toml(kRequired + section);
        ASSERT_TRUE(config.ok()) << config.error().text();
        EXPECT_EQ(config->forward_acl, forward_acl::AgentForwardAcl{});
    }
}

// -- the key index ----------------------------------------------------------------------

TEST(AgentConfig, FieldIndexMatchesOnlyTheExactKey) {
    // field_index is the inverse of the table order: each row's key maps back to its own index.
    for (std::size_t i = 0; i < kAgentFields.size(); ++i) {
        EXPECT_EQ(AgentConfig::field_index(kAgentFields[i].key), static_cast<AgentField>(i))
            << kAgentFields[i].key;
    }
    // Matching is exact: another case, other separators, padding, an empty text, a dotted path, a
    // prefix or an extension all miss.
    for (const char* other : {"Server_URL", "server-url", " server_url", "server_url ", "",
                              "SERVER_URL", "orgs.label", "server_ur", "server_urls"}) {
        EXPECT_FALSE(AgentConfig::field_index(other).has_value()) << other;
    }
    EXPECT_EQ(field_info(AgentField::ssh_port).key, "ssh_port");
    // Pins orgs at index 151, so inserting or removing an earlier row changes this number.
    EXPECT_EQ(static_cast<std::size_t>(AgentField::orgs), 151u);
}

TEST(AgentConfig, TheKeyEditorRefusesExactlyTheTwentyNonEditableKeys) {
    // Collects the rows marked NotEditable; the set must equal exactly these twenty keys.
    std::set<std::string_view> refused;
    for (const auto& row : kAgentFields) {
        if (row.edit == AgentFieldEdit::NotEditable)
            refused.insert(row.key);
    }
    EXPECT_EQ(refused, (std::set<std::string_view>{"server_url",
                                                   "ws_url",
                                                   "agent_token",
                                                   "agent_id",
                                                   "tenant_id",
                                                   "machine_id",
                                                   "machine_name",
                                                   "ephemeral",
                                                   "ssh_host_key",
                                                   "overlay_data_probe",
                                                   "last_known_good_version",
                                                   "crash_count",
                                                   "last_crash_unix",
                                                   "rollback_attempted",
                                                   "last_run_unhealthy",
                                                   "config_schema_version",
                                                   "overlay_wg_secret_key",
                                                   "overlay_wg_key_epoch",
                                                   "tunnel_routes",
                                                   "orgs"}));
}

// Both directions use the same lower-case names; parsing matches case exactly and does not trim
// spaces.
TEST(EncoderPreferenceChoice, NamesBothWays) {
    EXPECT_EQ(to_text(EncoderPreferenceChoice::Auto), "auto");
    EXPECT_EQ(to_text(EncoderPreferenceChoice::Hardware), "hardware");
    EXPECT_EQ(to_text(EncoderPreferenceChoice::Software), "software");
    EXPECT_EQ(encoder_preference_from_text("software"), EncoderPreferenceChoice::Software);
    EXPECT_FALSE(encoder_preference_from_text("Software").has_value());
    EXPECT_FALSE(encoder_preference_from_text("hw").has_value());
    EXPECT_FALSE(encoder_preference_from_text("auto ").has_value());
}

}  // namespace
}  // namespace veltaro::agent_config
