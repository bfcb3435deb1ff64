/*
 * Checks how AgentForwardAcl and its nested DestinationRule, HostPattern and PortRange are written
 * to and read from TOML and JSON. Writing goes through toml_section, and reading through
 * toml_reader with record_reader, or parse_forward_acl_json for JSON; round-trip tests tie the two
 * directions together. The rule tables pin exact error wording and show that TOML reading is
 * lenient, taking positional arrays with extra elements and variant kinds by index, while JSON
 * rejects trailing elements and duplicate keys, and that one bad rule fails the whole table.
 */
#include "veltaro/agent_core/forward_acl.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::forward_acl {
namespace {

using testing_config::outcome;
using testing_config::read_toml_v;
using testing_config::toml_section;

// A single-port TCP rule to an exact host, used wherever one fully specified rule is needed.
const DestinationRule kGateway{
    .host_pattern = {.kind = HostPattern::Kind::Exact, .value = "gateway"},
    .port_range = {.low = 443, .high = 443},
    .proto = ProtocolKind::Tcp,
};

// Reads back the `forward_acl` section of a written text.
Result<AgentForwardAcl> read_back(const std::string& text) {
    VELTARO_TRY(toml::table document, toml_reader::parse(text));
    return AgentForwardAcl::deserialize(record_reader::View::toml(*document.get("forward_acl")));
}

// A table without rules writes allowlist inline as an empty array; with rules it becomes an array
// of tables whose plain keys, such as proto, come before the host_pattern and port_range
// subtables.
TEST(ForwardAcl, WritesTheTableInItsSectionLayout) {
    EXPECT_EQ(toml_section("forward_acl", AgentForwardAcl{}),
              "[forward_acl]\nenabled = true\nallowlist = []\n");
    EXPECT_EQ(
        toml_section("forward_acl", AgentForwardAcl{.enabled = true, .allowlist = {kGateway}}),
        "[forward_acl]\n"
        "enabled = true\n"
        "\n"
        "[[forward_acl.allowlist]]\n"
        "proto = \"tcp\"\n"
        "\n"
        "[forward_acl.allowlist.host_pattern]\n"
        "kind = \"exact\"\n"
        "value = \"gateway\"\n"
        "\n"
        "[forward_acl.allowlist.port_range]\n"
        "low = 443\n"
        "high = 443\n");
}

TEST(ForwardAcl, WrittenTablesReadBackEqual) {
    const AgentForwardAcl tables[] = {
        AgentForwardAcl{},
        AgentForwardAcl{.enabled = false},
        // Two rules in list order; values the readers never judge: low
        // above high, a CIDR that is no block, an empty wildcard, extremes.
        AgentForwardAcl{
            .enabled = true,
            .allowlist =
                {
                    DestinationRule{.host_pattern = {HostPattern::Kind::Cidr, "not a block"},
                                    .port_range = {900, 80},
                                    .proto = ProtocolKind::Udp},
                    DestinationRule{.host_pattern = {HostPattern::Kind::Wildcard, ""},
                                    .port_range = {0, 65535}},
                    kGateway,
                },
        },
    };
    // Each table is written with toml_section and read back with read_back; equality shows that no
    // field, rule order or extreme value is lost.
    for (const auto& acl : tables) {
        const std::string text = toml_section("forward_acl", acl);
        SCOPED_TRACE(text);
        auto back = read_back(text);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, acl);
    }
}

