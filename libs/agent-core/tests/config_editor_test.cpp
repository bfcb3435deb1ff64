/*
 * Exercises the agent config editor: set_config_key across every row of the field table, and the
 * standalone parsers parse_bool_text, parse_cidr_list and validate_cidr_list. Most cases go
 * through run_edits, which copies seeded(), applies one edit and then checks one of two things. On
 * success it reads the key back through stored(), which renders the whole record with
 * agent_config_to_toml and picks out that key's top-level line. On refusal it checks the message,
 * that the error chain has one link, and that the record is unchanged. required_only() is the
 * baseline for the absent-value sweep, and copy_field moves one field between records by its
 * AgentField row.
 */
#include "veltaro/agent_core/config_editor.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace veltaro::config_editor {
namespace {

using Value = std::optional<std::string>;

// A record with the six required keys and every other field at its default.
agent_config::AgentConfig required_only() {
    // Default-constructed first, so that comparing against this record shows exactly which
    // non-required field an edit changed.
    agent_config::AgentConfig c;
    c.server_url = "https://s.example";
    c.agent_token = "tok";
    c.agent_id = "a1";
    c.tenant_id = "t1";
    c.machine_id = "m1";
    c.machine_name = "host";
    return c;
}

// Copies the field of row `field` from `from` into `to`.
void copy_field(agent_config::AgentConfig& to, const agent_config::AgentConfig& from,
                agent_config::AgentField field) {
    // The cases are generated from agent_config_fields.inc, one assignment per row of the field
    // table, so the switch covers exactly the rows the table has. The sweep below casts a
    // kAgentFields index to AgentField, which pairs rows with cases by position.
    switch (field) {
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) \
    case agent_config::AgentField::key:                                 \
        to.key = from.key;                                              \
        break;
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
    }
}

// A record whose edited fields hold values that neither a refused edit nor
// an edit with an absent value would leave there, so a refusal that
// touched anything shows.
agent_config::AgentConfig seeded() {
    // Built on required_only() so the six required keys are still present when stored() serializes
    // the record.
    agent_config::AgentConfig c = required_only();
    c.exec_enabled = true;
    c.overlay_enabled = true;
    c.auto_grant_session = false;
    c.overlay_quic = false;
    c.ssh_port = 2222;
    c.netstack_socks_port = 9050;
    c.relay_server_port = 7000;
    c.overlay_direct_port = 41641;
    c.overlay_iface_metric = 5;
    c.scale_threads = 4;
    c.rate_factor_av1 = 100;
    // "always" differs from the "never" that an absent power_policy value produces, so an edit
    // that writes "never" shows.
    c.power_policy = "always";
    // Software differs from the "auto" that a blank or absent encoder_preference yields.
    c.encoder_preference = agent_config::EncoderPreferenceChoice::Software;
    c.ice_follow_renomination = true;
    // Each of these three words differs from the unset state that a blank value leaves, so
    // clearing is visible in stored().
    c.overlay_pathmon = "off";
    c.overlay_demote = "on";
    c.overlay_rpf = "warn";
    c.ssh_account_mode = "console_user";
    c.ssh_max_privilege = "daemon";
    c.overlay_exit_node = "exit-1";
    c.ssh_authorized_keys = {"ssh-ed25519 AAAA"};
    c.advertise_routes = {"192.168.0.0/16"};
    c.overlay_advertised_routes = {"fd00::/8"};
    // Both tables have enabled set to false so that a blank-value reset, which restores enabled to
    // true, is observable.
    c.forward_acl.enabled = false;
    c.virtual_desktop_apps.enabled = false;
    return c;
}

// How `key` stands in the written file: its top-level line ("ssh_port =
// 22"), an array spread over several lines joined with blanks, or
// "<unset>" when the key is not written.
std::string stored(const agent_config::AgentConfig& c, std::string_view key) {
    // The whole record is serialized on each call. A serialization failure comes back as its text
    // inside angle brackets, so it shows up as a mismatched expected value instead of aborting the
    // test.
    const auto text = agent_config::agent_config_to_toml(c);
    if (!text.ok())
        return "<" + text.error().text() + ">";
    std::istringstream lines(*text);
    // The " = " suffix keeps a key from matching a longer key that starts with it, e.g.
    // overlay_exit_node against a line for overlay_exit_node_enabled.
    const std::string head = std::string(key) + " = ";
    for (std::string line; std::getline(lines, line);) {
        // Only top-level entries are searched, so a key of the same name inside a table section is
        // never picked up.
        if (line.starts_with("["))
            break;  // the sections after the top-level entries
        if (!line.starts_with(head))
            continue;
        // A multi-line array opens with a line ending in "[". Each following line is appended
        // after one blank with its indent stripped, up to and including the closing "]". Two keys
        // "a" and "b" therefore read as ssh_authorized_keys = [ "a", "b", ], trailing comma
        // included.
        if (line.ends_with("[")) {
            for (std::string more; std::getline(lines, more);) {
                line += " " + more.substr(more.find_first_not_of(' '));
                if (more == "]")
                    break;
            }
        }
        return line;
    }
    // The serializer leaves out a key whose field is unset, and that is how the cases assert that
    // a blank value cleared an optional field.
    return "<unset>";
}

