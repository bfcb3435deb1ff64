/*
 * Checks the JSON writer helpers against exact expected text. `compact` and `pretty` render an
 * OrderedJson tree built with `object` and `nullable`. The tests pin key order, integer width,
 * null for empty optionals, string escaping and the replacement of ill-formed UTF-8. Each test
 * compares whole strings, so any change to spacing, indentation or escaping shows up as a
 * mismatch.
 */
#include "veltaro/base/json_write.hpp"

#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace veltaro::json_write {
namespace {

// A small nested record in the shape of the page answers and events: keys in
// insertion order (not sorted), nested objects in place, absent optionals as
// null, full-width integers.
OrderedJson sample_record() {
    // The integers sit at the width edges: the uint64 maximum 18446744073709551615 and the uint32
    // maximum 4294967295 must print as exact integers. "list" holds "b" before "a", so any sorting
    // of array elements would show.
    return object({
        {"type", "AssetResolved"},
        {"data", object({
                     {"tag", "v1.2.3"},
                     {"sizeBytes", std::numeric_limits<std::uint64_t>::max()},
                     {"digest", nullable(std::optional<std::string>())},
                     {"code", std::int32_t{-1603}},
                     {"pid", std::numeric_limits<std::uint32_t>::max()},
                     {"ok", true},
                     {"list", OrderedJson::array({"b", "a"})},
                     {"empty", OrderedJson::object()},
                     {"none", OrderedJson::array()},
                 })},
        {"alpha", false},
    });
}

TEST(JsonWrite, CompactGolden) {
    // Compact output has no spaces after colons or commas, and nested empty containers print as {}
    // and [] with nothing between.
    EXPECT_EQ(compact(sample_record()),
              R"({"type":"AssetResolved","data":{"tag":"v1.2.3","sizeBytes":18446744073709551615,)"
              R"("digest":null,"code":-1603,"pid":4294967295,"ok":true,"list":["b","a"],)"
              R"("empty":{},"none":[]},"alpha":false})");
    EXPECT_EQ(compact(object({{"type", "Started"}})), R"({"type":"Started"})");
    // An empty initializer list still yields an object, written "{}", not null or [].
    EXPECT_EQ(compact(object({})), "{}");
    EXPECT_EQ(compact(OrderedJson::array()), "[]");
}

// Pretty form indents two spaces per nesting level, puts ": " after each key, and ends at the
// closing brace with no trailing newline.
TEST(JsonWrite, PrettyGolden) {
    const OrderedJson state = object({
        {"schemaVersion", 1},
        {"step", "server"},
        {"role", nullable(std::optional<std::string>())},
        {"serverUrl", ""},
        {"deviceName", ""},
    });
    EXPECT_EQ(pretty(state),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"step\": \"server\",\n"
              "  \"role\": null,\n"
              "  \"serverUrl\": \"\",\n"
              "  \"deviceName\": \"\"\n"
              "}");

    // Empty containers stay on one line even in pretty form. A non-empty array puts each element
    // on its own line, one level deeper than its key.
    EXPECT_EQ(pretty(sample_record()),
              "{\n"
              "  \"type\": \"AssetResolved\",\n"
              "  \"data\": {\n"
              "    \"tag\": \"v1.2.3\",\n"
              "    \"sizeBytes\": 18446744073709551615,\n"
              "    \"digest\": null,\n"
              "    \"code\": -1603,\n"
              "    \"pid\": 4294967295,\n"
              "    \"ok\": true,\n"
              "    \"list\": [\n"
              "      \"b\",\n"
              "      \"a\"\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"none\": []\n"
              "  },\n"
              "  \"alpha\": false\n"
              "}");
}

// Falsy present values such as "" and false must keep their value and not collapse to null; only
// an empty optional gives null.
TEST(JsonWrite, NullableWritesAbsentAsNullAndPresentAsValue) {
    EXPECT_EQ(compact(nullable(std::optional<std::string>())), "null");
    EXPECT_EQ(compact(nullable(std::optional<std::string>(""))), R"("")");
    EXPECT_EQ(compact(nullable(std::optional<std::int64_t>(-5))), "-5");
    EXPECT_EQ(compact(nullable(std::optional<bool>(false))), "false");
    EXPECT_EQ(compact(nullable(std::optional<bool>())), "null");
}

TEST(JsonWrite, ObjectKeepsFirstPositionOfARepeatedKey) {
    // A repeated key keeps the slot of its first appearance but takes the last value: b stays
    // first with 3, then a with 2.
    EXPECT_EQ(compact(object({{"b", 1}, {"a", 2}, {"b", 3}})), R"({"b":3,"a":2})");
}

// The string rule: \" and \\; \b \f \n \r \t; every other character below
// 0x20 as \u00 and two lower-case hex digits; DEL, "/" and all non-ASCII
// characters raw. nlohmann's serializer follows it as is, so the helpers add
// no escaping of their own.
TEST(JsonWrite, StringEscapingFollowsTheWireRule) {
    for (int byte = 0; byte < 0x80; ++byte) {
        const std::string input(1, static_cast<char>(byte));
        std::string expected;
        switch (byte) {
            case '"':
                expected = R"(\")";
                break;
            case '\\':
                expected = R"(\\)";
                break;
            case '\b':
                expected = R"(\b)";
                break;
            case '\f':
                expected = R"(\f)";
                break;
            case '\n':
                expected = R"(\n)";
                break;
            case '\r':
                expected = R"(\r)";
                break;
            case '\t':
                expected = R"(\t)";
                break;
            default:
                expected = byte < 0x20 ? fmt::format("\\u{:04x}", byte) : input;
        }
        SCOPED_TRACE(byte);
        EXPECT_EQ(compact(OrderedJson(input)), "\"" + expected + "\"");
        // The same escaping must apply to object keys, not only to values.
        EXPECT_EQ(compact(object({{input, 0}})), "{\"" + expected + "\":0}");
    }

    // Each multi-byte case is checked in both compact and pretty form, and a bare string must come
    // out the same in both.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"\x01\x1f\x7f", R"("\u0001\u001f)"
                         "\x7f\""},
        {"a/b", R"("a/b")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                            // é
        {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\""},                  // C1 controls
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029
        {"\xEF\xBB\xBF\xEF\xBF\xBF", "\"\xEF\xBB\xBF\xEF\xBF\xBF\""},  // BOM, U+FFFF
        {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},  // emoji
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(compact(OrderedJson(c.input)), c.expected);
        EXPECT_EQ(pretty(OrderedJson(c.input)), c.expected);
    }
}

