/*
 * Tests emit, which turns a Table built through add, add_array, add_table, add_table_array and
 * append into TOML text, or into an error naming the bad key or value. A golden document and a
 * table of small layouts pin the exact text: entries before sections, headers only where needed,
 * blank lines between sections. Another table pins the error messages for invalid UTF-8, integers
 * above the signed 64-bit range and duplicate keys. The round-trip tests parse emitted text with
 * toml++ and compare every value recursively with the model Table, for fixed documents and 300
 * seeded random ones.
 */
#include "veltaro/base/toml_emit.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace veltaro::toml_emit {
namespace {

using Strings = std::vector<std::string>;

// Every control byte, the two characters that need a backslash, DEL, then
// non-ASCII text that must stay raw (é, ☕, 😀, U+2028).
std::string hostile_text() {
    std::string s;
    for (int c = 0; c < 0x20; ++c)
        s += static_cast<char>(c);
    s += "\"\\\x7F";
    s += "é☕😀\u2028";
    return s;
}

// Exercises each value kind and key form. An absent optional is dropped but an optional empty
// string is kept. Arrays print as [] when empty, inline with one element, and one element per line
// with a trailing comma otherwise. Keys with a blank, a dot, nothing or non-ASCII are quoted.
Table golden_document() {
    Table doc;
    doc.add("name", "sample");
    doc.add("count", 3u);
    doc.add("offset", -42);
    // Equals the largest signed 64-bit value, the largest unsigned value emit accepts.
    doc.add("largest", std::uint64_t{9223372036854775807u});
    doc.add("smallest", std::numeric_limits<std::int64_t>::min());
    doc.add("enabled", true);
    doc.add("ws_url", std::optional<std::string>());  // holds nothing: left out
    doc.add("label", std::optional<std::string>(""));
    doc.add("port", std::optional<std::uint16_t>(22));
    doc.add("empty", Strings{});
    doc.add("one", Strings{"solo"});
    doc.add("many", Strings{"a", "b"});
    doc.add_array("mixed", {7, false, "x"});
    doc.add("quoted key", "q");
    doc.add("", "empty key");
    doc.add("dotted.key", 1);
    doc.add("café", "non-ASCII key");
    doc.add("hostile", hostile_text());

    Table& server = doc.add_table("server");
    server.add("url", "https://example.test");
    server.add_table("tls").add("verify", true);
    // Though added after the [server] table, this entry is printed before it, since a key after a
    // header would belong to that table.
    doc.add("after_table", "still top-level");

    // So no [apps] header appears; its sub-tables open with [apps.bash] and [apps."two words"].
    Table& apps = doc.add_table("apps");  // no entries of its own
    Table& bash = apps.add_table("bash");
    bash.add("command", Strings{"bash"});
    bash.add("label", "New bash session");
    apps.add_table("two words").add("command", Strings{"tmux", "new"});

    // With no entries and no sub-tables, only its header is printed.
    doc.add_table("empty_table");
    doc.add_table("we\"ird\tkey").add("k", "v");

    Table& acl = doc.add_table("acl");
    acl.add("enabled", true);
    // Printed inline as rules = [] inside [acl], since zero elements have no [[...]] header.
    acl.add_table_array("rules");  // no elements

    TableArray& routes = doc.add_table_array("routes");
    Table& r1 = routes.append();
    r1.add("id", "r1");
    Table& ports = r1.add_table("port");
    ports.add("low", std::uint16_t{443});
    ports.add("high", std::uint16_t{443});
    Table& r2 = routes.append();
    r2.add("id", "r2");
    // meta has only a sub-table, so only [routes.meta.deep] is printed.
    r2.add_table("meta").add_table("deep").add("x", 1);
    r2.add_table_array("hops").append().add("via", "a");
    // Still printed as a bare [[routes]] header, or toml++ would read two elements instead of
    // three.
    routes.append();  // an element without entries
    return doc;
}

const char* const kGolden = R"toml(name = "sample"
count = 3
offset = -42
largest = 9223372036854775807
smallest = -9223372036854775808
enabled = true
label = ""
port = 22
empty = []
one = ["solo"]
many = [
    "a",
    "b",
]
mixed = [
    7,
    false,
    "x",
]
"quoted key" = "q"
"" = "empty key"
"dotted.key" = 1
"café" = "non-ASCII key"
hostile = "\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000B\f\r\u000E\u000F\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001A\u001B\u001C\u001D\u001E\u001F\"\\\u007F)toml"
                            "é☕😀\u2028"
                            R"toml("
after_table = "still top-level"

[server]
url = "https://example.test"

[server.tls]
verify = true

[apps.bash]
command = ["bash"]
label = "New bash session"

[apps."two words"]
command = [
    "tmux",
    "new",
]

[empty_table]

["we\"ird\tkey"]
k = "v"

[acl]
enabled = true
rules = []

[[routes]]
id = "r1"

[routes.port]
low = 443
high = 443

[[routes]]
id = "r2"

[routes.meta.deep]
x = 1

[[routes.hops]]
via = "a"

[[routes]]
)toml";