// One edit and its expected result, consumed by run_edits.
struct EditCase {
    std::string key;
    // nullopt means the edit passes no value at all, which is not the same as an empty string. For
    // power_policy an absent value writes "never", while "" is refused.
    Value value;
    // On success how the key is then written (see stored()), else "error: "
    // and the message.
    std::string outcome;
};

// Each case starts from a fresh seeded record, so the cases are independent and their order in the
// list does not matter.
void run_edits(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        // The trace names the key and the quoted value, or "(absent)", so a failure inside the
        // loop identifies its case.
        SCOPED_TRACE(c.key + " <- " + (c.value ? "\"" + *c.value + "\"" : "(absent)"));
        const agent_config::AgentConfig before = seeded();
        agent_config::AgentConfig config = before;
        // The string_view points into the case's own string, which outlives the call.
        const auto r = set_config_key(config, c.key,
                                      c.value ? std::optional<std::string_view>(*c.value)
                                              : std::optional<std::string_view>());
        if (r.ok()) {
            // A success is judged only by how this one key is written afterwards, not by the rest
            // of the record.
            EXPECT_EQ(stored(config, c.key), c.outcome);
        } else {
            EXPECT_EQ("error: " + r.error().text(), c.outcome);
            // A refusal must be a single error, not one wrapped in extra context, so the message
            // matches the outcome text exactly.
            EXPECT_EQ(r.error().chain().size(), 1u);
            // AgentConfig equality against the untouched copy shows that a refused edit leaves no
            // partial change behind.
            EXPECT_EQ(config, before) << "a refused edit changed the record";
        }
    }
}

// The 20 keys the editor refuses, as the configuration's documentation
// lists them.
const std::set<std::string> kNotEditable = {
    "server_url",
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
    "orgs",
};

// Walks every field row by index and applies an absent value to a copy of required_only(). A
// refused key must give the standard message and leave the record equal. An accepted key must
// leave a record equal to the defaults, with power_policy as the single exception. It is then
// checked a second time from the seeded record, where only that one field may change.
TEST(ConfigEditor, EveryKeyWithAnAbsentValueTakesItsDefaultOrIsRefused) {
    std::set<std::string> refused;
    for (std::size_t row = 0; row < agent_config::kAgentFields.size(); ++row) {
        const std::string key(agent_config::kAgentFields[row].key);
        SCOPED_TRACE(key);
        // Rebuilt for each row, so an edit in one row cannot carry over into the next row's
        // comparison.
        const agent_config::AgentConfig defaults = required_only();
        agent_config::AgentConfig edited = defaults;
        const auto r = set_config_key(edited, key, std::nullopt);
        if (!r.ok()) {
            refused.insert(key);
            EXPECT_EQ(r.error().text(), "unknown or non-editable config key " + key);
            EXPECT_EQ(edited, defaults);
            continue;
        }
        agent_config::AgentConfig expected = defaults;
        // An absent power_policy value writes "never", which differs from the default-constructed
        // record, so the expectation is adjusted for that row alone.
        if (key == "power_policy")
            expected.power_policy = "never";
        EXPECT_EQ(edited, expected);

        // From the seeded record, an absent value puts back the same value
        // and changes nothing else.
        agent_config::AgentConfig reset = seeded();
        // ASSERT, because a key accepted on the default record must also be accepted on the seeded
        // one before the comparison means anything.
        ASSERT_TRUE(set_config_key(reset, key, std::nullopt).ok());
        agent_config::AgentConfig expected_reset = seeded();
        // Only this row's field is moved from expected into the seeded copy, so a change to any
        // second field fails the equality below.
        copy_field(expected_reset, expected, static_cast<agent_config::AgentField>(row));
        EXPECT_EQ(reset, expected_reset);
    }
    // Set equality checks both directions: no listed key was accepted, and no unlisted key was
    // refused.
    EXPECT_EQ(refused, kNotEditable);
}

