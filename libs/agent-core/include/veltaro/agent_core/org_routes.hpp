#pragma once
// Organisation entries and tunnel routes: the records of the agent
// configuration's two lists, `orgs` (OrgEntry) and `tunnel_routes`
// (RouteDescriptor), with their enumerations, read from one TOML (or JSON)
// value and written into a TOML section.
//
// Reading follows the record layer: a table with keys in any order (exact
// names, unknown keys skipped, the first required field missing in
// declaration order reported as "missing field `{}`") or an array of the
// field values in declaration order ("invalid length {}, expected struct
// OrgEntry with 14 elements" when it ends before a required field; extra
// elements are ignored in TOML). Numbers are checked only against their
// width; texts are taken as they are.
//
// `agent_token` and `overlay_wg_secret_key` are secrets: nothing here logs
// or prints them, and no reading error quotes them.

#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/toml_emit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::org_routes {

// How the overlay runs for one organisation; written as "off", "netstack",
// "tun".
enum class OrgOverlayMode { Off, Netstack, Tun };

// The kind of flow of a tunnel route; written as "forward", "socks5".
enum class FlowKind { Forward, Socks5 };

// The member's name, e.g. "netstack" or "socks5".
std::string_view to_text(OrgOverlayMode mode);
std::string_view to_text(FlowKind kind);

// One organisation's enrolment and overlay settings.
struct OrgEntry {
    std::string label{};
    std::string server_url{};
    std::optional<std::string> ws_url{};
    std::string agent_token{};  // secret
    std::string agent_id{};
    std::string tenant_id{};
    bool enabled = true;
    OrgOverlayMode overlay_mode = OrgOverlayMode::Off;
    std::optional<std::string> overlay_wg_secret_key{};  // secret
    std::uint32_t overlay_wg_key_epoch = 0;
    std::vector<std::string> overlay_advertised_routes{};
    bool overlay_exit_node_enabled = false;
    std::vector<std::string> advertise_routes{};
    std::optional<std::uint16_t> netstack_socks_port{};

    // Reads an entry from a table or its positional array. Required:
    // `label`, `server_url`, `agent_token`, `agent_id`, `tenant_id`. Fails
    // with the record layer's messages, e.g. "invalid type: string \"x\",
    // expected struct OrgEntry" or "unknown variant `TUN`, expected one of
    // `off`, `netstack`, `tun`".
    static Result<OrgEntry> deserialize(const record_reader::View& value);
    // Writes the fields in declaration order into `table`; absent optional
    // fields are left out, everything else is written even at its default.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const OrgEntry&, const OrgEntry&) = default;
};

// One tunnel route.
struct RouteDescriptor {
    std::string id{};
    FlowKind kind = FlowKind::Forward;
    std::string node{};
    std::uint16_t local = 0;
    std::optional<std::string> remote{};
    std::string transport{};
    bool enabled = true;
    std::optional<std::string> org{};

    // Reads a route from a table or its positional array. Required: `kind`,
    // `node`, `local`; "unknown variant `Forward`, expected `forward` or
    // `socks5`" for a kind in other case.
    static Result<RouteDescriptor> deserialize(const record_reader::View& value);
    // Writes the fields in declaration order into `table`; `remote` and
    // `org` only when present.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const RouteDescriptor&, const RouteDescriptor&) = default;
};

// Record-layer hooks, so lists of these records read element by element.
Result<void> read_value(const record_reader::View& v, OrgOverlayMode& out);
Result<void> read_value(const record_reader::View& v, FlowKind& out);
Result<void> read_value(const record_reader::View& v, OrgEntry& out);
Result<void> read_value(const record_reader::View& v, RouteDescriptor& out);

// Writes every element as one "[[key]]" section of `parent`, in list order.
// The caller leaves an empty list out altogether.
void serialize_list(toml_emit::Table& parent, std::string key, const std::vector<OrgEntry>& list);
void serialize_list(toml_emit::Table& parent, std::string key,
                    const std::vector<RouteDescriptor>& list);

}  // namespace veltaro::org_routes