// The bound holds for every character, and the control characters and DEL
// reach it, so no tighter one would do.
TEST(TomlEmit, NoStringIsLongerThanItsBound) {
    // Every single ASCII byte plus four non-ASCII characters of two, three, four and three bytes.
    std::vector<std::string> characters;
    for (int c = 0; c < 0x80; ++c)
        characters.emplace_back(1, static_cast<char>(c));
    for (const char* text : {"é", "☕", "😀", "\u2028"})
        characters.emplace_back(text);
    std::size_t at_the_bound = 0;
    for (const std::string& character : characters) {
        SCOPED_TRACE(::testing::PrintToString(character));
        Table doc;
        doc.add("k", character);
        auto text = emit(doc);
        ASSERT_TRUE(text.ok()) << text.error().text();
        // Subtracts the 5 bytes of "k = " and the newline, leaving the quoted string with its
        // quotes.
        const std::size_t string_bytes = text->size() - std::string_view("k = \n").size();
        EXPECT_LE(string_bytes, max_basic_string_bytes(character.size()));
        at_the_bound += string_bytes == max_basic_string_bytes(character.size());
    }
    // The 32 control characters below 0x20 but the five with a short
    // escape, and DEL.
    EXPECT_EQ(at_the_bound, 32u - 5u + 1u);
}

// Any change in ordering, quoting, blank lines or array layout breaks this exact comparison.
TEST(TomlEmit, GoldenNestedDocument) {
    const auto text = emit(golden_document());
    ASSERT_TRUE(text.ok()) << text.error().chain_text();
    EXPECT_EQ(*text, kGolden);
}