// Keys are compared byte for byte, so different case, surrounding spaces, a hyphen for an
// underscore and the empty key are all refused. The message echoes the key verbatim, spaces
// included. The last case shows that the same value is accepted under the exact name.
TEST(ConfigEditor, KeysMatchExactly) {
    run_edits({
        {"SSH_PORT", "22", "error: unknown or non-editable config key SSH_PORT"},
        {" ssh_port", "22", "error: unknown or non-editable config key  ssh_port"},
        {"ssh_port ", "22", "error: unknown or non-editable config key ssh_port "},
        {"ssh-port", "22", "error: unknown or non-editable config key ssh-port"},
        {"agent_token", "new", "error: unknown or non-editable config key agent_token"},
        {"orgs", "[]", "error: unknown or non-editable config key orgs"},
        {"", "x", "error: unknown or non-editable config key "},
        {"ssh_port", "22", "ssh_port = 22"},
    });
}

// parse_bool_text trims surrounding whitespace, including non-ASCII spaces such as U+00A0 and
// U+3000, lowers ASCII letters, then matches four words for each side. The error echoes the
// trimmed, lowered text, so "  MAYBE " is reported as maybe, while inner spaces and non-ASCII
// letters are kept.
TEST(ConfigEditor, SwitchWords) {
    struct Case {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"1", "true"},
        {"on", "true"},
        {"yes", "true"},
        {"true", "true"},
        {"0", "false"},
        {"no", "false"},
        {"off", "false"},
        {"false", "false"},
        {" YeS\t", "true"},
        {"\u00a0OFF\u3000", "false"},
        {"maybe", "error: expected true/false (got maybe)"},
        {"  MAYBE ", "error: expected true/false (got maybe)"},
        {"y", "error: expected true/false (got y)"},
        {"2", "error: expected true/false (got 2)"},
        {"", "error: expected true/false (got )"},
        {"tr ue", "error: expected true/false (got tr ue)"},
        {"\u00c9t\u00c9", "error: expected true/false (got \u00c9t\u00c9)"},  // only A-Z lowered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_bool_text(c.text);
        // Folds success and failure into one string so every case is checked by a single
        // comparison.
        EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : "error: " + r.error().text(), c.outcome);
    }
}

// For plain switches a blank value sets a per-key fixed value, false for exec_enabled and
// overlay_enabled, true for auto_grant_session and enable_remote_browse, and whitespace-only text
// counts as blank. overlay_quic is an optional switch, where a blank or absent value clears it so
// it is not written at all.
TEST(ConfigEditor, SwitchesAndOptionalSwitches) {
    run_edits({
        {"exec_enabled", "", "exec_enabled = false"},
        {"exec_enabled", "on", "exec_enabled = true"},
        {"auto_grant_session", std::nullopt, "auto_grant_session = true"},
        {"auto_grant_session", "  ", "auto_grant_session = true"},
        {"auto_grant_session", "No", "auto_grant_session = false"},
        {"enable_remote_browse", "", "enable_remote_browse = true"},
        {"advertise_local_subnets", "", "advertise_local_subnets = true"},
        {"advertise_local_subnets", " false ", "advertise_local_subnets = false"},
        {"overlay_enabled", "YES", "overlay_enabled = true"},
        {"overlay_enabled", "", "overlay_enabled = false"},
        {"overlay_enabled", "maybe", "error: expected true/false (got maybe)"},
        {"overlay_exit_node_enabled", "1", "overlay_exit_node_enabled = true"},
        {"overlay_quic", "YES", "overlay_quic = true"},
        {"overlay_quic", "0", "overlay_quic = false"},
        {"overlay_quic", "  ", "<unset>"},
        {"overlay_quic", std::nullopt, "<unset>"},
        {"overlay_quic", "maybe", "error: expected true/false (got maybe)"},
        {"shared_encoder", "on", "shared_encoder = true"},
        {"ws_replaced_exit", "off", "ws_replaced_exit = false"},
    });
}

