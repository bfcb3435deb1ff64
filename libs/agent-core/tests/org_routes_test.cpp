/*
 * Checks reading and writing of OrgEntry and RouteDescriptor lists in TOML: which fields are
 * required, which defaults apply, how strictly types, integer widths and enumeration names are
 * judged, and exactly what text serialize_list produces. list_text renders a list under a key,
 * read_toml_v reads a single v value, and the last test writes two entries and reads them back
 * through record_reader to show nothing is lost.
 */
#include "veltaro/agent_core/org_routes.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro::org_routes {
namespace {

using testing_config::outcome;
using testing_config::read_toml_v;

// Serialises the list as an array of tables under key and emits it; an emit failure comes back as
// its error text in angle brackets, so a comparison shows the error instead of hiding it.
template <typename T>
std::string list_text(const std::string& key, const std::vector<T>& list) {
    toml_emit::Table document;
    serialize_list(document, key, list);
    auto text = toml_emit::emit(document);
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

// Five fields are required; enabled defaults to true and overlay_mode to off. Writing keeps
// declaration order and writes every defaulted field, including a zero epoch and empty route
// lists, while ws_url, the overlay secret key and netstack_socks_port are left out when unset.
TEST(OrgEntry, MinimalTableTakesDefaultsAndWritesEveryNonOptionalField) {
    auto e = read_toml_v<OrgEntry>(
        "[v]\ntenant_id = \"t\"\nagent_id = \"a\"\nlabel = \"L\"\nagent_token = \"tok\"\n"
        "server_url = \"https://o.example\"\n");
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(*e, (OrgEntry{.label = "L",
                            .server_url = "https://o.example",
                            .agent_token = "tok",
                            .agent_id = "a",
                            .tenant_id = "t"}));
    EXPECT_FALSE(e->ws_url.has_value());
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->overlay_mode, OrgOverlayMode::Off);
    EXPECT_FALSE(e->netstack_socks_port.has_value());

    EXPECT_EQ(list_text("orgs", std::vector<OrgEntry>{*e}),
              "[[orgs]]\n"
              "label = \"L\"\n"
              "server_url = \"https://o.example\"\n"
              "agent_token = \"tok\"\n"
              "agent_id = \"a\"\n"
              "tenant_id = \"t\"\n"
              "enabled = true\n"
              "overlay_mode = \"off\"\n"
              "overlay_wg_key_epoch = 0\n"
              "overlay_advertised_routes = []\n"
              "overlay_exit_node_enabled = false\n"
              "advertise_routes = []\n");
}

// Only kind, node and local are required; id and transport are written as empty strings when never
// given, while remote and org do not appear.
TEST(RouteDescriptor, MinimalTableTakesDefaultsAndWritesEmptyTexts) {
    auto r =
        read_toml_v<RouteDescriptor>("v = { node = \"n1\", local = 1080, kind = \"socks5\" }\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (RouteDescriptor{.kind = FlowKind::Socks5, .node = "n1", .local = 1080}));
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(list_text("tunnel_routes", std::vector<RouteDescriptor>{*r}),
              "[[tunnel_routes]]\n"
              "id = \"\"\n"
              "kind = \"socks5\"\n"
              "node = \"n1\"\n"
              "local = 1080\n"
              "transport = \"\"\n"
              "enabled = true\n");
}

TEST(OrgEntry, ReadingRules) {
    // All five required fields, so a case can add one more key and test only that key.
    const std::string base =
        "label = \"L\", server_url = \"s\", agent_token = \"k\", agent_id = \"a\", "
        "tenant_id = \"t\"";
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        // Of several missing keys, the first in declaration order, whatever
        // the order in the text.
        {"{ tenant_id = \"t\", label = \"L\", server_url = \"s\", agent_token = \"k\" }",
         "missing field `agent_id`"},
        {"{ agent_token = \"k\", server_url = \"s\", label = \"L\" }", "missing field `agent_id`"},
        // Keys match whole and in case; an unknown key is skipped.
        {"{ Label = \"L\", server_url = \"s\", agent_token = \"k\", agent_id = \"a\", "
         "tenant_id = \"t\" }",
         "missing field `label`"},
        {"{ " + base + ", comment = [1, { x = 2 }] }", "ok"},
        // Enumerations by exact name.
        {"{ " + base + ", overlay_mode = \"tun\" }", "ok"},
        {"{ " + base + ", overlay_mode = \"TUN\" }",
         "unknown variant `TUN`, expected one of `off`, `netstack`, `tun`"},
        // Widths only; no lower bound on the entry's own port.
        {"{ " + base + ", netstack_socks_port = 80 }", "ok"},
        {"{ " + base + ", netstack_socks_port = 65536 }",
         "invalid value: integer `65536`, expected u16"},
        {"{ " + base + ", overlay_wg_key_epoch = 4294967296 }",
         "invalid value: integer `4294967296`, expected u32"},
        {"{ " + base + ", overlay_wg_key_epoch = -1 }",
         "invalid value: integer `-1`, expected u32"},
        {"{ " + base + ", enabled = 1 }", "invalid type: integer `1`, expected a boolean"},
        {"{ " + base + ", advertise_routes = [\"10.0.0.0/8\", 1] }",
         "invalid type: integer `1`, expected a string"},
        // Positional form: the failing position is the required field's.
        {"[\"L\", \"s\"]", "invalid length 3, expected struct OrgEntry with 14 elements"},
        {"[]", "invalid length 0, expected struct OrgEntry with 14 elements"},
        {"[\"L\", \"s\", \"w\", \"k\", \"a\", \"t\"]", "ok"},
        {"\"L\"", "invalid type: string \"L\", expected struct OrgEntry"},
        {"1979-05-27T07:32:00Z", "invalid type: date-time, expected struct OrgEntry"},
    };
    // In positional form a failure names the index of the first missing required field: ["L", "s"]
    // stops at index 3, agent_token, because index 2 is the optional ws_url, and [] stops at index
    // 0, label. Six elements cover every required field, so that case passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outcome(read_toml_v<OrgEntry>("v = " + c.value + "\n")), c.expected);
    }
}

