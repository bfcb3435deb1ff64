#pragma once
// The forward access list: the daemon's allowlist of forwarding
// destinations, kept under the configuration key `forward_acl`. Read from a
// TOML value or a JSON value (the same rules and messages), written as TOML
// sections. Nothing here matches destinations against the rules.
//
// Records read as tables / objects (exact key names, unknown keys skipped,
// "duplicate field `{}`" for a repeated one in JSON, "missing field `{}`"
// for the first required field missing in declaration order) or as arrays
// of their field values in declaration order ("invalid length {}, expected
// struct DestinationRule with 3 elements"; extra elements are ignored in
// TOML and refused as "trailing characters" in JSON text).

#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/toml_emit.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::forward_acl {

// The transport protocol of a rule; written as "tcp", "udp", "any".
enum class ProtocolKind { Tcp, Udp, Any };

// The member's name, e.g. "udp".
std::string_view to_text(ProtocolKind proto);

// The hosts a rule covers: an exact host name, a wildcard pattern or a CIDR
// block, each kept as the text given (never parsed or checked).
struct HostPattern {
    enum class Kind { Exact, Wildcard, Cidr };
    Kind kind = Kind::Exact;
    std::string value{};

    // Reads the two-key record {kind, value} in either key order, or the
    // positional [kind, value] (in TOML the kind may be the index 0, 1, 2).
    // Fails with "missing field `kind`" / "missing field `value`",
    // "duplicate field `kind`" / "duplicate field `value`" (checked to the
    // end of the object), "unknown variant `Exact`, expected one of
    // `exact`, `wildcard`, `cidr`", "invalid type: {}, expected a string"
    // for a value that is not text, "invalid value: integer `3`, expected
    // variant index 0 <= i < 3", "invalid length {}, expected adjacently
    // tagged enum HostPattern", or "invalid type: {}, expected adjacently
    // tagged enum HostPattern" for a scalar.
    static Result<HostPattern> deserialize(const record_reader::View& value);
    // Writes `kind` then `value` into `table`.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const HostPattern&, const HostPattern&) = default;
};

// "exact", "wildcard" or "cidr".
std::string_view to_text(HostPattern::Kind kind);

// A range of ports; `low` above `high` is kept as it is.
struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;

    // Both fields required; a port outside 0..65535 fails with "invalid
    // value: integer `70000`, expected u16", a float with "invalid type:
    // floating point `443.0`, expected u16".
    static Result<PortRange> deserialize(const record_reader::View& value);
    // Writes `low` then `high` into `table`.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// One allowlist rule.
struct DestinationRule {
    HostPattern host_pattern{};
    PortRange port_range{};
    ProtocolKind proto = ProtocolKind::Any;

    // `host_pattern` and `port_range` required, `proto` defaults to any.
    static Result<DestinationRule> deserialize(const record_reader::View& value);
    // Writes `proto` into `table` and the two parts as the sub-sections
    // `host_pattern` and `port_range`.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const DestinationRule&, const DestinationRule&) = default;
};

// The whole table. Its default (and the value of a present table without
// keys) is enabled with an empty allowlist.
struct AgentForwardAcl {
    bool enabled = true;
    std::vector<DestinationRule> allowlist{};

    // Reads the table; "invalid type: {}, expected a sequence" for an
    // allowlist that is no array, and the first failing rule ends the read.
    static Result<AgentForwardAcl> deserialize(const record_reader::View& value);
    // Writes into `table` (the `forward_acl` section): `enabled`, then
    // "allowlist = []" when the list is empty, else one "[[...allowlist]]"
    // section per rule in list order.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const AgentForwardAcl&, const AgentForwardAcl&) = default;
};

// Reads a whole JSON text holding exactly one AgentForwardAcl value (only
// space, tab, LF and CR around it). Every error ends in " at line {} column
// {}"; JSON syntax errors are the JSON reader's ("trailing characters").
Result<AgentForwardAcl> parse_forward_acl_json(std::string_view text);

// Record-layer hooks.
Result<void> read_value(const record_reader::View& v, ProtocolKind& out);
Result<void> read_value(const record_reader::View& v, HostPattern& out);
Result<void> read_value(const record_reader::View& v, PortRange& out);
Result<void> read_value(const record_reader::View& v, DestinationRule& out);
Result<void> read_value(const record_reader::View& v, AgentForwardAcl& out);

}  // namespace veltaro::forward_acl
