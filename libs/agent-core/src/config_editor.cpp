/*
 * Applies one textual edit to an AgentConfig. set_config_key finds the key's row and refuses
 * unknown and NotEditable keys. edit_row then dispatches through the per-row entries to
 * edit_field, which receives the row's edit group and the field's value in a default-constructed
 * AgentConfig as its fallback. parse_field picks the group's parser at compile time; a blank or
 * absent value mostly means the default or unset, and a value is stored only after it parses
 * completely, so a refused edit leaves the config as it was. The per-key rule tables are checked
 * at compile time to cover their edit groups exactly.
 */
#include "veltaro/agent_core/config_editor.hpp"

#include "veltaro/base/utf8.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>

#include <array>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace veltaro::config_editor {

namespace {

using Value = std::optional<std::string_view>;

// -- value preparation ---------------------------------------------------------------

std::string_view trimmed(Value value) {
    // An absent value and a blank one both give the empty view, so callers only need to test
    // text.empty().
    return value ? utf8::trim(*value) : std::string_view{};
}

// Used for keyword values, so " ON " matches "on".
std::string trim_lowercase(std::string_view text) {
    return utf8::ascii_lower(utf8::trim(text));
}

// The number rule shared by every numeric key and the CIDR prefix: an
// optional single "+", then one or more decimal digits (leading zeros
// allowed), the value fitting U. Nothing else: no "-", no inner blanks.
template <typename U>
std::optional<U> parse_number(std::string_view text) {
    // With U at most 4 bytes, the 64-bit accumulator never exceeds max(U) before a step, so
    // number*10+9 stays below 2^36.
    static_assert(std::is_unsigned_v<U> && sizeof(U) <= 4);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // "" and a lone "+" are both refused.
    if (text.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so "256" for uint8_t fails on its last digit and a long digit
        // string stops early; leading zeros are harmless, and "+0080" gives 80.
        if (number > std::numeric_limits<U>::max())
            return std::nullopt;
    }
    return static_cast<U>(number);
}

// -- per-key rules ---------------------------------------------------------------------

struct RangeRule {
    agent_config::AgentField field;
    std::uint32_t lowest;
    std::uint32_t highest;
};

// Inclusive bounds for the Range group, applied through parse_u32_in_range; for scale_threads, "0"
// or "9" fails with "scale_threads must be between 1 and 8".
constexpr RangeRule kRanges[] = {
    {agent_config::AgentField::lanczos_min_pct, 0, 100},
    {agent_config::AgentField::scale_cq_boost, 0, 12},
    {agent_config::AgentField::idle_refine_max_edge, 0, 8192},
    {agent_config::AgentField::relay_max_hi_kbps, 0, 100000},
    {agent_config::AgentField::idle_refine_min_frame_kb, 0, 256},
    {agent_config::AgentField::idle_refine_major_area_permille, 0, 1000},
    {agent_config::AgentField::idle_refine_settle_ms, 100, 5000},
    {agent_config::AgentField::idle_refine_settle_constrained_ms, 100, 10000},
    {agent_config::AgentField::constrained_cq_relief, 0, 12},
    {agent_config::AgentField::constrained_queue_ms, 0, 2000},
    {agent_config::AgentField::constrained_hrd_pct, 25, 200},
    {agent_config::AgentField::direct_queue_ms, 0, 2000},
    {agent_config::AgentField::direct_hrd_pct, 25, 200},
    {agent_config::AgentField::slow_link_min_bitrate, 50000, 1500000},
    {agent_config::AgentField::slow_link_profile_bps, 0, 100000000},
    {agent_config::AgentField::send_stall_ms, 0, 10000},
    {agent_config::AgentField::smoother_rate_pct, 30, 100},
    {agent_config::AgentField::balanced_rate_pct, 30, 100},
    {agent_config::AgentField::scale_threads, 1, 8},
};

// What fills the braces of a number's out-of-range message.
enum class RangeFill { Nothing, Number, Highest };

// Inclusive bounds with the key's own messages; out_of_range is used as written or formatted
// according to `fill`.
struct OwnNumberRule {
    agent_config::AgentField field;
    std::uint32_t lowest;
    std::uint32_t highest;
    std::string_view not_a_number;  // "{}": the trimmed text
    std::string_view out_of_range;
    RangeFill fill;
};

// For example, overlay_direct_port "65000" parses but exceeds 64759, giving the message with 64759
// filled in. relay_server_port "0" gives "relay_server_port must be 1-65535 (got 0)".
constexpr OwnNumberRule kOwnNumbers[] = {
    {agent_config::AgentField::ssh_port, 1, 65535, "ssh_port must be a number (got {})",
     "ssh_port must be between 1 and 65535", RangeFill::Nothing},
    {agent_config::AgentField::netstack_socks_port, 1024, 65535,
     "netstack_socks_port must be a port number (got {})",
     "netstack_socks_port must be >= 1024 (it binds a loopback listener)", RangeFill::Nothing},
    {agent_config::AgentField::relay_server_port, 1, 65535,
     "relay_server_port must be a number (got {})", "relay_server_port must be 1-65535 (got {})",
     RangeFill::Number},
    {agent_config::AgentField::overlay_direct_port, 0, 64759,
     "overlay_direct_port must be a number (got {})",
     "overlay_direct_port must be 0 (ephemeral) or 1-{} (the public-dial band must fit under "
     "65535)",
     RangeFill::Highest},
    {agent_config::AgentField::overlay_iface_metric, 0, 9999,
     "overlay_iface_metric must be a number (got {})",
     "overlay_iface_metric must be 0..=9999 (got {})", RangeFill::Number},
    {agent_config::AgentField::update_check_interval_h, 1, 8760,
     "update_check_interval_h must be a number (got {})",
     "update_check_interval_h must be between 1 and 8760", RangeFill::Nothing},
    {agent_config::AgentField::overlay_route_tick_secs, 2, 300,
     "overlay_route_tick_secs must be a number (got {})",
     "overlay_route_tick_secs must be between 2 and 300", RangeFill::Nothing},
    {agent_config::AgentField::overlay_netmon_debounce_ms, 100, 5000,
     "overlay_netmon_debounce_ms must be a number (got {})",
     "overlay_netmon_debounce_ms must be between 100 and 5000", RangeFill::Nothing},
    {agent_config::AgentField::rc_max_sessions, 1, 8, "rc_max_sessions must be a number (got {})",
     "rc_max_sessions must be between 1 and 8", RangeFill::Nothing},
};

// Words stored lower-cased as an optional text; absent or empty unsets.
struct WordRule {
    agent_config::AgentField field;
    std::array<std::string_view, 3> words;
    std::string_view refusal;
};

// Input is trimmed and lower-cased before comparison, so "Shadow" is stored as "shadow".
constexpr WordRule kOptionalWords[] = {
    {agent_config::AgentField::overlay_pathmon,
     {"on", "shadow", "off"},
     "overlay_pathmon must be on | shadow | off"},
    {agent_config::AgentField::overlay_demote,
     {"on", "shadow", "off"},
     "overlay_demote must be on | shadow | off"},
    {agent_config::AgentField::overlay_rpf,
     {"warn", "enforce", "off"},
     "overlay_rpf must be warn | enforce | off"},
};

// The word keys with a rule of their own, besides kOptionalWords.
constexpr agent_config::AgentField kOtherWords[] = {
    agent_config::AgentField::power_policy,
    agent_config::AgentField::encoder_preference,
    agent_config::AgentField::ice_follow_renomination,
};

// Each entry needs its own case in parse_account.
constexpr agent_config::AgentField kAccounts[] = {
    agent_config::AgentField::ssh_account_mode,
    agent_config::AgentField::ssh_max_privilege,
    agent_config::AgentField::overlay_exit_node,
};

// ssh_authorized_keys splits on commas without checks; the other two are parsed as CIDR lists.
constexpr agent_config::AgentField kLists[] = {
    agent_config::AgentField::ssh_authorized_keys,
    agent_config::AgentField::overlay_advertised_routes,
    agent_config::AgentField::advertise_routes,
};

// Each entry needs a parse_table overload for its type.
constexpr agent_config::AgentField kJsonTables[] = {
    agent_config::AgentField::forward_acl,
    agent_config::AgentField::virtual_desktop_apps,
};

// -- the rules cover their groups exactly ---------------------------------------------

constexpr agent_config::AgentField field_of(agent_config::AgentField field) {
    // These overloads let covers treat plain field lists and rule tables alike.
    return field;
}
constexpr agent_config::AgentField field_of(const RangeRule& rule) {
    return rule.field;
}
constexpr agent_config::AgentField field_of(const OwnNumberRule& rule) {
    return rule.field;
}
constexpr agent_config::AgentField field_of(const WordRule& rule) {
    return rule.field;
}

// True when every row of `group` has exactly one rule among `rules...` and
// every rule names a row of `group`.
template <typename... Rules>
constexpr bool covers(agent_config::AgentFieldEdit group, const Rules&... rules) {
    // `seen` counts the rules per row, and a rule naming a row outside the group sets `foreign`.
    // Listing ssh_port in kRanges would therefore fail twice over: its row is not Range, and the
    // OwnNumber check would no longer find it in kOwnNumbers alone.
    std::array<int, agent_config::kAgentFields.size()> seen{};
    bool foreign = false;
    auto mark = [&](const auto& list) {
        for (const auto& rule : list) {
            const auto row = static_cast<std::size_t>(field_of(rule));
            ++seen[row];
            foreign = foreign || agent_config::kAgentFields[row].edit != group;
        }
    };
    (mark(rules), ...);
    for (std::size_t row = 0; row < agent_config::kAgentFields.size(); ++row) {
        if ((agent_config::kAgentFields[row].edit == group) != (seen[row] == 1))
            return false;
    }
    return !foreign;
}

// With these, the lookups in parse_field find exactly one rule for every editable key.
static_assert(covers(agent_config::AgentFieldEdit::Range, kRanges));
static_assert(covers(agent_config::AgentFieldEdit::OwnNumber, kOwnNumbers));
static_assert(covers(agent_config::AgentFieldEdit::Word, kOptionalWords, kOtherWords));
static_assert(covers(agent_config::AgentFieldEdit::Account, kAccounts));
static_assert(covers(agent_config::AgentFieldEdit::List, kLists));
static_assert(covers(agent_config::AgentFieldEdit::JsonTable, kJsonTables));

template <typename Rule>
const Rule* rule_for(std::span<const Rule> rules, agent_config::AgentField field) {
    for (const Rule& rule : rules) {
        if (rule.field == field)
            return &rule;
    }
    return nullptr;
}

Error missing_rule(agent_config::AgentField field) {
    // Ruled out by the coverage checks above.
    return make_error("no editing rule for config key {}", agent_config::field_info(field).key);
}

// -- the groups ------------------------------------------------------------------------

template <typename U>
Result<std::optional<U>> parse_own_number(const OwnNumberRule& rule, Value value) {
    // Blank means unset. Text that is not digits, or that does not fit U, gets the not-a-number
    // message quoting the trimmed text, not the range message.
    const std::string_view text = trimmed(value);
    if (text.empty())
        return std::optional<U>{};
    const auto number = parse_number<U>(text);
    if (!number)
        return Error(fmt::format(fmt::runtime(rule.not_a_number), text));
    if (*number >= rule.lowest && *number <= rule.highest)
        return std::optional<U>(*number);
    // Number fills in the parsed value, Highest the rule's upper bound; fmt::runtime is needed
    // because the messages are table data.
    switch (rule.fill) {
        case RangeFill::Number:
            return Error(fmt::format(fmt::runtime(rule.out_of_range), *number));
        case RangeFill::Highest:
            return Error(fmt::format(fmt::runtime(rule.out_of_range), rule.highest));
        case RangeFill::Nothing:
            break;
    }
    return Error(std::string(rule.out_of_range));
}

Result<std::string> parse_power_policy(Value value) {
    // Absent gives "never", but a present blank value lower-cases to "" and is refused with "(got
    // )".
    if (!value)
        return std::string("never");
    std::string word = trim_lowercase(*value);
    // The accepted word is stored as typed, after lower-casing, so "on_ac" and "ac" are not
    // rewritten to "on-ac".
    for (const std::string_view accepted : {"never", "on-ac", "on_ac", "ac", "always"}) {
        if (word == accepted)
            return word;
    }
    return make_error("power_policy must be one of never | on-ac | always (got {})", word);
}

Result<agent_config::EncoderPreferenceChoice> parse_encoder_preference(Value value) {
    // Absent and blank both mean Auto; the other words are aliases of the three choices.
    const std::string word = trim_lowercase(value.value_or(""));
    if (word.empty() || word == "auto")
        return agent_config::EncoderPreferenceChoice::Auto;
    if (word == "hw" || word == "mf" || word == "hardware")
        return agent_config::EncoderPreferenceChoice::Hardware;
    if (word == "sw" || word == "software" || word == "openh264")
        return agent_config::EncoderPreferenceChoice::Software;
    return make_error("encoder_preference must be auto|hardware|software (got {})", word);
}

Result<std::optional<bool>> parse_ice_follow_renomination(Value value) {
    // Blank and "auto" unset the value, "always" gives true, "never" false.
    const std::string word = trim_lowercase(value.value_or(""));
    if (word.empty() || word == "auto")
        return std::optional<bool>{};
    if (word == "always")
        return std::optional<bool>(true);
    if (word == "never")
        return std::optional<bool>(false);
    return make_error("ice_follow_renomination must be auto|always|never (got {})", word);
}

Result<std::optional<std::string>> parse_optional_word(const WordRule& rule, Value value) {
    std::string word = trim_lowercase(value.value_or(""));
    if (word.empty())
        return std::optional<std::string>{};
    for (const std::string_view accepted : rule.words) {
        if (word == accepted)
            return std::optional<std::string>(std::move(word));
    }
    // The refusal does not quote the value.
    return Error(std::string(rule.refusal));
}

Result<std::optional<std::string>> parse_account(agent_config::AgentField field, Value value) {
    // Account values are only trimmed at the ends and keep their case.
    const std::string_view text = trimmed(value);
    if (text.empty())
        return std::optional<std::string>{};
    switch (field) {
        case agent_config::AgentField::ssh_account_mode: {
            constexpr std::string_view kNamed = "named:";
            // "named:" must be followed by non-blank text: "named:  " is refused, while "named:
            // svc" is stored as "named: svc".
            const bool named =
                text.starts_with(kNamed) && !utf8::trim(text.substr(kNamed.size())).empty();
            if (text == "daemon" || text == "console_user" || named)
                return std::optional<std::string>(text);
            return make_error(
                "ssh_account_mode must be daemon | console_user | named:<account> (got {})", text);
        }
        case agent_config::AgentField::ssh_max_privilege:
            if (text == "daemon" || text == "console_user")
                return std::optional<std::string>(text);
            return make_error(
                "ssh_max_privilege must be daemon | console_user (got {}); empty means no "
                "device-side limit",
                text);
        // Any non-blank text is accepted.
        case agent_config::AgentField::overlay_exit_node:
            return std::optional<std::string>(text);
        // Reached only for a field outside kAccounts.
        default:
            return missing_rule(field);
    }
}

// The pieces of `text` between commas, each trimmed, empty ones dropped.
std::vector<std::string_view> comma_pieces(std::string_view text) {
    // For " a, ,b," this gives ["a", "b"]; text without commas gives one piece, or none when it is
    // blank.
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = utf8::trim(text.substr(0, comma));
        if (!piece.empty())
            pieces.push_back(piece);
        // Tested after the piece is kept, so the text after the last comma still counts.
        if (comma == std::string_view::npos)
            return pieces;
        text.remove_prefix(comma + 1);
    }
}

