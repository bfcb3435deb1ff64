/*
 * Exercises the TOML reader. parse turns text into a toml::table, or into an error whose text
 * names the problem and ends with its line and column. integer_of, float_of, bool_of and string_of
 * return a value only when a node holds exactly that type. sorted_entries lists a table's keys in
 * byte order together with their key and value nodes, and place_of says where a node was parsed.
 * The last test builds inputs of a chosen nesting depth from small string helpers and checks that
 * parse refuses anything deeper than 128 levels.
 */
#include "veltaro/base/toml_reader.hpp"

#include "veltaro/base/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace veltaro::toml_reader {
namespace {

// Each case pairs malformed input with the full error text, so both the wording and the trailing
// "at line L column C" are fixed; the last number is one past the largest signed 64-bit value.
TEST(TomlReader, ParseErrorsKeepTheDescriptionAndSayWhere) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a = 1\na = 2\n",
         "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 "
         "column 5"},
        {"[t]\nb = 1\n[t]\n",
         "Error while parsing table header: cannot redefine existing table 't' at line 3 column 1"},
        {"x = \n",
         "Error while parsing key-value pair: expected value, saw '\\n' at line 1 column 5"},
        {"k = \"\xFF\"\n", "Encountered invalid utf-8 sequence at line 1 column 5"},
        {"n = 9223372036854775808\n",
         "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 "
         "bits at line 1 column 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        // ASSERT_FALSE ends the test on an unexpected success, so error() is read only from a
        // failed result.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.expected);
    }
    // The size is two because the top level holds only a and the table b; c lives inside b.
    auto ok = parse("a = 1\n[b]\nc = \"d\"\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);
}

TEST(TomlReader, ScalarAccessNeverConverts) {
    // The date and the array are here so that there are nodes that none of the four accessors
    // accept.
    auto doc = parse("i = 1\nf = 1.0\nb = true\ns = \"1\"\nd = 2024-01-02\na = [1]\n");
    ASSERT_TRUE(doc.ok());
    const toml::table& t = *doc;
    struct Case {
        const char* key;
        bool is_int, is_float, is_bool, is_string;
    } cases[] = {
        {"i", true, false, false, false},  {"f", false, true, false, false},
        {"b", false, false, true, false},  {"s", false, false, false, true},
        {"d", false, false, false, false}, {"a", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const toml::node& n = *t.get(c.key);
        // Checking all four accessors for every key shows that no conversion happens: 1 is not a
        // float, 1.0 is not an integer, and the string "1" is neither.
        EXPECT_EQ(integer_of(n).has_value(), c.is_int);
        EXPECT_EQ(float_of(n).has_value(), c.is_float);
        EXPECT_EQ(bool_of(n).has_value(), c.is_bool);
        EXPECT_EQ(string_of(n).has_value(), c.is_string);
    }
    EXPECT_EQ(*integer_of(*t.get("i")), 1);
    EXPECT_EQ(*float_of(*t.get("f")), 1.0);
    EXPECT_TRUE(*bool_of(*t.get("b")));
    EXPECT_EQ(*string_of(*t.get("s")), "1");
}

TEST(TomlReader, SortedEntriesUseByteOrder) {
    // The keys mix upper and lower case, a quoted key with a space, a bare key with a dash, a key
    // that is a prefix of others, and a key whose first byte is above 0x7F.
    auto doc = parse("b = 1\n\"\xC3\xA9\" = 2\nB = 3\na-b = 4\na = 5\nab = 6\n\"a b\" = 7\n");
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> keys;
    for (const Entry& e : sorted_entries(*doc)) {
        keys.emplace_back(e.key);
        // Each entry's value is the very node that get returns for the key, and the key node's
        // text equals the key.
        EXPECT_EQ(e.value, doc->get(e.key));
        EXPECT_EQ(e.key_node->str(), e.key);
    }
    // Keys compare as plain bytes. "B" (0x42) precedes every lowercase key, and "a" precedes its
    // extensions. Space (0x20) sorts before '-' (0x2D), which sorts before 'b', giving "a b",
    // "a-b", "ab". The key with the high first byte comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a b", "a-b", "ab", "b", "\xC3\xA9"}));
}

TEST(TomlReader, PlacesComeFromTheParsedText) {
    auto doc = parse("\n  key = [1, 2]\n");
    ASSERT_TRUE(doc.ok());
    const auto entries = sorted_entries(*doc);
    ASSERT_EQ(entries.size(), 1u);
    const auto key_place = place_of(*entries[0].key_node);
    const auto value_place = place_of(*entries[0].value);
    ASSERT_TRUE(key_place && value_place);
    EXPECT_EQ(key_place->line, 2u);
    EXPECT_EQ(key_place->column, 3u);
    EXPECT_EQ(value_place->line, 2u);
    EXPECT_EQ(value_place->column, 9u);

    // A table built in memory has no place, and record messages about it
    // carry no position.
    toml::table built{{"v", "text"}};
    EXPECT_FALSE(place_of(built).has_value());
    std::uint16_t port = 0;
    // Reading the string "v" as a u16 fails. Because the built table has no place, the message
    // carries no "at line" suffix.
    const auto r = record_reader::read_struct(record_reader::View::toml(built), "Port",
                                              {record_reader::required("v", port)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid type: string \"text\", expected u16");
}

}  // namespace
}  // namespace veltaro::toml_reader

