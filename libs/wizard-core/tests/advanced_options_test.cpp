/*
 * Checks how AdvancedOptions is read from JSON, validated and written into an AgentConfig. Reading
 * takes either an object keyed by exact field names or a positional array filled in field order
 * (overlayEnabled, advertiseLocalSubnets, autoGrantSession, overlayAdvertisedRoutes,
 * advertiseRoutes), and refuses bad input with fixed texts. Validation and applying both split the
 * two route lists on commas and check each piece as CIDR, the overlay list first. Applying changes
 * only the settings that were given and, on a failing edit, keeps the edits made before it.
 */
#include "veltaro/wizard_core/advanced_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro::advanced_options {
namespace {

// Parses the text, then reads the parsed value through the generic JSON-argument reader; the
// expectation tags a parse failure with the text that caused it.
Result<AdvancedOptions> options_from(std::string_view text) {
    auto parsed = json_reader::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return record_reader::read_json_argument<AdvancedOptions>(*parsed);
}

// A null value counts as absent, like a missing key, and strings are kept untrimmed at this stage;
// an array shorter than five leaves the remaining fields absent, so [] reads the same as {}.
TEST(AdvancedOptionsReading, ObjectAndArrayForms) {
    struct Case {
        const char* json;
        AdvancedOptions expected;
    } cases[] = {
        {R"({})", {}},
        {R"({"overlayEnabled":null,"advertiseRoutes":null})", {}},
        {R"({"overlayEnabled":true,"advertiseLocalSubnets":false,"autoGrantSession":true,)"
         R"("overlayAdvertisedRoutes":" 10.0.0.0/8 ","advertiseRoutes":""})",
         {true, false, true, " 10.0.0.0/8 ", ""}},
        // keys are matched exactly; other keys are skipped whatever they hold
        {R"({"OverlayEnabled":"x","extra":[1,{"a":2}],"autoGrantSession":false})",
         {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}},
        {R"([true,false])", {true, false, std::nullopt, std::nullopt, std::nullopt}},
        {R"([null,null,null,"a","b"])", {std::nullopt, std::nullopt, std::nullopt, "a", "b"}},
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = options_from(c.json);
        // A failed read ends the whole test here, so the cases after it are not run; the streamed
        // text explains why it failed.
        ASSERT_TRUE(read.ok()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }
}

// Type errors name the kind found and, for scalars, its value (integer `1`, floating point `2.5`).
// A repeated key is refused even when its first value was null, six array elements are one too
// many, and array elements are type-checked by position, so [1] fails as the first boolean.
TEST(AdvancedOptionsReading, RefusalTexts) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"overlayEnabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"autoGrantSession":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"advertiseRoutes":5})", "invalid type: integer `5`, expected a string"},
        {R"({"overlayAdvertisedRoutes":["a"]})", "invalid type: sequence, expected a string"},
        {R"("x")", R"(invalid type: string "x", expected struct AdvancedOptions)"},
        {R"(true)", "invalid type: boolean `true`, expected struct AdvancedOptions"},
        {R"(2.5)", "invalid type: floating point `2.5`, expected struct AdvancedOptions"},
        {R"({"overlayEnabled":true,"overlayEnabled":false})", "duplicate field `overlayEnabled`"},
        {R"({"advertiseRoutes":null,"advertiseRoutes":"a"})", "duplicate field `advertiseRoutes`"},
        {R"([true,true,true,"","",null])", "invalid length 6, expected fewer elements in array"},
        {R"([1])", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = options_from(c.json);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text(), c.message);
    }
}