Result<std::vector<std::string>> parse_list(agent_config::AgentField field, Value value) {
    // Keys are kept without any check; absent or blank gives an empty list.
    if (field == agent_config::AgentField::ssh_authorized_keys) {
        std::vector<std::string> keys;
        for (const std::string_view piece : comma_pieces(value.value_or("")))
            keys.emplace_back(piece);
        return keys;
    }
    // The first bad block fails the whole edit.
    return parse_cidr_list(value);
}

Result<forward_acl::AgentForwardAcl> parse_table(const forward_acl::AgentForwardAcl&, Value value) {
    const std::string_view text = trimmed(value);
    // Blank gives the plain default: enabled, with an empty allowlist.
    if (text.empty())
        return forward_acl::AgentForwardAcl{};
    auto table = forward_acl::parse_forward_acl_json(text);
    // The parser's message, with its line and column, follows the key prefix.
    if (!table)
        return make_error("forward_acl: invalid JSON: {}", table.error().text());
    return std::move(table).value();
}

Result<virtual_desktop_apps::VirtualDesktopAppsConfig> parse_table(
    const virtual_desktop_apps::VirtualDesktopAppsConfig&, Value value) {
    const std::string_view text = trimmed(value);
    // Blank gives the default with the "bash" entry, not an empty allow-list; the unnamed first
    // parameter only selects this overload.
    if (text.empty())
        return virtual_desktop_apps::default_virtual_desktop_apps();
    auto table = virtual_desktop_apps::parse_virtual_desktop_apps_json(text);
    if (!table)
        return make_error("virtual_desktop_apps: invalid JSON: {}", table.error().text());
    return std::move(table).value();
}

