/*
 * Checks how page records read and write their JSON wire forms: a Role read from text, the mapping
 * of each Role to its names and MSI flavour, and the JSON written for detection results, token
 * validation and the done report. Role text is first parsed by json_reader and then handed to
 * record_reader, so every reading case passes through one helper. The write tests compare compact
 * output character for character, which fixes both the key order and the null placeholders.
 */
#include "veltaro/wizard_core/page_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro {
namespace {

// A parse failure is recorded with the offending text but does not stop the test; only well-formed
// JSON should reach the Role reader.
Result<Role> role_from(std::string_view text) {
    auto parsed = json_reader::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return record_reader::read_json_argument<Role>(*parsed);
}

// A Role is read either from its exact wire string or from an object holding that string as its
// single key with a null value.
TEST(RoleReading, AcceptsTheWireValuesAndTheOneKeyObjectForm) {
    struct Case {
        const char* json;
        Role role;
    } cases[] = {
        {R"("daemon-system")", Role::DaemonSystem},
        {R"("daemon-user")", Role::DaemonUser},
        {R"("daemon-machine")", Role::DaemonMachine},
        {R"("tunnel-client")", Role::TunnelClient},
        {R"({"daemon-user":null})", Role::DaemonUser},
        {R"({"tunnel-client":null})", Role::TunnelClient},
    };
    for (const auto& c : cases) {
        // Tags any failure with this row's JSON, so the failing case can be told apart inside the
        // loop.
        SCOPED_TRACE(c.json);
        auto role = role_from(c.json);
        // ASSERT returns from the whole test on the first unreadable case, so the later rows are
        // not checked after it.
        ASSERT_TRUE(role.ok()) << role.error().text();
        EXPECT_EQ(*role, c.role);
    }
}

// Matching is exact: case and leading spaces both count, and an empty string is refused as an
// unknown variant like any other name.
TEST(RoleReading, RefusalTexts) {
    // Lists the allowed names in the same order the reader reports them; each unknown-variant
    // message must end with exactly this text.
    const std::string names =
        "one of `daemon-system`, `daemon-user`, `daemon-machine`, `tunnel-client`";
    struct Case {
        const char* json;
        std::string message;
    } cases[] = {
        {R"("Tunnel-Client")", "unknown variant `Tunnel-Client`, expected " + names},
        {R"(" tunnel-client")", "unknown variant ` tunnel-client`, expected " + names},
        {R"("")", "unknown variant ``, expected " + names},
        {R"({"tunnel":null})", "unknown variant `tunnel`, expected " + names},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"daemon-user":null,"tunnel-client":null})",
         "invalid value: map, expected map with a single key"},
        {R"({"daemon-user":1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"daemon-user":"x"})", R"(invalid type: string "x", expected unit variant)"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"(-3)", "invalid type: integer `-3`, expected string or map"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected string or map"},
        {R"(["tunnel-client"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto role = role_from(c.json);
        ASSERT_FALSE(role.ok());
        EXPECT_EQ(role.error().text(), c.message);
    }
}

// Each Role has a wire value and a member name, and only the daemon roles have an MSI flavour and
// flags.
TEST(RoleFlavour, MappingsOfEveryRole) {
    struct Case {
        Role role;
        const char* wire;
        const char* member;
        const char* flavour;  // nullptr: none
        // For example, DaemonSystem expects {true, true} and DaemonMachine expects {true, false}.
        MsiFlavourFlags flags;
    } cases[] = {
        {Role::DaemonSystem,
         "daemon-system",
         "DaemonSystem",
         "permachine-system-context",
         {true, true}},
        {Role::DaemonUser, "daemon-user", "DaemonUser", "peruser", {false, false}},
        {Role::DaemonMachine, "daemon-machine", "DaemonMachine", "permachine", {true, false}},
        {Role::TunnelClient, "tunnel-client", "TunnelClient", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(role_wire_value(c.role), c.wire);
        EXPECT_EQ(role_member_name(c.role), c.member);
        auto flavour = msi_flavour(c.role);
        auto flags = msi_flavour_flags(c.role);
        // For TunnelClient, msi_flavour and msi_flavour_flags fail with different texts, and both
        // texts are checked.
        if (c.flavour == nullptr) {
            ASSERT_FALSE(flavour.ok());
            EXPECT_EQ(flavour.error().text(),
                      "role TunnelClient has no MSI flavour — not a daemon role");
            ASSERT_FALSE(flags.ok());
            EXPECT_EQ(flags.error().text(),
                      "tunnel-client role has no MSI flavour; dispatch bug — should route to the "
                      "tunnel orchestrator");
        } else {
            ASSERT_TRUE(flavour.ok());
            EXPECT_EQ(*flavour, c.flavour);
            ASSERT_TRUE(flags.ok());
            EXPECT_EQ(*flags, c.flags);
        }
    }
}

// A default DetectResult writes supported false, kind "clean", null versions and null tunnel
// fields rather than leaving keys out.
TEST(PageAnswers, DetectResultWireForm) {
    DetectResult fresh;
    EXPECT_EQ(json_write::compact(detect_result_json(fresh)),
              R"({"agent":{"supported":false,"kind":"clean","peruserVersion":null,)"
              R"("permachineVersion":null,"ambiguous":false},)"
              R"("tunnel":{"installed":false,"machineName":null,"configPath":null}})");

    DetectResult found;
    found.agent = {true, "ambiguous", "1.2", "3.4", true};
    // The quote and newline in the machine name must come out escaped in the written JSON.
    found.tunnel = {true, "lab \"pc\"\n", "/home/u/.config/veltaro-tunnel/config.toml"};
    EXPECT_EQ(json_write::compact(detect_result_json(found)),
              R"({"agent":{"supported":true,"kind":"ambiguous","peruserVersion":"1.2",)"
              R"("permachineVersion":"3.4","ambiguous":true},)"
              R"("tunnel":{"installed":true,"machineName":"lab \"pc\"\n",)"
              R"("configPath":"/home/u/.config/veltaro-tunnel/config.toml"}})");
}