// The cases show that output starts with no blank line, that a table with no entries prints no
// header of its own when it has sub-tables, and that blank lines come only between sections.
TEST(TomlEmit, SectionLayout) {
    const struct {
        const char* name;
        std::function<void(Table&)> build;
        std::string expected;
    } cases[] = {
        {"empty document", [](Table&) {}, ""},
        {"sections only: no leading blank line", [](Table& d) { d.add_table("a").add("x", 1); },
         "[a]\nx = 1\n"},
        {"empty table is its header alone", [](Table& d) { d.add_table("a"); }, "[a]\n"},
        {"header-less table above an empty one", [](Table& d) { d.add_table("a").add_table("b"); },
         "[a.b]\n"},
        {"table holding only an array of tables",
         [](Table& d) { d.add_table("a").add_table_array("b").append().add("x", 1); },
         "[[a.b]]\nx = 1\n"},
        {"array of tables without elements", [](Table& d) { d.add_table_array("a"); }, "a = []\n"},
        {"element without entries keeps its header",
         [](Table& d) {
             // The second element has no entries but a sub-table, and it still needs its own
             // [[a]]; without it, [a.b] would attach to the first element.
             auto& list = d.add_table_array("a");
             list.append();
             list.append().add_table("b").add("x", 1);
         },
         "[[a]]\n\n[[a]]\n\n[a.b]\nx = 1\n"},
        {"entries added after a sub-table stay in the table's section",
         [](Table& d) {
             // y is printed under [a] before [a.b], although it was added after the sub-table.
             Table& a = d.add_table("a");
             a.add_table("b").add("x", 1);
             a.add("y", 2);
         },
         "[a]\ny = 2\n\n[a.b]\nx = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table doc;
        c.build(doc);
        const auto text = emit(doc);
        ASSERT_TRUE(text.ok()) << text.error().chain_text();
        EXPECT_EQ(*text, c.expected);
    }
}

// Error paths join keys with dots, add [index] for elements, and quote keys that need it.
TEST(TomlEmit, RefusesWhatHasNoValidTomlForm) {
    const struct {
        const char* name;
        std::function<void(Table&)> build;
        std::string message;
    } cases[] = {
        {"invalid UTF-8 value", [](Table& d) { d.add("name", "bad\xFF"); },
         "TOML value of `name` is not valid UTF-8"},
        {"truncated sequence in an array element",
         [](Table& d) {
             d.add("list", Strings{"ok", "caf\xC3"});
         },
         "TOML value of `list[1]` is not valid UTF-8"},
        {"invalid UTF-8 key, shown replaced", [](Table& d) { d.add("k\xC0\xAF", 1); },
         "TOML key `\"k\uFFFD\uFFFD\"` is not valid UTF-8"},
        {"invalid UTF-8 in a header segment",
         [](Table& d) { d.add_table("ok").add_table("t\xED\xA0\x80").add("a", 1); },
         "TOML key `ok.\"t\uFFFD\uFFFD\uFFFD\"` is not valid UTF-8"},
        {"invalid UTF-8 inside an element of an array of tables",
         [](Table& d) {
             auto& orgs = d.add_table_array("orgs");
             orgs.append().add("label", "first");
             orgs.append().add("label", "\x80");
         },
         "TOML value of `orgs[1].label` is not valid UTF-8"},
        {"unsigned integer above the signed 64-bit range",
         [](Table& d) {
             // One above the largest signed 64-bit value, the smallest value refused.
             d.add_table("stats").add("last_crash_unix", std::uint64_t{9223372036854775808u});
         },
         "TOML value of `stats.last_crash_unix`: integer 9223372036854775808 is above the "
         "largest TOML integer 9223372036854775807"},
        {"largest unsigned integer in an array",
         [](Table& d) {
             d.add("sizes",
                   std::vector<std::uint64_t>{1, std::numeric_limits<std::uint64_t>::max()});
         },
         "TOML value of `sizes[1]`: integer 18446744073709551615 is above the largest TOML "
         "integer 9223372036854775807"},
        {"key given twice",
         [](Table& d) {
             d.add("a", 1);
             d.add("a", "x");
         },
         "TOML key `a` is given twice"},
        {"table under the key of an entry",
         [](Table& d) {
             // A key is refused a second time whatever kind of value it holds, here a scalar and
             // then a table.
             d.add("server", "x");
             d.add_table("server");
         },
         "TOML key `server` is given twice"},
        {"key twice in an element",
         [](Table& d) {
             Table& e = d.add_table_array("routes").append();
             e.add("quoted key", 1);
             e.add_table_array("quoted key");
         },
         "TOML key `routes[0].\"quoted key\"` is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table doc;
        // A valid entry comes first, so the error must come from the case's content, not from the
        // document's start.
        doc.add("first", "valid");
        c.build(doc);
        const auto text = emit(doc);
        // If emit succeeded anyway, the produced text is printed.
        ASSERT_FALSE(text.ok()) << *text;
        EXPECT_EQ(text.error().text(), c.message);
    }
}

// --- Round trip through toml++ ---------------------------------------------

void expect_scalar(const Scalar& scalar, const toml::node& node, const std::string& where) {
    // String and bool are compared directly. Every other alternative is an integer kind, cast to
    // int64 to match toml++'s integer; this holds only because emit refuses values above the
    // signed range.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                ASSERT_TRUE(node.is_string()) << where;
                EXPECT_EQ(node.as_string()->get(), v) << where;
            } else if constexpr (std::is_same_v<V, bool>) {
                ASSERT_TRUE(node.is_boolean()) << where;
                EXPECT_EQ(node.as_boolean()->get(), v) << where;
            } else {
                ASSERT_TRUE(node.is_integer()) << where;
                EXPECT_EQ(node.as_integer()->get(), static_cast<std::int64_t>(v)) << where;
            }
        },
        scalar.value());
}