// The new value of one field of type T in group `Group`, parsed completely
// from `value`; `fallback` is the field's default.
template <agent_config::AgentFieldEdit Group, typename T>
Result<T> parse_field(agent_config::AgentField field, const T& fallback, Value value) {
    // For a Switch, blank resets the field to its default; for an OptionalSwitch, blank unsets it.
    if constexpr (Group == agent_config::AgentFieldEdit::Switch) {
        return parse_bool_or_default(value, fallback);
    } else if constexpr (Group == agent_config::AgentFieldEdit::OptionalSwitch) {
        return parse_optional_bool(value);
    } else if constexpr (Group == agent_config::AgentFieldEdit::Range) {
        const RangeRule* rule = rule_for<RangeRule>(kRanges, field);
        if (rule == nullptr)
            return missing_rule(field);
        return parse_u32_in_range(agent_config::field_info(field).key, value, rule->lowest,
                                  rule->highest);
    } else if constexpr (Group == agent_config::AgentFieldEdit::RatePercent) {
        // Accepts 50 to 400.
        return parse_rate_percent(agent_config::field_info(field).key, value);
    } else if constexpr (Group == agent_config::AgentFieldEdit::OwnNumber) {
        const OwnNumberRule* rule = rule_for<OwnNumberRule>(kOwnNumbers, field);
        if (rule == nullptr)
            return missing_rule(field);
        // Own-number rows are optionals, and the width of their value_type bounds the digits
        // accepted.
        return parse_own_number<typename T::value_type>(*rule, value);
    } else if constexpr (Group == agent_config::AgentFieldEdit::Word) {
        // The branch is chosen by T and then confirmed by key; a Word row whose type and key do
        // not pair up falls through to missing_rule.
        if constexpr (std::is_same_v<T, std::string>) {
            if (field == agent_config::AgentField::power_policy)
                return parse_power_policy(value);
        } else if constexpr (std::is_same_v<T, agent_config::EncoderPreferenceChoice>) {
            if (field == agent_config::AgentField::encoder_preference)
                return parse_encoder_preference(value);
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (field == agent_config::AgentField::ice_follow_renomination)
                return parse_ice_follow_renomination(value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (const WordRule* rule = rule_for<WordRule>(kOptionalWords, field))
                return parse_optional_word(*rule, value);
        }
        return missing_rule(field);
    } else if constexpr (Group == agent_config::AgentFieldEdit::Account) {
        return parse_account(field, value);
    } else if constexpr (Group == agent_config::AgentFieldEdit::List) {
        return parse_list(field, value);
    } else if constexpr (Group == agent_config::AgentFieldEdit::JsonTable) {
        return parse_table(fallback, value);
    } else {
        // Any new edit group that is not handled above stops the build here; set_config_key
        // refuses NotEditable keys before they reach this branch.
        static_assert(Group == agent_config::AgentFieldEdit::NotEditable);
        return make_error("unknown or non-editable config key {}",
                          agent_config::field_info(field).key);
    }
}

template <agent_config::AgentFieldEdit Group, typename T>
Result<void> edit_field(agent_config::AgentField field, T& target, const T& fallback, Value value) {
    // Parsing comes first, so on error the target keeps its old value.
    VELTARO_TRY(T fresh, parse_field<Group>(field, fallback, value));
    target = std::move(fresh);
    return {};
}

Result<void> edit_row(agent_config::AgentConfig& config, agent_config::AgentField field,
                      Value value) {
    // One default-constructed config, created on the first call and kept for the rest of the
    // process, supplies each field's fallback.
    static const agent_config::AgentConfig* const defaults = new agent_config::AgentConfig();
    switch (field) {
// One case per row, binding the row's edit group, its member and that member's default.
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit)                         \
    case agent_config::AgentField::key:                                                         \
        return edit_field<agent_config::AgentFieldEdit::edit>(field, config.key, defaults->key, \
                                                              value);
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
    }
    // Reached only for a field value that has no case.
    return missing_rule(field);
}