// Each key is probed one below its lowest value, at both ends, one above its highest, at the
// uint32 maximum and at 2^32. The maximum still gets the range message because it parses. 2^32
// gets the number message because it does not fit. A blank value clears the field.
TEST(ConfigEditor, CommonRangesAtEveryBoundary) {
    const struct {
        const char* key;
        std::uint32_t lowest;
        std::uint32_t highest;
    } ranges[] = {
        {"lanczos_min_pct", 0, 100},
        {"scale_cq_boost", 0, 12},
        {"idle_refine_max_edge", 0, 8192},
        {"relay_max_hi_kbps", 0, 100000},
        {"idle_refine_min_frame_kb", 0, 256},
        {"idle_refine_major_area_permille", 0, 1000},
        {"idle_refine_settle_ms", 100, 5000},
        {"idle_refine_settle_constrained_ms", 100, 10000},
        {"constrained_cq_relief", 0, 12},
        {"constrained_queue_ms", 0, 2000},
        {"constrained_hrd_pct", 25, 200},
        {"direct_queue_ms", 0, 2000},
        {"direct_hrd_pct", 25, 200},
        {"slow_link_min_bitrate", 50000, 1500000},
        {"slow_link_profile_bps", 0, 100000000},
        {"send_stall_ms", 0, 10000},
        {"smoother_rate_pct", 30, 100},
        {"balanced_rate_pct", 30, 100},
        {"scale_threads", 1, 8},
    };
    std::vector<EditCase> cases;
    for (const auto& r : ranges) {
        const std::string key = r.key;
        const std::string range_message =
            fmt::format("error: {} must be between {} and {}", key, r.lowest, r.highest);
        const auto line = [&](std::uint32_t n) { return fmt::format("{} = {}", key, n); };
        // Skipped when lowest is 0, because lowest - 1 would wrap to 4294967295, which the
        // uint32-maximum case already covers.
        if (r.lowest > 0)
            cases.push_back({key, std::to_string(r.lowest - 1), range_message});
        cases.push_back({key, std::to_string(r.lowest), line(r.lowest)});
        cases.push_back({key, std::to_string(r.highest), line(r.highest)});
        // The largest highest here is 100000000, so highest + 1 cannot wrap in uint32.
        cases.push_back({key, std::to_string(r.highest + 1), range_message});
        cases.push_back({key, "4294967295", range_message});
        cases.push_back(
            {key, "4294967296", "error: " + key + " must be a number (got 4294967296)"});
        cases.push_back({key, "", "<unset>"});
    }
    run_edits(cases);
}

// The rate factors share the 50 to 400 range and a " (percent)" suffix on the message. "5o" ends
// in a letter, not a digit, so it gets the number message.
TEST(ConfigEditor, RateFactorsInPercent) {
    std::vector<EditCase> cases;
    for (const std::string key :
         {"rate_factor_h264", "rate_factor_hevc", "rate_factor_vp9", "rate_factor_av1"}) {
        const std::string range_message = "error: " + key + " must be between 50 and 400 (percent)";
        cases.push_back({key, "49", range_message});
        cases.push_back({key, "50", key + " = 50"});
        cases.push_back({key, "400", key + " = 400"});
        cases.push_back({key, "401", range_message});
        cases.push_back({key, "  ", "<unset>"});
        cases.push_back({key, "5o", "error: " + key + " must be a number (got 5o)"});
    }
    run_edits(cases);
}

// The accepted number syntax: at most one leading '+', surrounding ASCII or non-ASCII whitespace
// trimmed, and any count of leading zeros. Signs other than a single '+', -0, inner spaces,
// decimals, hex, exponents and full-width digits are all refused with the number message.
TEST(ConfigEditor, NumberRule) {
    run_edits({
        {"ssh_port", "+22", "ssh_port = 22"},
        {"ssh_port", " 022 ", "ssh_port = 22"},
        {"ssh_port", "\u00a0000000000000000000000022\u2003", "ssh_port = 22"},
        {"ssh_port", "", "<unset>"},
        {"ssh_port", "-1", "error: ssh_port must be a number (got -1)"},
        {"ssh_port", "+", "error: ssh_port must be a number (got +)"},
        {"ssh_port", "++22", "error: ssh_port must be a number (got ++22)"},
        {"ssh_port", "2 2", "error: ssh_port must be a number (got 2 2)"},
        {"ssh_port", "22.0", "error: ssh_port must be a number (got 22.0)"},
        {"ssh_port", "0x16", "error: ssh_port must be a number (got 0x16)"},
        {"ssh_port", "1e2", "error: ssh_port must be a number (got 1e2)"},
        {"ssh_port", "\uff12\uff12", "error: ssh_port must be a number (got \uff12\uff12)"},
        {"ssh_port", "-0", "error: ssh_port must be a number (got -0)"},
    });
}