// Shows TOML's rules through outcome, which gives ok or the error text: an empty table takes
// defaults, unknown keys are skipped, enumeration names match exactly and in lowercase, ports must
// be integers within u16, and positional arrays take fields in declaration order, ignoring extra
// elements.
TEST(ForwardAcl, TomlReadingRules) {
    // Reused inside each rule, so a case changes only the part it tests.
    const std::string pattern = "host_pattern = { kind = \"exact\", value = \"h\" }";
    const std::string ports = "port_range = { low = 1, high = 2 }";
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"{}", "ok"},
        {"{ allowlist = [] }", "ok"},
        {"{ enabled = false, note = { deep = [1] } }", "ok"},
        {"[false, [], 1]", "ok"},  // TOML ignores extra positional elements
        {"[]", "ok"},
        {"5", "invalid type: integer `5`, expected struct AgentForwardAcl"},
        {"{ enabled = \"yes\" }", "invalid type: string \"yes\", expected a boolean"},
        {"{ allowlist = 5 }", "invalid type: integer `5`, expected a sequence"},
        {"{ allowlist = [{ proto = \"tcp\" }] }", "missing field `host_pattern`"},
        {"{ allowlist = [{ " + pattern + " }] }", "missing field `port_range`"},
        {"{ allowlist = [{ " + pattern + ", port_range = { high = 2 } }] }", "missing field `low`"},
        {"{ allowlist = [{ " + pattern + ", port_range = {} }] }", "missing field `low`"},
        {"{ allowlist = [{ host_pattern = { kind = \"cidr\" }, " + ports + " }] }",
         "missing field `value`"},
        {"{ allowlist = [{ host_pattern = { value = \"h\" }, " + ports + " }] }",
         "missing field `kind`"},
        {"{ allowlist = [{ host_pattern = { kind = \"Exact\", value = \"h\" }, " + ports + " }] }",
         "unknown variant `Exact`, expected one of `exact`, `wildcard`, `cidr`"},
        {"{ allowlist = [{ " + pattern + ", " + ports + ", proto = \"TCP\" }] }",
         "unknown variant `TCP`, expected one of `tcp`, `udp`, `any`"},
        {"{ allowlist = [{ " + pattern + ", port_range = { low = 70000, high = 2 } }] }",
         "invalid value: integer `70000`, expected u16"},
        {"{ allowlist = [{ " + pattern + ", port_range = { low = -1, high = 2 } }] }",
         "invalid value: integer `-1`, expected u16"},
        {"{ allowlist = [{ " + pattern + ", port_range = { low = 443.0, high = 2 } }] }",
         "invalid type: floating point `443.0`, expected u16"},
        {"{ allowlist = [{ host_pattern = { kind = \"exact\", value = 5 }, " + ports + " }] }",
         "invalid type: integer `5`, expected a string"},
        {"{ allowlist = [{ host_pattern = \"h\", " + ports + " }] }",
         "invalid type: string \"h\", expected adjacently tagged enum HostPattern"},
        {"{ allowlist = [{ " + pattern + ", port_range = 443 }] }",
         "invalid type: integer `443`, expected struct PortRange"},
        {"{ allowlist = [\"rule\"] }",
         "invalid type: string \"rule\", expected struct DestinationRule"},
        // One bad rule anywhere spoils the whole table.
        {"{ allowlist = [{ " + pattern + ", " + ports + " }, { " + pattern + " }] }",
         "missing field `port_range`"},
        // Positional forms; TOML takes a pattern's kind by index as well.
        {"{ allowlist = [[[\"exact\", \"h\"]]] }",
         "invalid length 1, expected struct DestinationRule with 3 elements"},
        {"{ allowlist = [[[1, \"h\"], [1, 2]]] }", "ok"},
        {"{ allowlist = [[[3, \"h\"], [1, 2]]] }",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"{ allowlist = [[[], [1, 2]]] }",
         "invalid length 0, expected adjacently tagged enum HostPattern"},
        {"{ allowlist = [[[\"exact\"], [1, 2]]] }",
         "invalid length 1, expected adjacently tagged enum HostPattern"},
        {"{ allowlist = [[[\"exact\", \"h\", \"extra\"], [1]]] }",
         "invalid length 1, expected struct PortRange with 2 elements"},
    };
    // Each value is wrapped as v = ... and read as an AgentForwardAcl; in positional form a kind
    // index of 3 is out of range, and in the last case the pattern's extra third element is
    // ignored, leaving [1] to fail as a PortRange of two elements.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outcome(read_toml_v<AgentForwardAcl>("v = " + c.value + "\n")), c.expected);
    }
}