// The common number rule with the messages "{key} must be a number (got
// {text})" and `range_message()`.
template <typename RangeMessage>
Result<std::optional<std::uint32_t>> parse_ranged(std::string_view key, Value value,
                                                  std::uint32_t lowest, std::uint32_t highest,
                                                  RangeMessage range_message) {
    // Blank means unset, and text that is not a number fits "{key} must be a number (got {text})";
    // the range message is built only when it is needed.
    const std::string_view text = trimmed(value);
    if (text.empty())
        return std::optional<std::uint32_t>{};
    const auto number = parse_number<std::uint32_t>(text);
    if (!number)
        return make_error("{} must be a number (got {})", key, text);
    if (*number < lowest || *number > highest)
        return Error(range_message());
    return std::optional<std::uint32_t>(*number);
}

// -- CIDR blocks -----------------------------------------------------------------------

// The prefix limit of `address` (32 for IPv4, 128 for IPv6), or nothing
// when it is no complete address in a standard text form.
std::optional<unsigned> address_limit(std::string_view address) {
    if (address.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The copy supplies the terminating NUL that inet_pton needs.
    const std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return 32;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return 128;
    return std::nullopt;
}

Result<void> check_cidr(std::string_view piece) {
    // Splits at the first slash, so a second slash makes the prefix text non-numeric and it is
    // refused as a bad prefix length.
    const std::size_t slash = piece.find('/');
    if (slash == std::string_view::npos)
        return make_error("{} is not CIDR notation (addr/prefix)", piece);
    const auto limit = address_limit(utf8::trim(piece.substr(0, slash)));
    if (!limit)
        return make_error("{}: bad IP address", piece);
    // Uses the same number rule at uint8_t width: "+24" is accepted, and "300" is a bad prefix
    // length rather than one that exceeds the limit.
    const auto prefix = parse_number<std::uint8_t>(utf8::trim(piece.substr(slash + 1)));
    if (!prefix)
        return make_error("{}: bad prefix length", piece);
    if (*prefix > *limit)
        return make_error("{}: prefix /{} exceeds /{}", piece, unsigned{*prefix}, *limit);
    return {};
}

}  // namespace

