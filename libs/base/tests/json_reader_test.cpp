/*
 * Exercises json_reader::parse and the Value it returns. Objects keep every member, repeats
 * included, in source order, with 1-based line and column positions. Numbers keep their source
 * text and a kind chosen by range, and strings are unescaped and checked as UTF-8. Each syntax
 * error yields one message ending in the place of the fault. Further cases cover the accepted
 * whitespace, the 128-level nesting cap on very deep input, and deep copying of Values.
 */
#include "veltaro/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace veltaro::json_reader {
namespace {

// On a parse error this logs the message and returns a default Value, which is null, so the caller
// still has a Value to assert on.
Value parse_ok(std::string_view text) {
    auto r = parse(text);
    if (!r) {
        ADD_FAILURE() << "parse failed: " << r.error().text();
        return Value();
    }
    return std::move(r).value();
}

// Returns the sentinel text "<parsed>" on success, so a case that was expected to fail shows a
// mismatch saying it parsed.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    if (r)
        return "<parsed>";
    return r.error().text();
}

TEST(JsonReader, ObjectsKeepEveryMemberInSourceOrderWithPositions) {
    const Value v = parse_ok("{\"b\": 1,\n  \"a\": [true, null],\n  \"b\": \"x\"\n}");
    ASSERT_TRUE(v.is_object());
    const auto members = v.as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");

    EXPECT_EQ(v.position(), (Position{1, 1}));
    EXPECT_EQ(v.end_position(), (Position{4, 1}));
    EXPECT_EQ(members[1].key_position, (Position{2, 3}));
    EXPECT_EQ(members[1].value.position(), (Position{2, 8}));
    EXPECT_EQ(members[1].value.end_position(), (Position{2, 19}));
    const auto items = members[1].value.as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].as_bool());
    // null starts at column 15: after the bracket at 8, true spans columns 9 to 12, the comma is
    // 13 and the space is 14.
    EXPECT_EQ(items[1].position(), (Position{2, 15}));
    EXPECT_TRUE(items[1].is_null());
    EXPECT_EQ(members[2].value.position(), (Position{3, 8}));
}

// find compares unescaped keys exactly, case included, returns the last match among repeats, and
// returns null on a non-object.
TEST(JsonReader, FindTakesTheLaterOfRepeatedKeys) {
    const Value v = parse_ok(R"({"k": 1, "other": 2, "k": "last"})");
    ASSERT_NE(v.find("k"), nullptr);
    EXPECT_EQ(v.find("k")->as_string(), "last");
    EXPECT_EQ(v.find("K"), nullptr);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(parse_ok("[1]").find("k"), nullptr);
    // Keys are unescaped before they are compared.
    EXPECT_NE(parse_ok(R"({"\u006b": 0})").find("k"), nullptr);
}

// An integer stays Unsigned while it fits uint64 (so -0 counts as Unsigned) and Negative while it
// fits int64; one past either limit becomes Float. Any fraction or exponent makes Float, even 1.0,
// and underflow such as 1e-400 rounds to 0 while overflow is an error.
TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        NumberKind kind;
        std::uint64_t unsigned_value;
        std::int64_t negative_value;
        double float_value;
    } cases[] = {
        {"0", NumberKind::Unsigned, 0, 0, 0},
        {"-0", NumberKind::Unsigned, 0, 0, -0.0},
        {"42", NumberKind::Unsigned, 42, 0, 42},
        {"18446744073709551615", NumberKind::Unsigned, UINT64_MAX, 0, 18446744073709551615.0},
        {"18446744073709551616", NumberKind::Float, 0, 0, 18446744073709551616.0},
        {"-1", NumberKind::Negative, 0, -1, -1},
        {"-9223372036854775808", NumberKind::Negative, 0, INT64_MIN, -9223372036854775808.0},
        {"-9223372036854775809", NumberKind::Float, 0, 0, -9223372036854775809.0},
        {"1.5", NumberKind::Float, 0, 0, 1.5},
        {"1.0", NumberKind::Float, 0, 0, 1.0},
        {"1e2", NumberKind::Float, 0, 0, 100},
        {"-2.5E-3", NumberKind::Float, 0, 0, -0.0025},
        {"1e+2", NumberKind::Float, 0, 0, 100},
        {"1e-400", NumberKind::Float, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v = parse_ok(c.text);
        ASSERT_TRUE(v.is_number());
        const Number& n = v.as_number();
        EXPECT_EQ(n.kind, c.kind);
        EXPECT_EQ(n.text, c.text);
        // float_value is filled for every kind, while each integer field is checked only for the
        // kind that owns it.
        EXPECT_EQ(n.float_value, c.float_value);
        if (c.kind == NumberKind::Unsigned) {
            EXPECT_EQ(n.unsigned_value, c.unsigned_value);
        }
        if (c.kind == NumberKind::Negative) {
            EXPECT_EQ(n.negative_value, c.negative_value);
        }
    }
}

TEST(JsonReader, StringsAreUnescaped) {
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // highest code point
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v = parse_ok(c.text);
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(v.as_string(), c.expected);
    }
}

TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPlace) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"", "unexpected end of input, expected a value at line 1 column 1"},
        {"   \n  ", "unexpected end of input, expected a value at line 2 column 3"},
        {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n}", "trailing characters at line 3 column 1"},
        {"truex", "trailing characters at line 1 column 5"},
        {"{}\f", "trailing characters at line 1 column 3"},
        {"{}\xC2\xA0", "trailing characters at line 1 column 3"},
        {"// note\n{}", "comments are not allowed at line 1 column 1"},
        {"[1, /* two */ 2]", "comments are not allowed at line 1 column 5"},
        {"[1 /* two */]", "comments are not allowed at line 1 column 4"},
        {"@", "expected a value at line 1 column 1"},
        {"'a'", "expected a value at line 1 column 1"},
        {"tru", "unexpected end of input in a literal at line 1 column 4"},
        {"nul!", "invalid literal, expected `null` at line 1 column 1"},
        {"[fals]", "invalid literal, expected `false` at line 1 column 2"},
        {"01", "invalid number at line 1 column 1"},
        {"-", "unexpected end of input in a number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 1"},
        {"[1.]", "invalid number at line 1 column 2"},
        {"1e", "unexpected end of input in a number at line 1 column 3"},
        {"[.5]", "expected a value at line 1 column 2"},
        {"+1", "expected a value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 1"},
        {"[-1e400]", "number out of range at line 1 column 2"},
        {"\"abc", "unexpected end of input in a string at line 1 column 5"},
        {"\"a\tb\"", "control character in a string at line 1 column 3"},
        {"\"a\nb\"", "control character in a string at line 1 column 3"},
        {R"("\x")", "invalid escape sequence at line 1 column 2"},
        {R"("\u12G4")", "invalid \\u escape at line 1 column 6"},
        {R"("\ud83d")", "lone surrogate in \\u escape at line 1 column 2"},
        {R"("\ud83dx")", "lone surrogate in \\u escape at line 1 column 2"},
        {R"("\ud83d\u0041")", "lone surrogate in \\u escape at line 1 column 2"},
        {R"("ab\ude00")", "lone surrogate in \\u escape at line 1 column 4"},
        {"\"\xC3\x28\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"a\x80\"", "invalid UTF-8 in a string at line 1 column 3"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xE2\x82\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xE2\x82", "invalid UTF-8 in a string at line 1 column 2"},
        {"\xC3\xA9", "expected a value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1", "unexpected end of input in an array at line 1 column 3"},
        {"[", "unexpected end of input, expected a value at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{a:1}", "expected a string key at line 1 column 2"},
        {"{,}", "expected a string key at line 1 column 2"},
        {"{\"a\":", "unexpected end of input, expected a value at line 1 column 6"},
        {"{\"a\"", "unexpected end of input in an object at line 1 column 5"},
        {"{\"a\":1", "unexpected end of input in an object at line 1 column 7"},
        {"{", "unexpected end of input in an object at line 1 column 2"},
        {"{\n  \"a\": [\r\n    1,\n    x\n  ]\n}", "expected a value at line 4 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.expected);
    }
}

TEST(JsonReader, OnlySpaceTabLineFeedAndCarriageReturnSurroundTheValue) {
    EXPECT_TRUE(parse(" \t\r\n{ \"a\" :\t[ 1 , 2 ]\r\n}\n\n ").ok());
    // Only space, tab, line feed and carriage return count as whitespace, so a vertical tab here
    // is not a value and a form feed after a value is trailing text.
    EXPECT_EQ(parse_error("\v1"), "expected a value at line 1 column 1");
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five characters {"k": so the opening brace of level n sits at column
// 5(n-1)+1; for level 129 that is 641.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"k\":";
    text += "0";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
    EXPECT_TRUE(parse(nested_arrays(127)).ok());
    EXPECT_TRUE(parse(nested_arrays(128)).ok());
    // The error points at the opening bracket that would be level 129, here column 129.
    EXPECT_EQ(parse_error(nested_arrays(129)),
              "nesting deeper than 128 levels at line 1 column 129");
    EXPECT_TRUE(parse(nested_objects(128)).ok());
    EXPECT_EQ(parse_error(nested_objects(129)),
              "nesting deeper than 128 levels at line 1 column 641");
    // Mixed containers count alike.
    std::string mixed;
    // Each pass adds six characters and two levels, so after 64 passes the bracket at column 385
    // is level 129.
    for (int i = 0; i < 64; ++i)
        mixed += "[{\"a\":";
    mixed += "[]";
    for (int i = 0; i < 64; ++i)
        mixed += "}]";
    EXPECT_EQ(parse_error(mixed), "nesting deeper than 128 levels at line 1 column 385");
}

TEST(JsonReader, VeryDeepInputFailsWithoutExhaustingTheStack) {
    // With a million brackets the parse still stops at the 129th, the same place as with exactly
    // 129 levels.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')),
              "nesting deeper than 128 levels at line 1 column 129");
    // A run of braces fails on the second one, since an object must begin with a string key.
    EXPECT_EQ(parse_error(std::string(1'000'000, '{')), "expected a string key at line 1 column 2");
    std::string objects;
    for (int i = 0; i < 200'000; ++i)
        objects += "{\"a\":";
    // The depth error is raised when level 129 opens, before the unterminated input runs out.
    EXPECT_EQ(parse_error(objects), "nesting deeper than 128 levels at line 1 column 641");
}

TEST(JsonReader, ValuesCopyDeeply) {
    Value copy;
    {
        // The original and all its nested members are destroyed before copy is read, so copy must
        // own its own tree.
        const Value original = parse_ok(R"({"list": [1, {"x": "y"}]})");
        copy = original;
    }
    ASSERT_TRUE(copy.is_object());
    EXPECT_EQ(copy.find("list")->as_array()[1].find("x")->as_string(), "y");
    // A default Value is null, the same value parse_ok returns on failure.
    EXPECT_TRUE(Value().is_null());
}

}  // namespace
}  // namespace veltaro::json_reader