namespace veltaro::toml_reader {
namespace {

// `count` copies of `piece`.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// A table header of `keys` dotted keys: [k.k.k].
std::string header_of(std::size_t keys) {
    std::string header = "[";
    // Expects at least one key: keys - 1 "k." pieces and then a closing "k", so header_of(3) gives
    // "[k.k.k]\n".
    header += repeat("k.", keys - 1);
    header += "k]\n";
    return header;
}

// Arrays nested `levels` deep: [[[]]].
std::string arrays_of(std::size_t levels) {
    return repeat("[", levels) + repeat("]", levels);
}

// Inline tables nested `levels` deep: {k = {k = {}}}.
std::string inline_tables_of(std::size_t levels) {
    // Wraps an empty table in levels - 1 "{k = " pieces, so inline_tables_of(3) gives "{k = {k =
    // {}}}"; it expects levels of at least 1.
    return repeat("{k = ", levels - 1) + "{}" + repeat("}", levels - 1);
}

// Arrays of tables, each inside the last: [[k]], [[k.k]], ..., `levels` headers.
std::string array_table_headers(std::size_t levels) {
    std::string out;
    for (std::size_t i = 1; i <= levels; ++i)
        out += "[[" + repeat("k.", i - 1) + "k]]\n";
    return out;
}

std::string outcome(const Result<toml::table>& r) {
    // Reduces a result to "ok" or to its error text, so each case compares one string.
    return r.ok() ? "ok" : r.error().text();
}

TEST(TomlReader, NestingDeeperThanTheJsonReaderAllowsIsRefused) {
    // The document's own table is level 1; 127 levels more are allowed.
    const std::string refused = "nesting deeper than 128 levels at line ";
    // Worked columns. '[' fills column 1 and each "k." two more, so the 128th header key sits at 2
    // + 2·127 = 256. A bare dotted key of 129 keys fails at its 128th key, column 1 + 2·127 = 255,
    // the key that would open level 129. After "v = ", the 128th '[' is at 5 + 127 = 132, and the
    // 128th "{k = " is at 5 + 5·127 = 640. Inputs of 50,000 levels fail at those same columns.
    struct Case {
        const char* name;
        // Each array-of-tables header adds two levels, so 63 headers reach 127. The 64th key of
        // the next header, at column 3 + 2·63 = 129, is refused. A plain header below them may add
        // x but not y, which is at column 130.
        std::string text;
        std::string expected;
    } cases[] = {
        // Each key of a table header opens a table.
        {"header of 127 keys", header_of(127), "ok"},
        {"header of 128 keys", header_of(128), refused + "1 column 256"},
        {"header of 50,000 keys", "a = 1\n\n" + header_of(50'000), refused + "3 column 256"},
        // Each key of a dotted key but the last opens a table, below the
        // header's table.
        {"dotted key of 128 keys", repeat("k.", 127) + "k = 1\n", "ok"},
        {"dotted key of 129 keys", repeat("k.", 128) + "k = 1\n", refused + "1 column 255"},
        {"dotted key below a header, up to the limit",
         header_of(100) + repeat("k.", 27) + "k = 1\n", "ok"},
        {"dotted key below a header, one level more",
         header_of(100) + repeat("k.", 27) + "k = []\n", refused + "2 column 59"},
        // Arrays and inline tables of values.
        {"array 127 deep", "v = " + arrays_of(127) + "\n", "ok"},
        {"array 128 deep", "v = " + arrays_of(128) + "\n", refused + "1 column 132"},
        {"array 50,000 deep", "v = " + arrays_of(50'000) + "\n", refused + "1 column 132"},
        {"array over lines", "v = [\n  # [[[[\n  " + arrays_of(127) + "\n]\n",
         refused + "3 column 129"},
        {"inline table 127 deep", "v = " + inline_tables_of(127) + "\n", "ok"},
        {"inline table 50,000 deep", "v = " + inline_tables_of(50'000) + "\n",
         refused + "1 column 640"},
        {"inline tables and arrays mixed", "v = " + repeat("{k = [", 64) + "\n",
         refused + "1 column 388"},
        {"dotted key in an inline table", "v = {" + repeat("k.", 127) + "k = 1}\n",
         refused + "1 column 258"},
        // An array of tables is two levels, the array and its element; a
        // later header steps through both.
        {"arrays of tables 63 deep", array_table_headers(63), "ok"},
        {"arrays of tables 64 deep", array_table_headers(64), refused + "64 column 129"},
        {"table below arrays of tables", array_table_headers(63) + "[" + repeat("k.", 63) + "x]\n",
         "ok"},
        {"table below arrays of tables, one level more",
         array_table_headers(63) + "[" + repeat("k.", 63) + "x.y]\n", refused + "64 column 130"},
        {"quoted keys name the same arrays of tables",
         array_table_headers(63) + "[" + repeat(R"("k".)", 61) + R"('k'."\u006B".x.y])" + "\n",
         refused + "64 column 261"},
        // Strings and comments are not measured, whatever they hold.
        {"brackets in strings and comments",
         "a = \"" + arrays_of(200) + "\"\n" +                        //
             "b = '" + repeat("{", 200) + "'\n" +                    //
             "# " + header_of(200) +                                 //
             "c = \"\"\"\n" + header_of(200) + R"(\""""")" + "\n" +  //
             "d = '''\n" + arrays_of(200) + "''''\n" +               //
             "\"" + repeat("k.", 200) + "\" = 1\n",
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(parse(c.text)), c.expected);
    }
}

}  // namespace
}  // namespace veltaro::toml_reader
