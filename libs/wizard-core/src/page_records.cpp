/*
 * Maps each Role to its wire string and member name, and reads a Role from a record by wire value.
 * For each daemon role it chooses the MSI flavour and its flags, and it builds the ordered JSON
 * objects for detection, token validation and the final report. TunnelClient is the one role
 * without an MSI flavour: both flavour functions fail for it, and is_daemon_role is false only for
 * it.
 */
#include "veltaro/wizard_core/page_records.hpp"

#include <array>

namespace veltaro {

namespace {

// Both tables are indexed by the role's underlying value, so their entries must follow the enum's
// order; read_value hands kRoleWireValues to read_enum, so these four strings are the only wire
// values it matches.
constexpr std::array<std::string_view, 4> kRoleWireValues = {"daemon-system", "daemon-user",
                                                             "daemon-machine", "tunnel-client"};
constexpr std::array<std::string_view, 4> kRoleMemberNames = {"DaemonSystem", "DaemonUser",
                                                              "DaemonMachine", "TunnelClient"};

std::size_t index_of(Role role) {
    // The arrays hold four entries, so the role's underlying value must be below 4.
    return static_cast<std::size_t>(role);
}

}  // namespace

std::string_view role_wire_value(Role role) {
    return kRoleWireValues[index_of(role)];
}

std::string_view role_member_name(Role role) {
    return kRoleMemberNames[index_of(role)];
}

bool is_daemon_role(Role role) {
    // Every role other than TunnelClient counts as a daemon role here.
    return role != Role::TunnelClient;
}

Result<void> read_value(const record_reader::View& v, Role& out) {
    return record_reader::read_enum(v, kRoleWireValues, out);
}

Result<std::string> msi_flavour(Role role) {
    // TunnelClient breaks out of the switch to reach the error below, as does any value matching
    // no case.
    switch (role) {
        case Role::DaemonSystem:
            return std::string("permachine-system-context");
        case Role::DaemonUser:
            return std::string("peruser");
        case Role::DaemonMachine:
            return std::string("permachine");
        case Role::TunnelClient:
            break;
    }
    // The error names the role by its member name, e.g. "role TunnelClient has no MSI flavour —
    // not a daemon role".
    return make_error("role {} has no MSI flavour — not a daemon role", role_member_name(role));
}

Result<MsiFlavourFlags> msi_flavour_flags(Role role) {
    switch (role) {
        case Role::DaemonSystem:
            // The flags per role: DaemonSystem {true, true}, DaemonMachine {true, false},
            // DaemonUser {false, false}.
            return MsiFlavourFlags{true, true};
        case Role::DaemonUser:
            return MsiFlavourFlags{false, false};
        case Role::DaemonMachine:
            return MsiFlavourFlags{true, false};
        case Role::TunnelClient:
            break;
    }
    return Error(
        "tunnel-client role has no MSI flavour; dispatch bug — should route to the tunnel "
        "orchestrator");
}

json_write::OrderedJson detect_result_json(const DetectResult& result) {
    const AgentDetection& a = result.agent;
    const TunnelDetection& t = result.tunnel;
    // The detection is split into an "agent" object and a "tunnel" object, each keeping its keys
    // in the order written here.
    return json_write::object({
        {"agent", json_write::object({
                      {"supported", a.supported},
                      {"kind", a.kind},
                      {"peruserVersion", json_write::nullable(a.peruser_version)},
                      {"permachineVersion", json_write::nullable(a.permachine_version)},
                      {"ambiguous", a.ambiguous},
                  })},
        {"tunnel", json_write::object({
                       {"installed", t.installed},
                       {"machineName", json_write::nullable(t.machine_name)},
                       {"configPath", json_write::nullable(t.config_path)},
                   })},
    });
}

json_write::OrderedJson token_validation_json(const TokenValidation& v) {
    return json_write::object({
        {"issuer", json_write::nullable(v.issuer)},
        {"audience", json_write::nullable(v.audience)},
        {"subject", json_write::nullable(v.subject)},
        {"jti", json_write::nullable(v.jti)},
        {"expiresAtUnix", json_write::nullable(v.expires_at_unix)},
        {"appearsExpired", v.appears_expired},
        {"tokenType", json_write::nullable(v.token_type)},
        {"audienceMatches", json_write::nullable(v.audience_matches)},
    });
}

// The role is written as its wire value, e.g. Role::DaemonUser as "daemon-user", the same string
// read_value accepts.
json_write::OrderedJson done_report_json(const DoneReport& r) {
    return json_write::object({
        {"principalKind", r.principal_kind},
        {"principalId", r.principal_id},
        {"tenantId", r.tenant_id},
        {"tag", r.tag},
        {"role", role_wire_value(r.role)},
        {"flavour", json_write::nullable(r.flavour)},
        {"binaryPath", json_write::nullable(r.binary_path)},
        {"configPath", json_write::nullable(r.config_path)},
        {"pathUpdated", json_write::nullable(r.path_updated)},
        {"shortcutCreated", json_write::nullable(r.shortcut_created)},
        {"cliIncluded", json_write::nullable(r.cli_included)},
        {"desktopInstalled", json_write::nullable(r.desktop_installed)},
    });
}

}  // namespace veltaro