// Comparing sizes catches keys toml++ sees but the model lacks; the loop then checks each model
// key. where grows as "/key" and "[i]" so a failure names its place. An ASSERT here returns only
// from this call, so the caller goes on.
void expect_same(const Table& model, const toml::table& parsed, const std::string& where) {
    EXPECT_EQ(parsed.size(), model.entries().size()) << where;
    for (const Entry& e : model.entries()) {
        const std::string at = where + "/" + e.key;
        const toml::node* node = parsed.get(e.key);
        ASSERT_NE(node, nullptr) << "missing " << at;
        if (const auto* s = std::get_if<Scalar>(&e.value)) {
            expect_scalar(*s, *node, at);
        } else if (const auto* a = std::get_if<Array>(&e.value)) {
            ASSERT_TRUE(node->is_array()) << at;
            const toml::array& arr = *node->as_array();
            ASSERT_EQ(arr.size(), a->size()) << at;
            for (size_t i = 0; i < a->size(); ++i)
                expect_scalar((*a)[i], arr[i], at);
        } else if (const auto* t = std::get_if<Table>(&e.value)) {
            ASSERT_TRUE(node->is_table()) << at;
            expect_same(*t, *node->as_table(), at);
        } else {
            const auto& elements = std::get<TableArray>(e.value).elements();
            ASSERT_TRUE(node->is_array()) << at;
            const toml::array& arr = *node->as_array();
            ASSERT_EQ(arr.size(), elements.size()) << at;
            size_t i = 0;
            for (const Table& element : elements) {
                ASSERT_TRUE(arr[i].is_table()) << at << "[" << i << "]";
                expect_same(element, *arr[i].as_table(), at + "[" + std::to_string(i) + "]");
                ++i;
            }
        }
    }
}

// toml::parse throws on text it refuses; the failure reports toml++'s reason and line and prints
// the whole text.
void expect_round_trip(const Table& doc) {
    const auto text = emit(doc);
    ASSERT_TRUE(text.ok()) << text.error().chain_text();
    try {
        const toml::table parsed = toml::parse(*text);
        expect_same(doc, parsed, "");
    } catch (const toml::parse_error& e) {
        FAIL() << "toml++ refused the text: " << e.description() << " at line "
               << e.source().begin.line << "\n"
               << *text;
    }
}

// Documents in the shapes the configuration files take: the enrolled tunnel
// client's three strings, and a daemon configuration with its access list
// (an array of tables whose elements hold sub-tables), its application map
// (a table with only sub-tables) and its lists of records.
Table tunnel_client_document() {
    // One value holds a quote, a backslash and a newline, another non-ASCII letters and an emoji.
    Table doc;
    doc.add("server_url", "https://veltaro.example/");
    doc.add("tunnel_client_token", "tok\"en\\with\nbreaks");
    doc.add("machine_name", "Zoë's laptop 😀");
    return doc;
}

Table daemon_document() {
    Table doc;
    doc.add("server_url", "https://veltaro.example");
    doc.add("machine_name", "");
    doc.add("ssh_authorized_keys", Strings{"ssh-ed25519 AAAA one", "ssh-ed25519 BBBB two"});
    // The largest 32-bit unsigned value, which fits the signed 64-bit range.
    doc.add("crash_count", std::uint32_t{4294967295u});
    Table& acl = doc.add_table("forward_acl");
    acl.add("enabled", false);
    TableArray& rules = acl.add_table_array("allowlist");
    for (const char* host : {"gateway", "*.internal"}) {
        Table& rule = rules.append();
        rule.add("proto", "tcp");
        Table& pattern = rule.add_table("host_pattern");
        pattern.add("kind", "exact");
        pattern.add("value", host);
        Table& range = rule.add_table("port_range");
        range.add("low", std::uint16_t{0});
        range.add("high", std::uint16_t{65535});
    }
    Table& apps = doc.add_table("virtual_desktop_apps");
    apps.add("enabled", true);
    Table& allow = apps.add_table("allowlist");
    // The empty and dotted names force quoted segments in the [virtual_desktop_apps.allowlist.…]
    // headers.
    for (const char* name : {"", "B", "a.b", "bash"}) {
        Table& app = allow.add_table(name);
        app.add("command", Strings{"bash", "-l"});
        app.add("tmux", true);
    }
    doc.add("advertise_local_subnets", true);
    TableArray& orgs = doc.add_table_array("orgs");
    for (int i = 0; i < 2; ++i) {
        Table& org = orgs.append();
        org.add("label", "org" + std::to_string(i));
        org.add("overlay_advertised_routes", Strings{"10.0.0.0/8"});
    }
    return doc;
}