// Each of these keys has its own bounds and wording. For ssh_port, 0 fails the range check, but
// 65536 fails as a number, so the value is read as port-sized before any range check.
// relay_server_port reads a full 32-bit value and reports the parsed form, so "+070000" shows as
// 70000. overlay_direct_port accepts 0 as well as 1 to 64759.
TEST(ConfigEditor, NumbersWithTheirOwnMessagesAtEveryBoundary) {
    run_edits({
        {"ssh_port", "0", "error: ssh_port must be between 1 and 65535"},
        {"ssh_port", "1", "ssh_port = 1"},
        {"ssh_port", "65535", "ssh_port = 65535"},
        {"ssh_port", "65536", "error: ssh_port must be a number (got 65536)"},

        {"netstack_socks_port", "1023",
         "error: netstack_socks_port must be >= 1024 (it binds a loopback listener)"},
        {"netstack_socks_port", "0",
         "error: netstack_socks_port must be >= 1024 (it binds a loopback listener)"},
        {"netstack_socks_port", "1024", "netstack_socks_port = 1024"},
        {"netstack_socks_port", "65535", "netstack_socks_port = 65535"},
        {"netstack_socks_port", "65536",
         "error: netstack_socks_port must be a port number (got 65536)"},
        {"netstack_socks_port", "socks",
         "error: netstack_socks_port must be a port number (got socks)"},

        {"relay_server_port", "0", "error: relay_server_port must be 1-65535 (got 0)"},
        {"relay_server_port", "1", "relay_server_port = 1"},
        {"relay_server_port", "65535", "relay_server_port = 65535"},
        {"relay_server_port", "65536", "error: relay_server_port must be 1-65535 (got 65536)"},
        {"relay_server_port", "+070000", "error: relay_server_port must be 1-65535 (got 70000)"},
        {"relay_server_port", "4294967295",
         "error: relay_server_port must be 1-65535 (got 4294967295)"},
        {"relay_server_port", "4294967296",
         "error: relay_server_port must be a number (got 4294967296)"},

        {"overlay_direct_port", "0", "overlay_direct_port = 0"},
        {"overlay_direct_port", "64759", "overlay_direct_port = 64759"},
        {"overlay_direct_port", "64760",
         "error: overlay_direct_port must be 0 (ephemeral) or 1-64759 (the public-dial band "
         "must fit under 65535)"},
        {"overlay_direct_port", "65535",
         "error: overlay_direct_port must be 0 (ephemeral) or 1-64759 (the public-dial band "
         "must fit under 65535)"},
        {"overlay_direct_port", "x", "error: overlay_direct_port must be a number (got x)"},

        {"overlay_iface_metric", "0", "overlay_iface_metric = 0"},
        {"overlay_iface_metric", "9999", "overlay_iface_metric = 9999"},
        {"overlay_iface_metric", "10000",
         "error: overlay_iface_metric must be 0..=9999 (got 10000)"},
        {"overlay_iface_metric", "-5", "error: overlay_iface_metric must be a number (got -5)"},

        {"update_check_interval_h", "0",
         "error: update_check_interval_h must be between 1 and 8760"},
        {"update_check_interval_h", "1", "update_check_interval_h = 1"},
        {"update_check_interval_h", "8760", "update_check_interval_h = 8760"},
        {"update_check_interval_h", "8761",
         "error: update_check_interval_h must be between 1 and 8760"},
        {"update_check_interval_h", "1h",
         "error: update_check_interval_h must be a number (got 1h)"},

        {"overlay_route_tick_secs", "1",
         "error: overlay_route_tick_secs must be between 2 and 300"},
        {"overlay_route_tick_secs", "2", "overlay_route_tick_secs = 2"},
        {"overlay_route_tick_secs", "300", "overlay_route_tick_secs = 300"},
        {"overlay_route_tick_secs", "301",
         "error: overlay_route_tick_secs must be between 2 and 300"},
        {"overlay_route_tick_secs", "2s",
         "error: overlay_route_tick_secs must be a number (got 2s)"},

        {"overlay_netmon_debounce_ms", "99",
         "error: overlay_netmon_debounce_ms must be between 100 and 5000"},
        {"overlay_netmon_debounce_ms", "100", "overlay_netmon_debounce_ms = 100"},
        {"overlay_netmon_debounce_ms", "5000", "overlay_netmon_debounce_ms = 5000"},
        {"overlay_netmon_debounce_ms", "5001",
         "error: overlay_netmon_debounce_ms must be between 100 and 5000"},
        {"overlay_netmon_debounce_ms", "", "<unset>"},

        {"rc_max_sessions", "0", "error: rc_max_sessions must be between 1 and 8"},
        {"rc_max_sessions", "1", "rc_max_sessions = 1"},
        {"rc_max_sessions", "8", "rc_max_sessions = 8"},
        {"rc_max_sessions", "9", "error: rc_max_sessions must be between 1 and 8"},
        {"rc_max_sessions", "eight", "error: rc_max_sessions must be a number (got eight)"},
    });
}