// Invalid UTF-8 never throws; each maximal ill-formed subpart becomes one
// U+FFFD, exactly as utf8::lossy does, in values and in keys alike.
TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    // Every input holds at least one ill-formed UTF-8 sequence.
    const std::string inputs[] = {
        "\xC3\x28",
        "a\x80z",
        "\xC0\xAF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xE2\x82",
        "\xE2\x82x",
        "\xF4\x90\x80\x80",
        "\xF5",
        "\xF0\x9F\x98",
        "x\xFFy",
        "ok\xC3",
        "\xF0\x9F\x98\x80\xFF\xF0\x9F\x98\x80",
    };
    for (const auto& input : inputs) {
        const std::string replaced = utf8::lossy(input);
        SCOPED_TRACE(replaced);
        // If lossy left an input unchanged, the checks below would pass without exercising any
        // replacement, so the case stops here.
        ASSERT_NE(replaced, input);
        EXPECT_EQ(compact(OrderedJson(input)), "\"" + replaced + "\"");
        EXPECT_EQ(compact(object({{input, input}})), "{\"" + replaced + "\":\"" + replaced + "\"}");
        // Pretty form of a one-element array puts the element alone on a line, indented two
        // spaces.
        EXPECT_EQ(pretty(OrderedJson::array({input})), "[\n  \"" + replaced + "\"\n]");
    }
}

}  // namespace
}  // namespace veltaro::json_write
