#pragma once
// The configuration key editor: changes one field of an AgentConfig from a
// text value typed by a person, with the field's own validation.
//
// A value is optional: absent and present-but-empty differ only where a key
// says so. Every value is first trimmed of Unicode White_Space; "empty"
// always means empty after trimming. Keys that compare words lower-case the
// trimmed text (ASCII letters only).
//
// Every refusal is one message, returned as an error with no further cause,
// and leaves the record exactly as it was: a value is parsed completely
// before anything is stored, and a list or table is only ever replaced
// whole by a fully accepted new one.
//
// Which keys can be edited, and how, is the key editor's column of the key
// table (agent_config_fields.inc): switches with a default, optional
// switches, numbers in a range, rate factors in percent, numbers with
// messages of their own, words, account and exit-node texts, lists, and the
// two tables given as JSON. The 20 rows marked NotEditable are refused.

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::config_editor {

// Sets the field named `key` (matched byte for byte: no trimming, no other
// letter case, no aliases) from `value`. Fails with "unknown or
// non-editable config key {}" (the key as given) for a key that is not one
// of the 132 editable ones, or with the key's own message, e.g.
// "ssh_port must be between 1 and 65535", "expected true/false (got
// maybe)", "10.0.0.0/33: prefix /33 exceeds /32".
Result<void> set_config_key(agent_config::AgentConfig& config, std::string_view key,
                            std::optional<std::string_view> value);

// The list of comma-separated CIDR blocks in `value`, in input order, each
// the trimmed piece exactly as typed (never rewritten); empty pieces are
// skipped and an absent value is the empty list. The first bad piece fails
// the whole list with "{} is not CIDR notation (addr/prefix)", "{}: bad IP
// address", "{}: bad prefix length" or "{}: prefix /{} exceeds /{}", the
// first {} the trimmed piece.
Result<std::vector<std::string>> parse_cidr_list(std::optional<std::string_view> value);

// parse_cidr_list() without the list.
Result<void> validate_cidr_list(std::optional<std::string_view> value);

// "1", "on", "yes", "true" give true; "0", "no", "off", "false" false
// (after trimming and lower-casing); anything else fails with "expected
// true/false (got {})", the trimmed, lower-cased text.
Result<bool> parse_bool_text(std::string_view text);

// `fallback` for an absent or empty value, else parse_bool_text().
Result<bool> parse_bool_or_default(std::optional<std::string_view> value, bool fallback);

// Unset for an absent or empty value, else parse_bool_text().
Result<std::optional<bool>> parse_optional_bool(std::optional<std::string_view> value);

// Unset for an absent or empty value; else an optional "+" and decimal
// digits (leading zeros allowed) up to 4294967295, within `lowest` to
// `highest`. Fails with "{key} must be a number (got {text})" or "{key}
// must be between {lowest} and {highest}".
Result<std::optional<std::uint32_t>> parse_u32_in_range(std::string_view key,
                                                        std::optional<std::string_view> value,
                                                        std::uint32_t lowest,
                                                        std::uint32_t highest);

// parse_u32_in_range() from 50 to 400, whose range message is "{key} must
// be between 50 and 400 (percent)".
Result<std::optional<std::uint32_t>> parse_rate_percent(std::string_view key,
                                                        std::optional<std::string_view> value);

}  // namespace veltaro::config_editor