// Word values are trimmed and ASCII-lowered. power_policy keeps accepted spellings as lowered
// ("on_ac", "ac") rather than rewriting them, and refuses blank. The overlay mode words clear on
// blank or absent and refuse without echoing the input. encoder_preference maps aliases onto auto,
// software or hardware. ice_follow_renomination clears on auto or blank and maps never and always
// onto false and true.
TEST(ConfigEditor, WordKeys) {
    run_edits({
        {"power_policy", std::nullopt, "power_policy = \"never\""},
        {"power_policy", "  On_AC ", "power_policy = \"on_ac\""},
        {"power_policy", "on-ac", "power_policy = \"on-ac\""},
        {"power_policy", "AC", "power_policy = \"ac\""},
        {"power_policy", "Always", "power_policy = \"always\""},
        {"power_policy", "NEVER", "power_policy = \"never\""},
        {"power_policy", "", "error: power_policy must be one of never | on-ac | always (got )"},
        {"power_policy", " Battery ",
         "error: power_policy must be one of never | on-ac | always (got battery)"},

        {"overlay_pathmon", "Shadow", "overlay_pathmon = \"shadow\""},
        {"overlay_pathmon", "ON", "overlay_pathmon = \"on\""},
        {"overlay_pathmon", "off", "overlay_pathmon = \"off\""},
        {"overlay_pathmon", "", "<unset>"},
        {"overlay_pathmon", "auto", "error: overlay_pathmon must be on | shadow | off"},
        {"overlay_demote", "sHaDoW", "overlay_demote = \"shadow\""},
        {"overlay_demote", std::nullopt, "<unset>"},
        {"overlay_demote", "warn", "error: overlay_demote must be on | shadow | off"},
        {"overlay_rpf", "Enforce", "overlay_rpf = \"enforce\""},
        {"overlay_rpf", "warn", "overlay_rpf = \"warn\""},
        {"overlay_rpf", "OFF", "overlay_rpf = \"off\""},
        {"overlay_rpf", " ", "<unset>"},
        {"overlay_rpf", "on", "error: overlay_rpf must be warn | enforce | off"},

        {"encoder_preference", "", "encoder_preference = \"auto\""},
        {"encoder_preference", std::nullopt, "encoder_preference = \"auto\""},
        {"encoder_preference", "AUTO", "encoder_preference = \"auto\""},
        {"encoder_preference", "OpenH264", "encoder_preference = \"software\""},
        {"encoder_preference", "sw", "encoder_preference = \"software\""},
        {"encoder_preference", "Software", "encoder_preference = \"software\""},
        {"encoder_preference", "MF", "encoder_preference = \"hardware\""},
        {"encoder_preference", "hw", "encoder_preference = \"hardware\""},
        {"encoder_preference", "hardware", "encoder_preference = \"hardware\""},
        {"encoder_preference", " NVENC",
         "error: encoder_preference must be auto|hardware|software (got nvenc)"},

        {"ice_follow_renomination", "AUTO", "<unset>"},
        {"ice_follow_renomination", "", "<unset>"},
        {"ice_follow_renomination", "never", "ice_follow_renomination = false"},
        {"ice_follow_renomination", "Always", "ice_follow_renomination = true"},
        {"ice_follow_renomination", "true",
         "error: ice_follow_renomination must be auto|always|never (got true)"},
    });
}

// ssh_account_mode is trimmed but not lowered, so the words must be exact. The named: form needs a
// non-blank account, which is kept verbatim with its inner spaces. ssh_max_privilege has no named:
// form and clears on blank. overlay_exit_node is trimmed, with case and inner spaces kept.
TEST(ConfigEditor, AccountAndExitNodeKeys) {
    run_edits({
        {"ssh_account_mode", " daemon ", "ssh_account_mode = \"daemon\""},
        {"ssh_account_mode", "console_user", "ssh_account_mode = \"console_user\""},
        {"ssh_account_mode", "named:  Alice Smith", "ssh_account_mode = \"named:  Alice Smith\""},
        {"ssh_account_mode", "", "<unset>"},
        {"ssh_account_mode", "named:",
         "error: ssh_account_mode must be daemon | console_user | named:<account> (got named:)"},
        {"ssh_account_mode", "named: \t",
         "error: ssh_account_mode must be daemon | console_user | named:<account> (got named:)"},
        {"ssh_account_mode", "named:\u00a0\u00a0x", "ssh_account_mode = \"named:\u00a0\u00a0x\""},
        {"ssh_account_mode", "Daemon",
         "error: ssh_account_mode must be daemon | console_user | named:<account> (got Daemon)"},
        {"ssh_account_mode", "Named:bob",
         "error: ssh_account_mode must be daemon | console_user | named:<account> (got "
         "Named:bob)"},

        {"ssh_max_privilege", "console_user", "ssh_max_privilege = \"console_user\""},
        {"ssh_max_privilege", "  ", "<unset>"},
        {"ssh_max_privilege", "root",
         "error: ssh_max_privilege must be daemon | console_user (got root); empty means no "
         "device-side limit"},
        {"ssh_max_privilege", "named:bob",
         "error: ssh_max_privilege must be daemon | console_user (got named:bob); empty means "
         "no device-side limit"},

        {"overlay_exit_node", "  Node-7 B ", "overlay_exit_node = \"Node-7 B\""},
        {"overlay_exit_node", "", "<unset>"},
        {"overlay_exit_node", std::nullopt, "<unset>"},
    });
}

