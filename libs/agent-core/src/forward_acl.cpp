/*
 * Reads and writes the forward ACL records. Two name tables turn protocol and host-pattern kinds
 * into text by enum index. The read_value overloads decode a record_reader::View into each type,
 * build into a local, and assign to `out` only once every step has succeeded. The deserialize
 * wrappers and parse_forward_acl_json hand off to record_reader. The serialize methods write TOML
 * tables; a host pattern is read from either a map or a [kind, value] sequence but is always
 * written as a table.
 */
#include "veltaro/agent_core/forward_acl.hpp"

#include <optional>
#include <utility>

namespace veltaro::forward_acl {

namespace {

// Order must follow ProtocolKind's enumerators, because to_text uses the enum's integer value as
// the index here; for example, value 1 gives "udp".
constexpr std::string_view kProtocolNames[] = {"tcp", "udp", "any"};
// Order must follow HostPattern::Kind, because both pattern readers cast the index from
// variant_identifier straight to Kind and to_text indexes back the same way.
constexpr std::string_view kPatternKindNames[] = {"exact", "wildcard", "cidr"};
// Expected-type text for every type and length error raised while reading a pattern.
constexpr std::string_view kPatternExpected = "adjacently tagged enum HostPattern";

// The pattern as a map: `kind` and `value` in either order. Keys are
// checked to the end of the map, so a third `kind` or `value` is refused
// even after both were read.
Result<void> read_pattern_map(const record_reader::View& v, HostPattern& out) {
    // Both point into the members of `v`. They record whether each key was seen and so find
    // duplicates.
    const record_reader::Member* kind = nullptr;
    const record_reader::Member* value = nullptr;
    // Set once both keys have been read; from then on, any further `kind` or `value` member is a
    // duplicate.
    bool complete = false;
    for (const record_reader::Member& m : v.members()) {
        const bool is_kind = m.key == "kind";
        // Keys other than `kind` and `value` are passed over, not refused.
        if (!is_kind && m.key != "value")
            continue;
        // Duplicate when this same key was already seen, or when the pair is already complete.
        if (complete || (is_kind ? kind : value) != nullptr)
            return record_reader::duplicate_field(m, m.key);
        if (is_kind) {
            kind = &m;
            // `false` means a map takes only the kind's name; the sequence form passes true for
            // TOML input.
            VELTARO_TRY(std::size_t index,
                        record_reader::variant_identifier(m.value, kPatternKindNames, false));
            out.kind = static_cast<HostPattern::Kind>(index);
        } else {
            value = &m;  // read once the kind is known
        }
        // True on exactly one member, the one that completes the pair, whichever of the two keys
        // came first.
        if (kind && value) {
            VELTARO_TRY_VOID(record_reader::read_value(value->value, out.value));
            complete = true;
        }
    }
    // Absent `kind` is reported before absent `value`, so an empty map yields the `kind` error.
    if (!kind)
        return record_reader::missing_field(v, "kind");
    if (!value)
        return record_reader::missing_field(v, "value");
    return {};
}

// The pattern as [kind, value]; TOML also takes the kind's index.
Result<void> read_pattern_sequence(const record_reader::View& v, HostPattern& out) {
    const auto elements = v.elements();
    // An empty sequence fails with length 0; a one-element sequence fails with length 1 below,
    // after its kind has been checked.
    if (elements.empty())
        return record_reader::invalid_length(v, 0, kPatternExpected);
    VELTARO_TRY(std::size_t index,
                record_reader::variant_identifier(elements[0], kPatternKindNames,
                                                  v.source() == record_reader::Source::Toml));
    out.kind = static_cast<HostPattern::Kind>(index);
    // The kind is read before this check, so a bad kind name is the error even when the value
    // element is also missing.
    if (elements.size() < 2)
        return record_reader::invalid_length(v, 1, kPatternExpected);
    VELTARO_TRY_VOID(record_reader::read_value(elements[1], out.value));
    // Exactly two elements are accepted; a third is refused.
    return record_reader::refuse_extra_elements(v, 2);
}

}  // namespace

std::string_view to_text(ProtocolKind proto) {
    return kProtocolNames[static_cast<std::size_t>(proto)];
}

std::string_view to_text(HostPattern::Kind kind) {
    return kPatternKindNames[static_cast<std::size_t>(kind)];
}

Result<void> read_value(const record_reader::View& v, ProtocolKind& out) {
    return record_reader::read_enum(v, kProtocolNames, out);
}

// Maps and sequences are the only accepted shapes; a string, number or boolean gives a type error.
// `out` keeps its old value on any failure.
Result<void> read_value(const record_reader::View& v, HostPattern& out) {
    HostPattern p;
    switch (v.kind()) {
        case record_reader::Kind::Map:
            VELTARO_TRY_VOID(read_pattern_map(v, p));
            break;
        case record_reader::Kind::Sequence:
            VELTARO_TRY_VOID(read_pattern_sequence(v, p));
            break;
        default:
            return record_reader::invalid_type(v, kPatternExpected);
    }
    out = std::move(p);
    return {};
}

Result<void> read_value(const record_reader::View& v, PortRange& out) {
    PortRange r;
    // Both bounds are required; read_struct uses the struct name in its errors.
    VELTARO_TRY_VOID(record_reader::read_struct(v, "PortRange",
                                                {
                                                    record_reader::required("low", r.low),
                                                    record_reader::required("high", r.high),
                                                }));
    out = r;
    return {};
}

Result<void> read_value(const record_reader::View& v, DestinationRule& out) {
    DestinationRule rule;
    VELTARO_TRY_VOID(
        record_reader::read_struct(v, "DestinationRule",
                                   {
                                       record_reader::required("host_pattern", rule.host_pattern),
                                       record_reader::required("port_range", rule.port_range),
                                       record_reader::defaulted("proto", rule.proto),
                                   }));
    out = std::move(rule);
    return {};
}

Result<void> read_value(const record_reader::View& v, AgentForwardAcl& out) {
    AgentForwardAcl acl;
    VELTARO_TRY_VOID(
        record_reader::read_struct(v, "AgentForwardAcl",
                                   {
                                       record_reader::defaulted("enabled", acl.enabled),
                                       record_reader::defaulted("allowlist", acl.allowlist),
                                   }));
    out = std::move(acl);
    return {};
}

Result<HostPattern> HostPattern::deserialize(const record_reader::View& value) {
    return record_reader::read<HostPattern>(value);
}

Result<PortRange> PortRange::deserialize(const record_reader::View& value) {
    return record_reader::read<PortRange>(value);
}

Result<DestinationRule> DestinationRule::deserialize(const record_reader::View& value) {
    return record_reader::read<DestinationRule>(value);
}

Result<AgentForwardAcl> AgentForwardAcl::deserialize(const record_reader::View& value) {
    return record_reader::read<AgentForwardAcl>(value);
}

// JSON text goes through the same read_value overloads as TOML, via record_reader.
Result<AgentForwardAcl> parse_forward_acl_json(std::string_view text) {
    return record_reader::read_json_text<AgentForwardAcl>(text);
}

// Always the map form, with the kind written by name, which read_pattern_map reads back.
void HostPattern::serialize(toml_emit::Table& table) const {
    table.add("kind", to_text(kind));
    table.add("value", value);
}

void PortRange::serialize(toml_emit::Table& table) const {
    table.add("low", low);
    table.add("high", high);
}

void DestinationRule::serialize(toml_emit::Table& table) const {
    // The rule's own entry stands in its section above the two sub-sections.
    table.add("proto", to_text(proto));
    host_pattern.serialize(table.add_table("host_pattern"));
    port_range.serialize(table.add_table("port_range"));
}

void AgentForwardAcl::serialize(toml_emit::Table& table) const {
    table.add("enabled", enabled);
    // An empty allowlist is written as an inline empty array, so the key still appears as
    // `allowlist = []`.
    if (allowlist.empty()) {
        table.add_array("allowlist", {});
        return;
    }
    // Otherwise each rule becomes one appended table in the table array, in vector order.
    auto& rules = table.add_table_array("allowlist");
    for (const DestinationRule& rule : allowlist)
        rule.serialize(rules.append());
}

}  // namespace veltaro::forward_acl