// Checks the values, not only the acceptance, of the lenient TOML forms.
TEST(ForwardAcl, TomlForgivingFormsGiveTheExpectedValues) {
    // Positions are enabled, allowlist and a third element that is ignored, giving enabled false
    // and no rules.
    auto positional = read_toml_v<AgentForwardAcl>("v = [false, [], 1]\n");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(*positional, AgentForwardAcl{.enabled = false});

    // Kind index 1 maps to Wildcard, following the order exact, wildcard, cidr.
    auto by_index = read_toml_v<AgentForwardAcl>(
        "[[v.allowlist]]\nhost_pattern = [1, \"*.example\"]\nport_range = [22, 23]\n"
        "comment = \"skipped\"\n");
    ASSERT_TRUE(by_index.ok()) << by_index.error().text();
    const AgentForwardAcl expected{
        .enabled = true,
        .allowlist = {DestinationRule{.host_pattern = {HostPattern::Kind::Wildcard, "*.example"},
                                      .port_range = {22, 23}}},
    };
    EXPECT_EQ(*by_index, expected);
    // The rule without `proto` reads as any and writes it; the skipped key
    // is not written back.
    const std::string text = toml_section("forward_acl", *by_index);
    EXPECT_NE(text.find("proto = \"any\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("comment"), std::string::npos) << text;
}

// JSON is stricter than TOML: white space around the value is allowed, but anything after it,
// including a fourth rule element or a third positional table element, is trailing characters;
// duplicate keys fail; a pattern's kind must be a name, not an index; and a number with an
// exponent reads as floating point, so 1e2 fails as 100.0 rather than passing as 100.
TEST(ForwardAcl, JsonReadingRules) {
    const std::string ports = "\"port_range\":{\"low\":1,\"high\":2}";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"[]", "ok"},
        {" \t\r\n{}\n", "ok"},
        {"[false, [], 1]", "trailing characters"},
        {"{} x", "trailing characters"},
        {"{", "unexpected end of input in an object"},
        {"null", "invalid type: null, expected struct AgentForwardAcl"},
        {"{\"enabled\":true,\"enabled\":false}", "duplicate field `enabled`"},
        {"{\"allowlist\":[{\"proto\":\"tcp\",\"proto\":\"udp\"}]}", "duplicate field `proto`"},
        {"{\"allowlist\":[[{\"kind\":\"exact\",\"value\":\"h\"}]]}",
         "invalid length 1, expected struct DestinationRule with 3 elements"},
        {"{\"allowlist\":[[[\"exact\",\"h\"],[1,2],\"any\",4]]}", "trailing characters"},
        {"{\"allowlist\":[{\"host_pattern\":[\"exact\",\"h\"]," + ports + "}]}", "ok"},
        {"{\"allowlist\":[{\"host_pattern\":[1,\"h\"]," + ports + "}]}",
         "invalid type: integer `1`, expected variant identifier"},
        {"{\"allowlist\":[{\"host_pattern\":{\"kind\":\"exact\",\"value\":\"h\"}," + ports +
             ",\"proto\":\"any\"}]}",
         "ok"},
        {"{\"allowlist\":[{\"host_pattern\":{\"kind\":\"exact\",\"value\":\"h\"},"
         "\"port_range\":{\"low\":443.0,\"high\":2}}]}",
         "invalid type: floating point `443.0`, expected u16"},
        {"{\"allowlist\":[{\"host_pattern\":{\"kind\":\"exact\",\"value\":\"h\"},"
         "\"port_range\":{\"low\":1e2,\"high\":2}}]}",
         "invalid type: floating point `100.0`, expected u16"},
        {"{\"allowlist\":[{\"host_pattern\":{\"kind\":\"exact\",\"value\":\"h\"},"
         "\"port_range\":{\"low\":1,\"high\":-1}}]}",
         "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(parse_forward_acl_json(c.text)), c.expected);
    }
}

// The pattern is read by hand: either key order, duplicates checked to the
// end of the object, the value judged only once the kind is known.
TEST(HostPattern, JsonObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"kind":"cidr","value":"10.0.0.0/8"})", "ok"},
        {R"({"value":"10.0.0.0/8","kind":"cidr"})", "ok"},
        {R"({"note":1,"value":"10.0.0.0/8","other":[],"kind":"cidr","x":{}})", "ok"},
        {R"({})", "missing field `kind`"},
        {R"({"Kind":"cidr","Value":"x"})", "missing field `kind`"},
        {R"({"value":"x"})", "missing field `kind`"},
        {R"({"kind":"exact"})", "missing field `value`"},
        {R"({"kind":"exact","kind":"cidr","value":"x"})", "duplicate field `kind`"},
        {R"({"value":"x","value":"y","kind":"exact"})", "duplicate field `value`"},
        {R"({"kind":"exact","value":"x","kind":"cidr"})", "duplicate field `kind`"},
        {R"({"value":"x","kind":"exact","value":"y"})", "duplicate field `value`"},
        {R"({"kind":"Exact","value":"x"})",
         "unknown variant `Exact`, expected one of `exact`, `wildcard`, `cidr`"},
        // The kind is read before the value that was set aside.
        {R"({"value":5,"kind":"bogus"})",
         "unknown variant `bogus`, expected one of `exact`, `wildcard`, `cidr`"},
        {R"({"value":5,"kind":"exact"})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"exact","value":null})", "invalid type: null, expected a string"},
        {R"({"kind":"exact","value":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"kind":"exact","value":["x"]})", "invalid type: sequence, expected a string"},
        {R"({"kind":1,"value":"x"})", "invalid type: integer `1`, expected variant identifier"},
        {R"("exact")",
         "invalid type: string \"exact\", expected adjacently tagged enum HostPattern"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum HostPattern"},
        {R"(["wildcard","*.x"])", "ok"},
        {R"([])", "invalid length 0, expected adjacently tagged enum HostPattern"},
        {R"(["exact"])", "invalid length 1, expected adjacently tagged enum HostPattern"},
        {R"(["exact","h","more"])", "trailing characters"},
        {R"([2,"h"])", "invalid type: integer `2`, expected variant identifier"},
    };
    // read_json_text reads a lone HostPattern, so these cases exercise the pattern reader without
    // the surrounding table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(record_reader::read_json_text<HostPattern>(c.text)), c.expected);
    }
    // The reversed key order must produce the actual cidr pattern, not merely succeed.
    auto reordered =
        record_reader::read_json_text<HostPattern>(R"({"value":"10.0.0.0/8","kind":"cidr"})");
    ASSERT_TRUE(reordered.ok());
    EXPECT_EQ(*reordered, (HostPattern{HostPattern::Kind::Cidr, "10.0.0.0/8"}));
}

TEST(ForwardAcl, JsonErrorsSayWhere) {
    auto r = parse_forward_acl_json("{\"allowlist\":[\n  {\"proto\":\"tcp\",\"proto\":\"udp\"}]}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "duplicate field `proto` at line 2 column 18");
    // A full JSON table mixing forms: the pattern object lists value before kind, and port_range
    // is a two-element array.
    auto json = parse_forward_acl_json(
        "{\"enabled\":false,\"allowlist\":[{\"host_pattern\":{\"value\":\"h\",\"kind\":\"exact\"},"
        "\"port_range\":[80,81],\"proto\":\"udp\"}]}");
    ASSERT_TRUE(json.ok()) << json.error().text();
    EXPECT_EQ(*json,
              (AgentForwardAcl{
                  .enabled = false,
                  .allowlist = {DestinationRule{.host_pattern = {HostPattern::Kind::Exact, "h"},
                                                .port_range = {80, 81},
                                                .proto = ProtocolKind::Udp}},
              }));
}

}  // namespace
}  // namespace veltaro::forward_acl