// The 14 positions follow declaration order, from label through netstack_socks_port; the two
// elements after them are ignored.
TEST(OrgEntry, PositionalFormReadsInDeclarationOrderAndIgnoresExtraElements) {
    auto e = read_toml_v<OrgEntry>(
        "v = [\"L\", \"s\", \"w\", \"k\", \"a\", \"t\", false, \"netstack\", \"key\", 7, "
        "[\"10.0.0.0/8\"], true, [], 1080, \"extra\", 99]\n");
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(*e, (OrgEntry{.label = "L",
                            .server_url = "s",
                            .ws_url = "w",
                            .agent_token = "k",
                            .agent_id = "a",
                            .tenant_id = "t",
                            .enabled = false,
                            .overlay_mode = OrgOverlayMode::Netstack,
                            .overlay_wg_secret_key = "key",
                            .overlay_wg_key_epoch = 7,
                            .overlay_advertised_routes = {"10.0.0.0/8"},
                            .overlay_exit_node_enabled = true,
                            .advertise_routes = {},
                            .netstack_socks_port = 1080}));
}

// In positional form id comes first and is not required, so [] fails at index 1, kind, and ["id",
// "forward"] at index 2, node; four elements reach local and pass. local = 0 is accepted, so only
// the u16 width is judged.
TEST(RouteDescriptor, ReadingRules) {
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"{ kind = \"forward\", node = \"n\", local = 0 }", "ok"},
        {"{ kind = \"Forward\", node = \"n\", local = 22 }",
         "unknown variant `Forward`, expected `forward` or `socks5`"},
        {"{ kind = \"forward\", node = \"n\", local = 70000 }",
         "invalid value: integer `70000`, expected u16"},
        {"{ kind = \"forward\", node = \"n\", local = -1 }",
         "invalid value: integer `-1`, expected u16"},
        {"{ kind = \"forward\", node = \"n\", local = 443.0 }",
         "invalid type: floating point `443.0`, expected u16"},
        {"{ node = \"n\", local = 22 }", "missing field `kind`"},
        {"{ local = 22, kind = \"socks5\" }", "missing field `node`"},
        {"{ kind = \"socks5\", node = \"n\" }", "missing field `local`"},
        {"{ kind = \"socks5\", node = \"n\", local = 1, transport = 5 }",
         "invalid type: integer `5`, expected a string"},
        {"[]", "invalid length 1, expected struct RouteDescriptor with 8 elements"},
        {"[\"id\", \"forward\"]",
         "invalid length 2, expected struct RouteDescriptor with 8 elements"},
        {"[\"id\", \"forward\", \"n\", 22]", "ok"},
        {"true", "invalid type: boolean `true`, expected struct RouteDescriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outcome(read_toml_v<RouteDescriptor>("v = " + c.value + "\n")), c.expected);
    }
}

// An empty remote or org read from text stays present as an empty string and is written back,
// while the unknown comment key is dropped on writing.
TEST(RouteDescriptor, EmptyOptionalTextsArePresentAndUnknownKeysAreNotWrittenBack) {
    auto r = read_toml_v<RouteDescriptor>(
        "[v]\nkind = \"forward\"\nnode = \"n\"\nlocal = 22\nremote = \"\"\norg = \"\"\n"
        "comment = \"dropped\"\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->remote, std::optional<std::string>(""));
    EXPECT_EQ(r->org, std::optional<std::string>(""));
    EXPECT_EQ(list_text("r", std::vector<RouteDescriptor>{*r}),
              "[[r]]\nid = \"\"\nkind = \"forward\"\nnode = \"n\"\nlocal = 22\nremote = \"\"\n"
              "transport = \"\"\nenabled = true\norg = \"\"\n");
}

// Round trip of two entries: one with every field set, including the largest u32 epoch, port 0, an
// empty label and a token whose newline and quotes need escaping; the other minimal, so defaults
// and absent optional fields must also come back equal.
TEST(OrgEntry, EveryFieldSurvivesWritingAndReading) {
    const std::vector<OrgEntry> orgs = {
        OrgEntry{.label = "",
                 .server_url = "https://a.example",
                 .ws_url = "",
                 .agent_token = "tok\n\"quoted\"",
                 .agent_id = "a",
                 .tenant_id = "t",
                 .enabled = false,
                 .overlay_mode = OrgOverlayMode::Tun,
                 .overlay_wg_secret_key = "wg",
                 .overlay_wg_key_epoch = 4294967295u,
                 .overlay_advertised_routes = {"10.0.0.0/8", "fd00::/8"},
                 .overlay_exit_node_enabled = true,
                 .advertise_routes = {"192.168.0.0/16"},
                 .netstack_socks_port = 0},
        OrgEntry{.label = "second",
                 .server_url = "s",
                 .agent_token = "k",
                 .agent_id = "a2",
                 .tenant_id = "t2"},
    };
    const std::string text = list_text("orgs", orgs);
    auto document = toml_reader::parse(text);
    ASSERT_TRUE(document.ok()) << document.error().text();
    // The list is read from the parsed orgs value as a whole, and must come back in the written
    // order.
    auto back = record_reader::read<std::vector<OrgEntry>>(
        record_reader::View::toml(*document->get("orgs")));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, orgs);
}

}  // namespace
}  // namespace veltaro::org_routes
