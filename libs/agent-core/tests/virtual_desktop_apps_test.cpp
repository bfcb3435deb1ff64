/*
 * Tests for the virtual desktop app allow-list settings: its built-in default, how it is written
 * as TOML, and how it is read from TOML and from JSON. Writing is checked as exact text, so key
 * order, quoting and line breaks are all pinned down. Reading is checked through `outcome`, which
 * gives "ok" or the error text, so each rejection message is compared word for word. The TOML
 * cases accept both a table form and a positional array form. The JSON cases also fix how
 * duplicates are treated and where an error is reported.
 */
#include "veltaro/agent_core/virtual_desktop_apps.hpp"

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::virtual_desktop_apps {
namespace {

using testing_config::outcome;
using testing_config::read_toml_v;
using testing_config::toml_section;

// The entry the default allow-list is expected to hold under the name "bash", compared with `==`
// to the entry that is read back.
const AppSpec kBash{
    .command = {"bash"}, .label = "New bash session", .terminal = true, .tmux = true};

// Only `default_virtual_desktop_apps()` fills the allow-list. A value-initialized config is
// enabled too, but its list is empty, so the two are different values.
TEST(VirtualDesktopApps, DefaultValueHoldsTheBashEntryButAnEmptyRecordDoesNot) {
    const auto d = default_virtual_desktop_apps();
    EXPECT_TRUE(d.enabled);
    ASSERT_EQ(d.allowlist.size(), 1u);
    EXPECT_EQ(d.allowlist.at("bash"), kBash);

    const VirtualDesktopAppsConfig empty;
    EXPECT_TRUE(empty.enabled);
    EXPECT_TRUE(empty.allowlist.empty());
}

// The second case shows that an empty allow-list still writes its own table header after the
// `enabled` line.
TEST(VirtualDesktopApps, WritesSectionsInNameOrder) {
    EXPECT_EQ(toml_section("virtual_desktop_apps", default_virtual_desktop_apps()),
              "[virtual_desktop_apps]\n"
              "enabled = true\n"
              "\n"
              "[virtual_desktop_apps.allowlist.bash]\n"
              "command = [\"bash\"]\n"
              "label = \"New bash session\"\n"
              "terminal = true\n"
              "tmux = true\n");
    // An empty allow-list keeps its header alone.
    EXPECT_EQ(toml_section("virtual_desktop_apps", VirtualDesktopAppsConfig{.enabled = false}),
              "[virtual_desktop_apps]\nenabled = false\n\n[virtual_desktop_apps.allowlist]\n");
    // Byte order of the names; quoted keys where not bare; no label when
    // unset; two-word commands one word per line.
    VirtualDesktopAppsConfig apps;
    // An empty command is still written, as `command = []`. The label is left out because it was
    // never set.
    apps.allowlist["b"] = AppSpec{.command = {}};
    apps.allowlist["B"] = AppSpec{.command = {"top"}, .tmux = true};
    // A label set to the empty string is written as `label = ""`, unlike an unset label. A command
    // of two or more words is written one word per line with a trailing comma, while one word
    // stays inline.
    apps.allowlist["a b"] = AppSpec{.command = {"htop", "-d"}, .label = ""};
    EXPECT_EQ(toml_section("virtual_desktop_apps", apps),
              "[virtual_desktop_apps]\n"
              "enabled = true\n"
              "\n"
              "[virtual_desktop_apps.allowlist.B]\n"
              "command = [\"top\"]\n"
              "terminal = false\n"
              "tmux = true\n"
              "\n"
              "[virtual_desktop_apps.allowlist.\"a b\"]\n"
              "command = [\n"
              "    \"htop\",\n"
              "    \"-d\",\n"
              "]\n"
              "label = \"\"\n"
              "terminal = false\n"
              "tmux = false\n"
              "\n"
              "[virtual_desktop_apps.allowlist.b]\n"
              "command = []\n"
              "terminal = false\n"
              "tmux = false\n");
}

// Keys the reader does not know, such as `extra`, are ignored. Within an entry only `command` is
// required.
TEST(VirtualDesktopApps, TomlReadingRules) {
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"{ enabled = false }", "ok"},
        {"{ extra = { any = [1, 2] } }", "ok"},
        {"{ allowlist = { sh = { command = [] } } }", "ok"},
        {"{ allowlist = { sh = { label = \"x\" } } }", "missing field `command`"},
        {"{ allowlist = { sh = { command = \"sh\" } } }",
         "invalid type: string \"sh\", expected a sequence"},
        {"{ allowlist = { sh = { command = [\"sh\"], tmux = 1 } } }",
         "invalid type: integer `1`, expected a boolean"},
        {"{ allowlist = { sh = 1 } }", "invalid type: integer `1`, expected struct AppSpec"},
        {"{ allowlist = [] }", "invalid type: sequence, expected a map"},
        {"{ enabled = 0 }", "invalid type: integer `0`, expected a boolean"},
        {"\"on\"", "invalid type: string \"on\", expected struct VirtualDesktopAppsConfig"},
        {"[]", "ok"},
        {"[false, { sh = [[\"sh\"], \"Shell\", true] }]", "ok"},
        {"[true, { sh = [] }]", "invalid length 0, expected struct AppSpec with 4 elements"},
    };
    // Each case value is placed under the key `v`, so `read_toml_v` reads the table named `v`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outcome(read_toml_v<VirtualDesktopAppsConfig>("v = " + c.value + "\n")),
                  c.expected);
    }
    // The same setting written as a `[v]` table header gives the same value as the inline form.
    auto disabled = read_toml_v<VirtualDesktopAppsConfig>("[v]\nenabled = false\n");
    ASSERT_TRUE(disabled.ok());
    EXPECT_EQ(*disabled, VirtualDesktopAppsConfig{.enabled = false});

    // In the positional form the first element is `enabled` and the second is the allow-list. The
    // entry's elements are command, label and terminal, and `tmux` stays false.
    auto positional = read_toml_v<VirtualDesktopAppsConfig>(
        "v = [false, { sh = [[\"sh\"], \"Shell\", true] }]\n");
    ASSERT_TRUE(positional.ok());
    VirtualDesktopAppsConfig expected{.enabled = false};
    expected.allowlist["sh"] = AppSpec{.command = {"sh"}, .label = "Shell", .terminal = true};
    EXPECT_EQ(*positional, expected);
}

