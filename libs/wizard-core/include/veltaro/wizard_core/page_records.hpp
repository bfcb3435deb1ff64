#pragma once
// The values that cross between the page and the native side, in the JSON
// form in which they cross: the role the operator picks and the daemon
// package flavour it implies, and the three answers the page receives
// (`DetectResult`, `TokenValidation`, `DoneReport`).
//
// The answers are written as compact JSON objects with their keys in the
// order of the records below; an absent value is written as null, never
// left out.

#include "veltaro/base/error.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro {

// The machine's role, in declaration order (the order of the names in the
// reading message "unknown variant `{}`, expected one of ...").
enum class Role { DaemonSystem, DaemonUser, DaemonMachine, TunnelClient };

// The wire value: "daemon-system", "daemon-user", "daemon-machine",
// "tunnel-client".
std::string_view role_wire_value(Role role);
// The member name used in diagnostics: "DaemonSystem", ... "TunnelClient".
std::string_view role_member_name(Role role);
bool is_daemon_role(Role role);

// Reads a role from a string holding exactly one wire value, or from a
// one-key object {"<wire value>": null}. Fails with "unknown variant `{}`,
// expected one of `daemon-system`, `daemon-user`, `daemon-machine`,
// `tunnel-client`", "invalid value: map, expected map with a single key",
// "invalid type: {}, expected unit variant" (a non-null content) or
// "invalid type: {}, expected string or map".
Result<void> read_value(const record_reader::View& v, Role& out);

// The daemon package flavour text of a daemon role: "permachine-system-
// context", "peruser" or "permachine". Fails for TunnelClient with "role
// TunnelClient has no MSI flavour — not a daemon role".
Result<std::string> msi_flavour(Role role);

struct MsiFlavourFlags {
    bool per_machine = false;     // the "permachine" artifact, installer properties passed
    bool system_context = false;  // ENABLE_SYSTEM_CONTEXT "1" rather than "0"
    friend bool operator==(const MsiFlavourFlags&, const MsiFlavourFlags&) = default;
};

// The two flags of a daemon role's flavour. Fails for TunnelClient with
// "tunnel-client role has no MSI flavour; dispatch bug — should route to the
// tunnel orchestrator".
Result<MsiFlavourFlags> msi_flavour_flags(Role role);

// What the daemon half of the install detection reports.
struct AgentDetection {
    bool supported = false;
    std::string kind = "clean";  // "clean", "peruser", "permachine" or "ambiguous"
    std::optional<std::string> peruser_version;
    std::optional<std::string> permachine_version;
    bool ambiguous = false;
};

// What the tunnel-client half of the install detection reports.
struct TunnelDetection {
    bool installed = false;
    std::optional<std::string> machine_name;
    std::optional<std::string> config_path;
};

struct DetectResult {
    AgentDetection agent;
    TunnelDetection tunnel;
};

// What the wizard can tell about a pasted enrollment token without asking
// the server; the signature is not verified.
struct TokenValidation {
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    std::optional<std::string> subject;
    std::optional<std::string> jti;
    std::optional<std::int64_t> expires_at_unix;
    bool appears_expired = true;
    std::optional<std::string> token_type;
    std::optional<bool> audience_matches;
};

// The final report of a successful install.
struct DoneReport {
    std::string principal_kind;  // "agent" or "tunnel_client"
    std::string principal_id;
    std::string tenant_id;
    std::string tag;
    Role role = Role::TunnelClient;
    std::optional<std::string> flavour;
    std::optional<std::string> binary_path;
    std::optional<std::string> config_path;
    std::optional<bool> path_updated;
    std::optional<bool> shortcut_created;
    std::optional<bool> cli_included;
    std::optional<bool> desktop_installed;
};

// {"agent":{"supported":..,"kind":..,"peruserVersion":..,"permachineVersion":..,
// "ambiguous":..},"tunnel":{"installed":..,"machineName":..,"configPath":..}}
json_write::OrderedJson detect_result_json(const DetectResult& result);
// {"issuer","audience","subject","jti","expiresAtUnix","appearsExpired",
// "tokenType","audienceMatches"}
json_write::OrderedJson token_validation_json(const TokenValidation& validation);
// {"principalKind","principalId","tenantId","tag","role","flavour",
// "binaryPath","configPath","pathUpdated","shortcutCreated","cliIncluded",
// "desktopInstalled"}
json_write::OrderedJson done_report_json(const DoneReport& report);

}  // namespace veltaro