Result<void> set_config_key(agent_config::AgentConfig& config, std::string_view key, Value value) {
    const auto field = agent_config::AgentConfig::field_index(key);
    // Lookup is exact and case-sensitive.
    if (!field ||
        agent_config::field_info(*field).edit == agent_config::AgentFieldEdit::NotEditable)
        return make_error("unknown or non-editable config key {}", key);
    return edit_row(config, *field, value);
}

Result<std::vector<std::string>> parse_cidr_list(Value value) {
    std::vector<std::string> blocks;
    // Absent gives an empty list; a blank value also ends empty, since it has no pieces.
    if (!value)
        return blocks;
    for (const std::string_view piece : comma_pieces(*value)) {
        VELTARO_TRY_VOID(check_cidr(piece));
        blocks.emplace_back(piece);
    }
    return blocks;
}

Result<void> validate_cidr_list(Value value) {
    // Runs the same checks and drops the parsed list.
    VELTARO_TRY_VOID(parse_cidr_list(value));
    return {};
}

Result<bool> parse_bool_text(std::string_view text) {
    // Comparison happens after trimming and lower-casing; the error quotes that word, so blank
    // text fails with "(got )".
    const std::string word = trim_lowercase(text);
    if (word == "1" || word == "on" || word == "yes" || word == "true")
        return true;
    if (word == "0" || word == "no" || word == "off" || word == "false")
        return false;
    return make_error("expected true/false (got {})", word);
}