// Unlike the TOML cases, a field given twice inside one object is rejected. A null label is
// accepted. A fifth element in a positional entry is reported as "trailing characters".
TEST(VirtualDesktopApps, JsonReadingRules) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({})", "ok"},
        {R"({"allowlist":{"sh":{"command":["sh"]}}})", "ok"},
        {R"({"allowlist":{"sh":{"command":["sh"],"label":null}}})", "ok"},
        {R"({"allowlist":{"sh":{"label":"x"}}})", "missing field `command`"},
        {R"({"allowlist":{"sh":{"command":["a"],"command":["b"]}}})", "duplicate field `command`"},
        {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
        {R"({"allowlist":{"sh":{"command":["sh"],"label":5}}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"allowlist":{"sh":[]}})", "invalid length 0, expected struct AppSpec with 4 elements"},
        {R"({"allowlist":{"sh":[["sh"],null,true,false,1]}})", "trailing characters"},
        {R"({"allowlist":{"sh":"sh"}})", "invalid type: string \"sh\", expected struct AppSpec"},
        {R"({"allowlist":null})", "invalid type: null, expected a map"},
        {R"(true)", "invalid type: boolean `true`, expected struct VirtualDesktopAppsConfig"},
        {R"({} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(parse_virtual_desktop_apps_json(c.text)), c.expected);
    }
}

TEST(VirtualDesktopApps, JsonValuesAndTheLaterOfTwoEqualNames) {
    auto empty = parse_virtual_desktop_apps_json("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, VirtualDesktopAppsConfig{});

    auto one = parse_virtual_desktop_apps_json(R"({"allowlist":{"sh":{"command":["sh"]}}})");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->allowlist.at("sh"), AppSpec{.command = {"sh"}});

    // A name repeated in the allow-list object is not an error. The later entry replaces the
    // earlier one whole, so the result has command "second" with `tmux` set.
    auto twice = parse_virtual_desktop_apps_json(
        R"({"allowlist":{"sh":{"command":["first"]},"sh":{"command":["second"],"tmux":true}}})");
    // On failure the error text is shown with the assertion.
    ASSERT_TRUE(twice.ok()) << twice.error().text();
    ASSERT_EQ(twice->allowlist.size(), 1u);
    EXPECT_EQ(twice->allowlist.at("sh"), (AppSpec{.command = {"second"}, .tmux = true}));

    // The field names spelled out in full read back as exactly the default value.
    auto whole = parse_virtual_desktop_apps_json(
        R"({"enabled":true,"allowlist":{"bash":{"command":["bash"],"label":"New bash session","terminal":true,"tmux":true}}})");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, default_virtual_desktop_apps());
}

TEST(VirtualDesktopApps, JsonErrorsSayWhere) {
    auto r = parse_virtual_desktop_apps_json("{\"allowlist\":{\n\"sh\":{\"label\":\"x\"}}}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "missing field `command` at line 2 column 18");
}

}  // namespace
}  // namespace veltaro::virtual_desktop_apps