// Blank lists and empty pieces between commas pass, surrounding Unicode blanks are trimmed, and
// the prefix limit is /32 for IPv4 and /128 for IPv6; messages name the field in snake_case. When
// both lists are bad only the overlay one is reported, so checking stops at the first failure.
TEST(AdvancedOptionsValidation, ListsAreTrimmedCheckedInOrder) {
    struct Case {
        std::optional<std::string> overlay;
        std::optional<std::string> advertise;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {"   ", "\t", nullptr},
        {"192.168.1.0/24, 10.0.0.0/8", "fd00::/8,,", nullptr},
        {"\u00a010.0.0.0/8\u2003", std::nullopt, nullptr},  // Unicode blanks trimmed
        {"10.0.0.0/33", std::nullopt,
         "advanced option overlay_advertised_routes: 10.0.0.0/33: prefix /33 exceeds /32"},
        {std::nullopt, "fd00::/129",
         "advanced option advertise_routes: fd00::/129: prefix /129 exceeds /128"},
        {std::nullopt, "10.0.0.0",
         "advanced option advertise_routes: 10.0.0.0 is not CIDR "
         "notation (addr/prefix)"},
        {"10.0.0/8", std::nullopt,
         "advanced option overlay_advertised_routes: 10.0.0/8: bad IP address"},
        {std::nullopt, "10.0.0.0/x",
         "advanced option advertise_routes: 10.0.0.0/x: bad prefix "
         "length"},
        // both bad: the overlay list is reported
        {"bad", "also bad",
         "advanced option overlay_advertised_routes: bad is not CIDR notation (addr/prefix)"},
    };
    for (const auto& c : cases) {
        // Absent lists show as <absent> so each trace line tells the cases apart.
        SCOPED_TRACE(c.overlay.value_or("<absent>") + " | " + c.advertise.value_or("<absent>"));
        AdvancedOptions options;
        options.overlayAdvertisedRoutes = c.overlay;
        options.advertiseRoutes = c.advertise;
        options.overlayEnabled = true;  // switches are never examined
        auto checked = validate_advanced_options(options);
        // nullptr in the case table means the options must pass; the error text is printed only
        // when they do not.
        if (c.message == nullptr) {
            EXPECT_TRUE(checked.ok()) << checked.error().text();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().text(), c.message);
        }
    }
}

TEST(AdvancedOptionsApply, EditsTheGivenSettingsOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> preset;  // both lists before the edits
        AdvancedOptions options;
        bool overlay;
        bool local_subnets;
        bool auto_grant;
        std::vector<std::string> overlay_routes;
        std::vector<std::string> routes;
    } cases[] = {
        {"nothing given keeps the defaults", {}, {}, false, true, true, {}, {}},
        {"the page's defaults", {}, {false, true, true, "", ""}, false, true, true, {}, {}},
        {"false is written too",
         {},
         {std::nullopt, false, false, std::nullopt, std::nullopt},
         false,
         false,
         false,
         {},
         {}},
        {"lists trimmed, pieces kept as typed",
         {},
         {true, std::nullopt, std::nullopt, " 192.168.1.0/24, 10.0.0.0/8,, ", "fd00::/8"},
         true,
         true,
         true,
         {"192.168.1.0/24", "10.0.0.0/8"},
         {"fd00::/8"}},
        {"a blank list never clears one",
         {"172.16.0.0/12"},
         {std::nullopt, std::nullopt, std::nullopt, "  ", ""},
         false,
         true,
         true,
         {"172.16.0.0/12"},
         {"172.16.0.0/12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_config::AgentConfig config;
        // Both lists start from the same preset, so a case can show that a blank value leaves a
        // list as it was.
        config.overlay_advertised_routes = c.preset;
        config.advertise_routes = c.preset;
        auto applied = apply_advanced_options(c.options, config);
        ASSERT_TRUE(applied.ok()) << applied.error().text();
        EXPECT_EQ(config.overlay_enabled, c.overlay);
        EXPECT_EQ(config.advertise_local_subnets, c.local_subnets);
        EXPECT_EQ(config.auto_grant_session, c.auto_grant);
        EXPECT_EQ(config.overlay_advertised_routes, c.overlay_routes);
        EXPECT_EQ(config.advertise_routes, c.routes);
    }
}

// Edits run in field order with no undo: the two switches and the overlay list are written before
// advertiseRoutes fails, and that list stays empty. The limit quoted is /32 because the address is
// IPv4.
TEST(AdvancedOptionsApply, AFailingEditStopsAndKeepsTheEditsBeforeIt) {
    agent_config::AgentConfig config;
    AdvancedOptions options{true, false, std::nullopt, "10.0.0.0/8", "10.0.0.0/99"};
    auto applied = apply_advanced_options(options, config);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().text(),
              "advanced option advertise_routes: 10.0.0.0/99: prefix /99 exceeds /32");
    EXPECT_TRUE(config.overlay_enabled);
    EXPECT_FALSE(config.advertise_local_subnets);
    EXPECT_EQ(config.overlay_advertised_routes, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(config.advertise_routes.empty());
}

}  // namespace
}  // namespace veltaro::advanced_options