Result<bool> parse_bool_or_default(Value value, bool fallback) {
    const std::string_view text = trimmed(value);
    // Blank or absent gives `fallback`.
    if (text.empty())
        return fallback;
    return parse_bool_text(text);
}

Result<std::optional<bool>> parse_optional_bool(Value value) {
    const std::string_view text = trimmed(value);
    // Blank or absent gives unset.
    if (text.empty())
        return std::optional<bool>{};
    VELTARO_TRY(bool flag, parse_bool_text(text));
    return std::optional<bool>(flag);
}

Result<std::optional<std::uint32_t>> parse_u32_in_range(std::string_view key, Value value,
                                                        std::uint32_t lowest,
                                                        std::uint32_t highest) {
    // For example, "scale_threads must be between 1 and 8".
    return parse_ranged(key, value, lowest, highest, [&] {
        return fmt::format("{} must be between {} and {}", key, lowest, highest);
    });
}

Result<std::optional<std::uint32_t>> parse_rate_percent(std::string_view key, Value value) {
    // "150" is accepted; "40" or "401" gives "{key} must be between 50 and 400 (percent)".
    return parse_ranged(key, value, 50, 400, [&] {
        return fmt::format("{} must be between 50 and 400 (percent)", key);
    });
}

}  // namespace veltaro::config_editor
