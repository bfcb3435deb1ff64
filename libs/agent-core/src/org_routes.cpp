/*
 * Reads and writes organisation entries and tunnel route descriptors for the agent configuration.
 * Two name tables map the overlay-mode and flow-kind enums to text by index, for both reading and
 * writing. Each read_value fills a local record through read_struct, with required or defaulted
 * keys, and assigns `out` only on success. Each serialize writes every field in a fixed order,
 * defaults included. serialize_list writes a whole vector as an array of tables.
 */
#include "veltaro/agent_core/org_routes.hpp"

#include <utility>

namespace veltaro::org_routes {

namespace {

// Index order must follow OrgOverlayMode's enumerators, because to_text casts the enum value
// straight to an index.
constexpr std::string_view kOverlayModeNames[] = {"off", "netstack", "tun"};
// Index order must follow FlowKind's enumerators for the same reason.
constexpr std::string_view kFlowKindNames[] = {"forward", "socks5"};

}  // namespace

std::string_view to_text(OrgOverlayMode mode) {
    return kOverlayModeNames[static_cast<std::size_t>(mode)];
}

std::string_view to_text(FlowKind kind) {
    return kFlowKindNames[static_cast<std::size_t>(kind)];
}

Result<void> read_value(const record_reader::View& v, OrgOverlayMode& out) {
    return record_reader::read_enum(v, kOverlayModeNames, out);
}

Result<void> read_value(const record_reader::View& v, FlowKind& out) {
    return record_reader::read_enum(v, kFlowKindNames, out);
}

// Five keys are required: label, server_url, agent_token, agent_id and tenant_id. The other nine
// keep OrgEntry's defaults when absent. A missing or badly typed key fails the whole entry, and
// `out` is left untouched.
Result<void> read_value(const record_reader::View& v, OrgEntry& out) {
    OrgEntry e;
    VELTARO_TRY_VOID(record_reader::read_struct(
        v, "OrgEntry",
        {
            record_reader::required("label", e.label),
            record_reader::required("server_url", e.server_url),
            record_reader::defaulted("ws_url", e.ws_url),
            record_reader::required("agent_token", e.agent_token),
            record_reader::required("agent_id", e.agent_id),
            record_reader::required("tenant_id", e.tenant_id),
            record_reader::defaulted("enabled", e.enabled),
            record_reader::defaulted("overlay_mode", e.overlay_mode),
            record_reader::defaulted("overlay_wg_secret_key", e.overlay_wg_secret_key),
            record_reader::defaulted("overlay_wg_key_epoch", e.overlay_wg_key_epoch),
            record_reader::defaulted("overlay_advertised_routes", e.overlay_advertised_routes),
            record_reader::defaulted("overlay_exit_node_enabled", e.overlay_exit_node_enabled),
            record_reader::defaulted("advertise_routes", e.advertise_routes),
            record_reader::defaulted("netstack_socks_port", e.netstack_socks_port),
        }));
    out = std::move(e);
    return {};
}

// Only kind, node and local are required; a route without `local` fails with "missing field
// `local`", and one such route fails the enclosing file.
Result<void> read_value(const record_reader::View& v, RouteDescriptor& out) {
    RouteDescriptor r;
    VELTARO_TRY_VOID(
        record_reader::read_struct(v, "RouteDescriptor",
                                   {
                                       record_reader::defaulted("id", r.id),
                                       record_reader::required("kind", r.kind),
                                       record_reader::required("node", r.node),
                                       record_reader::required("local", r.local),
                                       record_reader::defaulted("remote", r.remote),
                                       record_reader::defaulted("transport", r.transport),
                                       record_reader::defaulted("enabled", r.enabled),
                                       record_reader::defaulted("org", r.org),
                                   }));
    out = std::move(r);
    return {};
}

Result<OrgEntry> OrgEntry::deserialize(const record_reader::View& value) {
    return record_reader::read<OrgEntry>(value);
}

Result<RouteDescriptor> RouteDescriptor::deserialize(const record_reader::View& value) {
    return record_reader::read<RouteDescriptor>(value);
}

// Writes all fourteen keys that read_value knows, even an empty ws_url and defaulted values, so
// every written entry reads back to an equal OrgEntry. overlay_mode is written by name.
void OrgEntry::serialize(toml_emit::Table& table) const {
    table.add("label", label);
    table.add("server_url", server_url);
    table.add("ws_url", ws_url);
    table.add("agent_token", agent_token);
    table.add("agent_id", agent_id);
    table.add("tenant_id", tenant_id);
    table.add("enabled", enabled);
    table.add("overlay_mode", to_text(overlay_mode));
    table.add("overlay_wg_secret_key", overlay_wg_secret_key);
    table.add("overlay_wg_key_epoch", overlay_wg_key_epoch);
    table.add("overlay_advertised_routes", overlay_advertised_routes);
    table.add("overlay_exit_node_enabled", overlay_exit_node_enabled);
    table.add("advertise_routes", advertise_routes);
    table.add("netstack_socks_port", netstack_socks_port);
}

// Writes all eight keys that read_value knows, with kind by name.
void RouteDescriptor::serialize(toml_emit::Table& table) const {
    table.add("id", id);
    table.add("kind", to_text(kind));
    table.add("node", node);
    table.add("local", local);
    table.add("remote", remote);
    table.add("transport", transport);
    table.add("enabled", enabled);
    table.add("org", org);
}

// One appended table per entry, in vector order; unlike AgentForwardAcl::serialize, an empty
// vector gets no inline-array special case here.
void serialize_list(toml_emit::Table& parent, std::string key, const std::vector<OrgEntry>& list) {
    auto& sections = parent.add_table_array(std::move(key));
    for (const OrgEntry& entry : list)
        entry.serialize(sections.append());
}

// Same layout as the OrgEntry overload, one table per route in order.
void serialize_list(toml_emit::Table& parent, std::string key,
                    const std::vector<RouteDescriptor>& list) {
    auto& sections = parent.add_table_array(std::move(key));
    for (const RouteDescriptor& route : list)
        route.serialize(sections.append());
}

}  // namespace veltaro::org_routes