TEST(TomlEmit, TomlppReadsEveryEmittedDocumentBackToTheSameValues) {
    for (const auto& doc : {golden_document(), tunnel_client_document(), daemon_document()}) {
        expect_round_trip(doc);
    }
}

// Random documents over awkward keys and texts: every table kind nested in
// every other, keys needing quotes, texts with every escape.
class RandomDocuments {
  public:
    // Seeding the engine makes each run build the same sequence of documents, so a failure can be
    // reproduced.
    explicit RandomDocuments(unsigned seed) : rng_(seed) {}

    Table document() {
        Table doc;
        fill(doc, 0);
        return doc;
    }

  private:
    // Uniform over 0 to n-1; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string text(int max_pieces) {
        static const char* const pieces[] = {
            "a",    "Z",    "0",  "_",  "-",  ".",      " ",
            "=",    "[",    "]",  "#",  "'",  "\"",     "\\",
            "\t",   "\n",   "\r", "\b", "\f", "\x01",   "\x1B",
            "\x1F", "\x7F", "é",  "☕",  "😀",  "\u2028", "\xEF\xBF\xBF",
            "key",  "true", "1",
        };
        std::string s;
        // Between 0 and max_pieces pieces, so empty keys and texts occur.
        const int n = pick(max_pieces + 1);
        for (int i = 0; i < n; ++i)
            s += pieces[pick(std::size(pieces))];
        return s;
    }

    // Five kinds, equally likely: text, bool, any signed 64-bit value, unsigned values up to the
    // signed maximum so emit never refuses them, and the small values -1, 0 and 1.
    Scalar scalar() {
        switch (pick(5)) {
            case 0:
                return text(6);
            case 1:
                return pick(2) == 0;
            case 2:
                return std::int64_t{std::uniform_int_distribution<std::int64_t>(
                    std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max())(rng_)};
            case 3:
                return std::uniform_int_distribution<std::uint64_t>(
                    0, std::numeric_limits<std::int64_t>::max())(rng_);
            default:
                return pick(3) - 1;
        }
    }

    void fill(Table& t, int depth) {
        // A repeated key is skipped, so a table may get fewer than n entries, but emit never meets
        // a key given twice.
        std::set<std::string> used;
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
            std::string key = text(3);
            if (!used.insert(key).second)
                continue;
            // From depth 3 on only scalars and arrays are picked, so at most three levels of
            // tables or table arrays nest below the root.
            const int kind = depth >= 3 ? pick(2) : pick(4);
            if (kind == 0) {
                t.add(std::move(key), scalar());
            } else if (kind == 1) {
                Array values;
                // 0 to 3 elements, so empty arrays are covered too.
                for (int j = pick(4); j > 0; --j)
                    values.push_back(scalar());
                t.add_array(std::move(key), std::move(values));
            } else if (kind == 2) {
                fill(t.add_table(std::move(key)), depth + 1);
            } else {
                // Zero appends can happen here too, giving an array of tables with no elements.
                TableArray& list = t.add_table_array(std::move(key));
                for (int j = pick(4); j > 0; --j)
                    fill(list.append(), depth + 1);
            }
        }
    }

    std::mt19937 rng_;
};

TEST(TomlEmit, TomlppReadsRandomDocumentsBackToTheSameValues) {
    RandomDocuments random(20240611);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        expect_round_trip(random.document());
        // Stops at the first failing document; SCOPED_TRACE(i) names it, and the rest would only
        // repeat failures.
        if (::testing::Test::HasFailure())
            break;
    }
}

}  // namespace
}  // namespace veltaro::toml_emit
