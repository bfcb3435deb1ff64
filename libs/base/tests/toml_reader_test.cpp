#include "veltaro/base/toml_reader.hpp"

#include "veltaro/base/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro::toml_reader {
namespace {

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
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.expected);
    }
    auto ok = parse("a = 1\n[b]\nc = \"d\"\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);
}

TEST(TomlReader, ScalarAccessNeverConverts) {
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
    auto doc = parse("b = 1\n\"\xC3\xA9\" = 2\nB = 3\na-b = 4\na = 5\nab = 6\n\"a b\" = 7\n");
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> keys;
    for (const Entry& e : sorted_entries(*doc)) {
        keys.emplace_back(e.key);
        EXPECT_EQ(e.value, doc->get(e.key));
        EXPECT_EQ(e.key_node->str(), e.key);
    }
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
    const auto r =
        record::read_struct(record::View::toml(built), "Port", {record::required("v", port)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid type: string \"text\", expected u16");
}

}  // namespace
}  // namespace veltaro::toml_reader