// A default TokenValidation writes every optional field as null, and appearsExpired as true.
TEST(PageAnswers, TokenValidationWireForm) {
    TokenValidation empty;
    EXPECT_EQ(json_write::compact(token_validation_json(empty)),
              R"({"issuer":null,"audience":null,"subject":null,"jti":null,)"
              R"("expiresAtUnix":null,"appearsExpired":true,"tokenType":null,)"
              R"("audienceMatches":null})");

    // The negative expiry is written exactly as given, and appearsExpired stays false; it is not
    // worked out from the expiry here.
    TokenValidation full{"https://idp",       "agents", "sub-1", "j-1", -5, false,
                         "tunnel_enrollment", false};
    EXPECT_EQ(json_write::compact(token_validation_json(full)),
              R"({"issuer":"https://idp","audience":"agents","subject":"sub-1","jti":"j-1",)"
              R"("expiresAtUnix":-5,"appearsExpired":false,"tokenType":"tunnel_enrollment",)"
              R"("audienceMatches":false})");
}

// Every key is written even when its field is unset; the tunnel report has no flavour, so flavour
// is null.
TEST(PageAnswers, DoneReportWireFormKeepsEveryKey) {
    DoneReport tunnel;
    tunnel.principal_kind = "tunnel_client";
    tunnel.principal_id = "tc-1";
    tunnel.tenant_id = "t-1";
    tunnel.tag = "v1";
    tunnel.role = Role::TunnelClient;
    tunnel.binary_path = "/home/u/.local/bin/veltaro";
    tunnel.config_path = "/home/u/.config/veltaro-tunnel/config.toml";
    tunnel.path_updated = true;
    tunnel.shortcut_created = false;
    EXPECT_EQ(json_write::compact(done_report_json(tunnel)),
              R"({"principalKind":"tunnel_client","principalId":"tc-1","tenantId":"t-1",)"
              R"("tag":"v1","role":"tunnel-client","flavour":null,)"
              R"("binaryPath":"/home/u/.local/bin/veltaro",)"
              R"("configPath":"/home/u/.config/veltaro-tunnel/config.toml",)"
              R"("pathUpdated":true,"shortcutCreated":false,"cliIncluded":null,)"
              R"("desktopInstalled":null})");

    // The daemon case sets no binary path and no path or shortcut flags, so those keys come out as
    // null.
    DoneReport daemon;
    daemon.principal_kind = "agent";
    daemon.principal_id = "ag-1";
    daemon.tenant_id = "t-1";
    daemon.tag = "v2";
    daemon.role = Role::DaemonMachine;
    daemon.flavour = "permachine";
    daemon.config_path = "/etc/veltaro/config.toml";
    EXPECT_EQ(json_write::compact(done_report_json(daemon)),
              R"({"principalKind":"agent","principalId":"ag-1","tenantId":"t-1","tag":"v2",)"
              R"("role":"daemon-machine","flavour":"permachine","binaryPath":null,)"
              R"("configPath":"/etc/veltaro/config.toml","pathUpdated":null,)"
              R"("shortcutCreated":null,"cliIncluded":null,"desktopInstalled":null})");
}

}  // namespace
}  // namespace veltaro