// The value is split on commas, each item is trimmed and empty items are dropped, and the result
// replaces the whole list. An absent or blank value writes an empty list ("[]") rather than
// leaving the key unset. Route lists go through the CIDR rules, so one bad entry refuses the whole
// edit.
TEST(ConfigEditor, ListsReplaceTheWholeList) {
    run_edits({
        {"ssh_authorized_keys", "a, ,b,", "ssh_authorized_keys = [ \"a\", \"b\", ]"},
        {"ssh_authorized_keys", " ssh-rsa AAA x ", "ssh_authorized_keys = [\"ssh-rsa AAA x\"]"},
        {"ssh_authorized_keys", std::nullopt, "ssh_authorized_keys = []"},
        {"ssh_authorized_keys", ",,", "ssh_authorized_keys = []"},

        {"advertise_routes", "10.0.0.0/8, ,fd00::/8,",
         "advertise_routes = [ \"10.0.0.0/8\", \"fd00::/8\", ]"},
        {"advertise_routes", "10.0.0.1/8", "advertise_routes = [\"10.0.0.1/8\"]"},
        {"advertise_routes", " 10.0.0.0 / 8 ", "advertise_routes = [\"10.0.0.0 / 8\"]"},
        {"advertise_routes", "", "advertise_routes = []"},
        {"advertise_routes", std::nullopt, "advertise_routes = []"},
        {"advertise_routes", "10.0.0.0/8, 10.0.0.0",
         "error: 10.0.0.0 is not CIDR notation (addr/prefix)"},
        {"overlay_advertised_routes", "192.168.1.0/24, 10.0.0.0/33",
         "error: 10.0.0.0/33: prefix /33 exceeds /32"},
        {"overlay_advertised_routes", "::/0", "overlay_advertised_routes = [\"::/0\"]"},
    });
}

// A blank JSON-table value resets the table to its default. Any other value is parsed as one JSON
// document that replaces the table whole, and surrounding whitespace and a trailing newline are
// accepted. A parse failure leaves the record untouched and reports "<key>: invalid JSON: "
// followed by the parser's detail.
TEST(ConfigEditor, JsonTables) {
    const agent_config::AgentConfig base = seeded();
    {
        SCOPED_TRACE("forward_acl reset");
        agent_config::AgentConfig c = base;
        ASSERT_TRUE(set_config_key(c, "forward_acl", "").ok());
        EXPECT_EQ(c.forward_acl, forward_acl::AgentForwardAcl{});
        EXPECT_TRUE(c.forward_acl.enabled);
    }
    {
        SCOPED_TRACE("forward_acl replaced whole");
        agent_config::AgentConfig c = base;
        // Two placeholder entries, so the one-entry result below proves the list is replaced, not
        // appended to.
        c.forward_acl.allowlist.resize(2);
        const auto r = set_config_key(
            c, "forward_acl",
            "  {\"enabled\":false,\"allowlist\":[{\"host_pattern\":{\"kind\":\"cidr\","
            "\"value\":\"10.0.0.0/8\"},\"port_range\":{\"low\":22,\"high\":22},"
            "\"proto\":\"tcp\"}]}\n");
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_FALSE(c.forward_acl.enabled);
        ASSERT_EQ(c.forward_acl.allowlist.size(), 1u);
        EXPECT_EQ(c.forward_acl.allowlist[0].host_pattern.value, "10.0.0.0/8");
        EXPECT_EQ(c.forward_acl.allowlist[0].proto, forward_acl::ProtocolKind::Tcp);
    }
    {
        SCOPED_TRACE("virtual_desktop_apps reset");
        agent_config::AgentConfig c = base;
        ASSERT_TRUE(set_config_key(c, "virtual_desktop_apps", "   ").ok());
        // The expected value comes from default_virtual_desktop_apps(), not from
        // value-initialization.
        EXPECT_EQ(c.virtual_desktop_apps, virtual_desktop_apps::default_virtual_desktop_apps());
    }
    {
        SCOPED_TRACE("virtual_desktop_apps replaced whole");
        agent_config::AgentConfig c = base;
        const auto r = set_config_key(c, "virtual_desktop_apps",
                                      R"({"enabled":true,"allowlist":{"sh":{"command":["sh"]}}})");
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(c.virtual_desktop_apps.allowlist.size(), 1u);
        EXPECT_TRUE(c.virtual_desktop_apps.allowlist.contains("sh"));
    }
    const struct {
        const char* key;
        const char* value;
        const char* message;
    } refusals[] = {
        {"forward_acl", "{", "forward_acl: invalid JSON: "},
        {"forward_acl", "{} x", "forward_acl: invalid JSON: trailing characters"},
        {"forward_acl", "{}}", "forward_acl: invalid JSON: trailing characters"},
        {"forward_acl", "{\"enabled\":1}", "forward_acl: invalid JSON: invalid type"},
        {"virtual_desktop_apps", "[true", "virtual_desktop_apps: invalid JSON: "},
        {"virtual_desktop_apps", "{\"allowlist\":{\"sh\":{}}}",
         "virtual_desktop_apps: invalid JSON: missing field `command`"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.key) + " <- " + r.value);
        agent_config::AgentConfig c = base;
        const auto edit = set_config_key(c, r.key, r.value);
        ASSERT_FALSE(edit.ok());
        // Only the prefix is pinned, because the parser's detail after it (empty for truncated
        // input) is not fixed by these cases.
        EXPECT_TRUE(edit.error().text().starts_with(r.message)) << edit.error().text();
        EXPECT_EQ(c, base);
    }
}

// parse_cidr_list keeps each entry as written after trimming, with no normalization, so host bits,
// "/+8", "/032" and whitespace inside are all kept. The prefix is read as a number first (256 and
// -1 are "bad prefix length") and only then compared with the family width (33 exceeds 32).
// Parsing stops at the first bad entry, so "nonsense" is never reached.
TEST(ConfigEditor, CidrLists) {
    struct Case {
        Value value;
        std::string outcome;  // the entries joined by "|", or "error: " and the message
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {" , ,", ""},
        {"192.168.1.0/24, 10.0.0.0/8", "192.168.1.0/24|10.0.0.0/8"},
        {"10.0.0.0/8,,2001:db8::/32,", "10.0.0.0/8|2001:db8::/32"},
        {"10.0.0.1/8", "10.0.0.1/8"},
        {"\u00a010.0.0.0 /\t8 ", "10.0.0.0 /\t8"},
        {"0.0.0.0/0,::/0,::ffff:10.0.0.0/104", "0.0.0.0/0|::/0|::ffff:10.0.0.0/104"},
        {"10.0.0.0/+8", "10.0.0.0/+8"},
        {"10.0.0.0/032", "10.0.0.0/032"},
        {"10.0.0.0", "error: 10.0.0.0 is not CIDR notation (addr/prefix)"},
        {"10.0.0.0/33", "error: 10.0.0.0/33: prefix /33 exceeds /32"},
        {"fd00::/129", "error: fd00::/129: prefix /129 exceeds /128"},
        {"fd00::/128", "fd00::/128"},
        {"10.0.0/8", "error: 10.0.0/8: bad IP address"},
        {"010.0.0.0/8", "error: 010.0.0.0/8: bad IP address"},
        {"256.0.0.0/8", "error: 256.0.0.0/8: bad IP address"},
        {"[fd00::]/8", "error: [fd00::]/8: bad IP address"},
        {"fe80::1%eth0/64", "error: fe80::1%eth0/64: bad IP address"},
        {"host.example/24", "error: host.example/24: bad IP address"},
        {"/8", "error: /8: bad IP address"},
        {"10.0.0.0/x", "error: 10.0.0.0/x: bad prefix length"},
        {"10.0.0.0/", "error: 10.0.0.0/: bad prefix length"},
        {"10.0.0.0/8/9", "error: 10.0.0.0/8/9: bad prefix length"},
        {"10.0.0.0/256", "error: 10.0.0.0/256: bad prefix length"},
        {"10.0.0.0/-1", "error: 10.0.0.0/-1: bad prefix length"},
        {"10.0.0.0/8, 10.0.0.0/40, nonsense", "error: 10.0.0.0/40: prefix /40 exceeds /32"},
        {std::string("10.0.0.0\0junk/8", 15),
         "error: " + std::string("10.0.0.0\0junk/8", 15) + ": bad IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        const std::optional<std::string_view> value =
            c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        const auto list = parse_cidr_list(value);
        std::string outcome;
        if (list.ok()) {
            for (const std::string& entry : *list)
                outcome += (outcome.empty() ? "" : "|") + entry;
        } else {
            outcome = "error: " + list.error().text();
        }
        EXPECT_EQ(outcome, c.outcome);
        // validate_cidr_list must accept and refuse exactly the same inputs as parse_cidr_list,
        // with the same message.
        const auto checked = validate_cidr_list(value);
        EXPECT_EQ(checked.ok(), list.ok());
        if (!checked.ok()) {
            EXPECT_EQ("error: " + checked.error().text(), c.outcome);
        }
    }
}

}  // namespace
}  // namespace veltaro::config_editor
