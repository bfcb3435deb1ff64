/*
 * Tests the record reader, which fills C++ structs from JSON text with line and column positions,
 * from an already-parsed JSON argument tree with no positions, or from a TOML table. The sample
 * namespace declares small records and enumerations. Their read_value overloads either hand a
 * field list to read_struct or a name table to read_enum, and Match reads an adjacently tagged
 * choice by hand from a map or a sequence. The helpers outcome and read_ok run one input through a
 * chosen mode and return the error text or the read value. One<T> wraps a scalar in a one-field
 * record so scalar readers can be driven. The cases pin exact message wording, which error wins
 * when several apply, the positional array forms, defaults, and the byte order in which TOML keys
 * are read.
 */
#include "veltaro/base/record_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Small sample records, each written the way the project's records are:
// a field list plus a few lines.
namespace sample {

using veltaro::Result;
namespace record_reader = veltaro::record_reader;

// A record with an aliased field, an optional field and a u64.
struct Package {
    std::string name;
    std::string arch;  // also "flavour" / "platform"
    std::uint64_t size = 0;
    // Read with defaulted, so an absent key and a null both leave it empty. A first null still
    // counts as the field having been seen, so a later repeat is a duplicate.
    std::optional<std::string> digest;
    std::string path;
};

Result<void> read_value(const record_reader::View& v, Package& out) {
    // The order of this list is the positional order for array input and the order in which
    // missing fields are reported. A five-element array maps to name, arch, size, digest, path in
    // that order. Any of the three alias keys fills arch, and two of them in one map count as a
    // duplicate of arch.
    return record_reader::read_struct(
        v, "Package",
        {
            record_reader::required("name", out.name),
            record_reader::required({"arch", "flavour", "platform"}, out.arch),
            record_reader::required("size", out.size),
            record_reader::defaulted("digest", out.digest),
            record_reader::required("path", out.path),
        });
}

enum class Stage { Intro, Setup, Finish };
// The position of each name is the enumerator's value: index 0 is Intro, 1 is Setup, 2 is Finish.
// The order must follow the enum declaration. Matching is exact, so "Intro" or "Setup" is an
// unknown variant.
constexpr std::string_view kStageNames[] = {"intro", "setup", "finish"};
Result<void> read_value(const record_reader::View& v, Stage& out) {
    // The tests show what this accepts: a bare name, or a map with a single key whose value is
    // null, such as {"finish": null}. An empty or multi-key map, a non-null map value, and
    // numbers, nulls or sequences each produce their own message.
    return record_reader::read_enum(v, kStageNames, out);
}

// Every field has a default.
struct Cursor {
    // Defaulted, so it stays 0 when absent. The tests read 4294967295 into it and reject -1 as an
    // invalid value.
    std::uint32_t version = 0;
    Stage stage = Stage::Intro;
    std::optional<std::string> note;
    std::string label;
};

// Every entry is defaulted, so {} and [] both succeed and keep the member initialisers. A
// positional array may stop early: [1, "setup"] fills version and stage and leaves note and label
// untouched. In argument mode an array longer than four, such as five elements, is refused as
// expecting fewer elements.
Result<void> read_value(const record_reader::View& v, Cursor& out) {
    return record_reader::read_struct(v, "Cursor",
                                      {
                                          record_reader::defaulted("version", out.version),
                                          record_reader::defaulted("stage", out.stage),
                                          record_reader::defaulted("note", out.note),
                                          record_reader::defaulted("label", out.label),
                                      });
}

// A raw JSON value and a signed field.
struct Claims {
    std::optional<std::string> who;
    // Keeps any JSON value as a tree that callers navigate themselves. A null reads as empty. A
    // TOML integer is refused with "expected any JSON value".
    std::optional<veltaro::json_reader::Value> scope;
    // Signed 64-bit. INT64_MAX is accepted and -9223372036854775809 is an invalid value. A float
    // such as 1.7e9 is an invalid type even though its value is whole.
    std::optional<std::int64_t> until;
};

Result<void> read_value(const record_reader::View& v, Claims& out) {
    return record_reader::read_struct(v, "Claims",
                                      {
                                          record_reader::defaulted("who", out.who),
                                          record_reader::defaulted("scope", out.scope),
                                          record_reader::defaulted("until", out.until),
                                      });
}

// A TOML-style record: required fields after a defaulted one, a u16, a
// two-member enumeration and a list.
enum class Way { Forward, Socks };
// Only these strings are matched, not the enumerator spellings, so "Forward" fails and "socks5"
// yields Socks. With two names, the message reads "`forward` or `socks5`".
constexpr std::string_view kWayNames[] = {"forward", "socks5"};
Result<void> read_value(const record_reader::View& v, Way& out) {
    return record_reader::read_enum(v, kWayNames, out);
}

// Its member initialisers act as the defaults for defaulted fields. A hop read without enabled
// therefore comes out true and without tags comes out empty.
struct Hop {
    std::string id;
    Way way = Way::Forward;
    // Sixteen-bit range 0..65535: 65535 reads, while 70000 and -1 are invalid values. A TOML
    // float, bool, string or date is an invalid type.
    std::uint16_t port = 0;
    bool enabled = true;
    std::vector<std::string> tags;
};

Result<void> read_value(const record_reader::View& v, Hop& out) {
    // id is defaulted but sits before the required way and port, so a positional array must still
    // reach index 2. ["id"] fails as length 1 expecting 5 elements, while ["id", "socks5", 80]
    // succeeds and defaults enabled and tags.
    return record_reader::read_struct(v, "Hop",
                                      {
                                          record_reader::defaulted("id", out.id),
                                          record_reader::required("way", out.way),
                                          record_reader::required("port", out.port),
                                          record_reader::defaulted("enabled", out.enabled),
                                          record_reader::defaulted("tags", out.tags),
                                      });
}

// A map of names to records.
struct Tool {
    // Required even though the struct could hold an empty vector. A tool entry without argv fails
    // with "missing field `argv`", and that message names no enclosing key.
    std::vector<std::string> argv;
    std::optional<std::string> title;
};

Result<void> read_value(const record_reader::View& v, Tool& out) {
    return record_reader::read_struct(v, "Tool",
                                      {
                                          record_reader::required("argv", out.argv),
                                          record_reader::defaulted("title", out.title),
                                      });
}

struct Toolbox {
    bool enabled = true;
    // std::less<> on strings orders keys byte-wise, so "B" sorts before "a". When the input
    // repeats a key, the later entry replaces the earlier one whole.
    std::map<std::string, Tool, std::less<>> tools;
};

Result<void> read_value(const record_reader::View& v, Toolbox& out) {
    return record_reader::read_struct(v, "Toolbox",
                                      {
                                          record_reader::defaulted("enabled", out.enabled),
                                          record_reader::defaulted("tools", out.tools),
                                      });
}

// An adjacently tagged choice {"kind": ..., "text": ...}, readable with the
// two keys in either order, or positionally as [kind, text].
struct Match {
    // Enumerator values double as indexes into kMatchKinds. The casts at the end of read_value
    // rely on this.
    enum Kind { Exact, Glob } kind = Exact;
    std::string text;
};
constexpr std::string_view kMatchKinds[] = {"exact", "glob"};
// Spliced into invalid-length and invalid-type messages, so the text here is checked verbatim by
// the tests.
constexpr std::string_view kMatchName = "adjacently tagged enum Match";

// Takes the sequence form [kind, text] or the map form with the keys "kind" and "text". Any other
// kind of value is an invalid type that names kMatchName.
Result<void> read_value(const record_reader::View& v, Match& out) {
    if (v.kind() == record_reader::Kind::Sequence) {
        const auto items = v.elements();
        // An empty array fails before any element is read, reporting length 0.
        if (items.empty())
            return record_reader::invalid_length(v, 0, kMatchName);
        // Only a TOML source may give the kind as a numeric index. In TOML, [1, "*.lan"] reads as
        // Glob, and 3 or -1 fail with "expected variant index 0 <= i < 2". In JSON, [1, "x"] is an
        // invalid type for the identifier.
        const bool toml = v.source() == record_reader::Source::Toml;
        // The kind is checked before the length, so ["glob"] reports length 1 only after "glob" is
        // known to be valid.
        VELTARO_TRY(std::size_t kind,
                    record_reader::variant_identifier(items[0], kMatchKinds, toml));
        if (items.size() < 2)
            return record_reader::invalid_length(v, 1, kMatchName);
        VELTARO_TRY_VOID(record_reader::read_value(items[1], out.text));
        out.kind = static_cast<Match::Kind>(kind);
        // Runs only after both elements read cleanly. In argument mode, ["glob", "*.lan", 0]
        // reports length 3. In TOML the extra element is accepted, and JSON text reports trailing
        // characters instead.
        return record_reader::refuse_extra_elements(v, 2);
    }
    if (v.kind() != record_reader::Kind::Map)
        return record_reader::invalid_type(v, kMatchName);
    // Both parts are collected before either is applied, which lets the two keys come in either
    // order.
    std::optional<std::size_t> kind;
    std::optional<record_reader::View> text;
    // Keys other than kind and text fall through both branches and are skipped without being read.
    for (const record_reader::Member& m : v.members()) {
        if (m.key == "kind") {
            if (kind)
                return record_reader::duplicate_field(m, "kind");
            VELTARO_TRY(std::size_t k,
                        record_reader::variant_identifier(m.value, kMatchKinds, false));
            kind = k;
        } else if (m.key == "text") {
            if (text)
                return record_reader::duplicate_field(m, "text");
            text = m.value;  // read once the kind is known
        }
    }
    // Kind is checked before text, so {"other": 1} reports kind and {"kind": "exact"} reports
    // text.
    if (!kind)
        return record_reader::missing_field(v, "kind");
    if (!text)
        return record_reader::missing_field(v, "text");
    // Reading text only here puts its type error after the duplicate checks. {"text": "a", "text":
    // "b", ...} is a duplicate, while {"text": 5, "kind": "glob"} fails on the value.
    VELTARO_TRY_VOID(record_reader::read_value(*text, out.text));
    out.kind = static_cast<Match::Kind>(*kind);
    return {};
}

}  // namespace sample

namespace veltaro::record_reader {
namespace {

using sample::Claims;
using sample::Cursor;
using sample::Hop;
using sample::Match;
using sample::Package;
using sample::Stage;
using sample::Toolbox;

// Text parses JSON text and reports positions. Argument reads an already-parsed JSON tree with no
// position suffix. Toml reads a parsed TOML table, also with positions.
enum class Mode { Text, Argument, Toml };

// Reads a T from `input` in `mode`; the error text, or "ok".
template <typename T>
std::string outcome(Mode mode, std::string_view input) {
    // An immediately invoked lambda lets VELTARO_TRY return a parse error straight into r. A
    // malformed input therefore yields its parse message like any read error.
    Result<T> r = [&]() -> Result<T> {
        switch (mode) {
            case Mode::Text:
                return read_json_text<T>(input);
            case Mode::Argument: {
                VELTARO_TRY(json_reader::Value v, json_reader::parse(input));
                return read_json_argument<T>(v);
            }
            case Mode::Toml: {
                VELTARO_TRY(toml::table t, toml_reader::parse(input));
                return read_toml<T>(t);
            }
        }
        // Reached only by a Mode value outside the three enumerators. It keeps every path
        // returning a Result.
        return Error("bad mode");
    }();
    // "ok" marks success, so the tests compare success and each error text as plain strings.
    return r ? "ok" : r.error().text();
}

// Reads a T that the test expects to succeed. On any parse or read error it records a non-fatal
// gtest failure and returns a value-initialised T, so the caller's remaining checks still run.
template <typename T>
T read_ok(Mode mode, std::string_view input) {
    // r needs a starting value. Every arm below either overwrites it or returns, so this text is
    // never reported.
    Result<T> r = Error("unread");
    switch (mode) {
        case Mode::Text:
            r = read_json_text<T>(input);
            break;
        case Mode::Argument: {
            auto v = json_reader::parse(input);
            if (!v) {
                ADD_FAILURE() << v.error().text();
                return T{};
            }
            r = read_json_argument<T>(*v);
            break;
        }
        case Mode::Toml: {
            auto t = toml_reader::parse(input);
            if (!t) {
                ADD_FAILURE() << t.error().text();
                return T{};
            }
            r = read_toml<T>(*t);
            break;
        }
    }
    if (!r) {
        ADD_FAILURE() << r.error().text();
        return T{};
    }
    // Moves the value out of the Result rather than copying it.
    return std::move(r).value();
}

// A bare value in a one-field record, so scalar readers can be exercised.
template <typename T>
struct One {
    // Value-initialised, so scalars start at zero and records at their member defaults.
    T value{};
};
template <typename T>
Result<void> read_value(const View& v, One<T>& out) {
    // The field key is "v", which is why inputs read {"v": ...} in JSON and "v = ..." in TOML. A
    // TOML document is a table, so records read positionally must sit under this key.
    return read_struct(v, "One", {required("v", out.value)});
}

// Every message template, with the found-value wording, in page-argument
// mode (no position suffix) unless a row says otherwise.
TEST(RecordReader, GoldenMessages) {
    using Reader = std::function<std::string(std::string_view)>;
    // Each reader fixes the target type and mode, so a table row only varies the input and the
    // expected text.
    const Reader u16 = [](auto in) { return outcome<One<std::uint16_t>>(Mode::Argument, in); };
    const Reader u32 = [](auto in) { return outcome<One<std::uint32_t>>(Mode::Argument, in); };
    const Reader u64 = [](auto in) { return outcome<One<std::uint64_t>>(Mode::Argument, in); };
    const Reader i64 = [](auto in) { return outcome<One<std::int64_t>>(Mode::Argument, in); };
    const Reader str = [](auto in) { return outcome<One<std::string>>(Mode::Argument, in); };
    const Reader boolean = [](auto in) { return outcome<One<bool>>(Mode::Argument, in); };
    const Reader list = [](auto in) {
        return outcome<One<std::vector<std::string>>>(Mode::Argument, in);
    };
    const Reader stage = [](auto in) { return outcome<One<Stage>>(Mode::Argument, in); };
    const Reader way = [](auto in) { return outcome<One<sample::Way>>(Mode::Argument, in); };
    const Reader package = [](auto in) { return outcome<Package>(Mode::Argument, in); };
    const Reader cursor = [](auto in) { return outcome<Cursor>(Mode::Argument, in); };
    const Reader cursor_text = [](auto in) { return outcome<Cursor>(Mode::Text, in); };
    const Reader package_text = [](auto in) { return outcome<Package>(Mode::Text, in); };
    const Reader match = [](auto in) { return outcome<Match>(Mode::Argument, in); };

    // The rows show the found-value wording. Floats always print with a fraction or an exponent:
    // 1e2 becomes 100.0 and 1e20 becomes 1.0e+20. Integers past u64 are invalid values rather than
    // types, and 1.8446744073709552e19 is a float and so an invalid type.
    struct Case {
        const Reader* reader;
        const char* input;
        const char* expected;
    } cases[] = {
        // invalid type, with every kind of value found
        {&str, R"({"v": null})", "invalid type: null, expected a string"},
        {&str, R"({"v": true})", "invalid type: boolean `true`, expected a string"},
        {&str, R"({"v": -1})", "invalid type: integer `-1`, expected a string"},
        {&str, R"({"v": 18446744073709551615})",
         "invalid type: integer `18446744073709551615`, expected a string"},
        {&str, R"({"v": 1.5})", "invalid type: floating point `1.5`, expected a string"},
        {&str, R"({"v": 1e2})", "invalid type: floating point `100.0`, expected a string"},
        {&str, R"({"v": -0.0})", "invalid type: floating point `-0.0`, expected a string"},
        {&str, R"({"v": 1e20})", "invalid type: floating point `1.0e+20`, expected a string"},
        {&str, R"({"v": 0.1})", "invalid type: floating point `0.1`, expected a string"},
        {&str, R"({"v": [1]})", "invalid type: sequence, expected a string"},
        {&str, R"({"v": {}})", "invalid type: map, expected a string"},
        {&boolean, R"({"v": "a\"b\\c\n\u0001é"})",
         "invalid type: string \"a\\\"b\\\\c\\n\\u0001é\", expected a boolean"},
        {&boolean, R"({"v": 0})", "invalid type: integer `0`, expected a boolean"},
        {&list, R"({"v": "x"})", "invalid type: string \"x\", expected a sequence"},
        {&list, R"({"v": ["a", 2]})", "invalid type: integer `2`, expected a string"},
        {&u32, R"({"v": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {&u32, R"({"v": 1.0})", "invalid type: floating point `1.0`, expected u32"},
        {&u32, R"({"v": "12"})", "invalid type: string \"12\", expected u32"},
        {&u64, R"({"v": 18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {&u64, R"({"v": 1.8446744073709552e19})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {&package, R"("x")", "invalid type: string \"x\", expected struct Package"},
        {&cursor, "7", "invalid type: integer `7`, expected struct Cursor"},
        // invalid value
        {&u16, R"({"v": 70000})", "invalid value: integer `70000`, expected u16"},
        {&u16, R"({"v": -1})", "invalid value: integer `-1`, expected u16"},
        {&u32, R"({"v": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {&u32, R"({"v": -1})", "invalid value: integer `-1`, expected u32"},
        {&i64, R"({"v": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        // invalid length
        {&package, R"(["n", "a", 1])", "invalid length 4, expected struct Package with 5 elements"},
        {&cursor, "[0, \"intro\", null, \"\", 5]",
         "invalid length 5, expected fewer elements in array"},
        {&match, "[]", "invalid length 0, expected adjacently tagged enum Match"},
        {&match, R"(["glob"])", "invalid length 1, expected adjacently tagged enum Match"},
        // unknown variant: one of three / two names
        {&stage, R"({"v": "Intro"})",
         "unknown variant `Intro`, expected one of `intro`, `setup`, `finish`"},
        {&stage, R"({"v": ""})", "unknown variant ``, expected one of `intro`, `setup`, `finish`"},
        {&way, R"({"v": "Forward"})", "unknown variant `Forward`, expected `forward` or `socks5`"},
        {&stage, R"({"v": {"done": null}})",
         "unknown variant `done`, expected one of `intro`, `setup`, `finish`"},
        // enumerations given as maps or other kinds
        {&stage, R"({"v": {}})", "invalid value: map, expected map with a single key"},
        {&stage, R"({"v": {"intro": null, "setup": null}})",
         "invalid value: map, expected map with a single key"},
        {&stage, R"({"v": {"intro": 1}})", "invalid type: integer `1`, expected unit variant"},
        {&stage, R"({"v": 3})", "invalid type: integer `3`, expected string or map"},
        {&stage, R"({"v": null})", "invalid type: null, expected string or map"},
        {&stage, R"({"v": ["intro"]})", "invalid type: sequence, expected string or map"},
        // variant identifiers of a tagged record
        {&match, R"([1, "x"])", "invalid type: integer `1`, expected variant identifier"},
        // duplicate and missing fields
        {&package, R"({"name": "a", "name": "b"})", "duplicate field `name`"},
        {&package, R"({"name": "a"})", "missing field `arch`"},
        // from text: the same templates with their position
        {&cursor_text, "{\n  \"version\": -1\n}",
         "invalid value: integer `-1`, expected u32 at line 2 column 14"},
        {&cursor_text, "{\"label\": \"a\",\n \"label\": \"b\"}",
         "duplicate field `label` at line 2 column 2"},
        {&cursor_text, "[0, \"intro\", null, \"\", 5]", "trailing characters at line 1 column 24"},
        {&package_text, "{\"name\": \"a\",\n \"path\": \"p\"\n}",
         "missing field `arch` at line 3 column 1"},
        {&package_text, "[\"n\",\n \"a\"]",
         "invalid length 2, expected struct Package with 5 elements at line 2 column 5"},
        {&cursor_text, "{\"stage\": \"nope\"}",
         "unknown variant `nope`, expected one of `intro`, `setup`, `finish` at line 1 column 11"},
        {&cursor_text, "\"x\"",
         "invalid type: string \"x\", expected struct Cursor at line 1 "
         "column 1"},
    };
    // SCOPED_TRACE tags each failure with its input, since all rows share one EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ((*c.reader)(c.input), c.expected);
    }
}

TEST(RecordReader, VariantIndexIsAcceptedWhereAllowed) {
    // In TOML the positional form of the tagged record may give the index.
    const auto m = read_ok<One<Match>>(Mode::Toml, "v = [1, \"*.lan\"]\n");
    // Index 1 selects kMatchKinds[1], so the kind is Glob.
    EXPECT_EQ(m.value.kind, Match::Glob);
    EXPECT_EQ(m.value.text, "*.lan");
    // Column 6 is the first element of the array: "v = [" takes five columns and the 3 starts at
    // the sixth.
    EXPECT_EQ(outcome<One<Match>>(Mode::Toml, "v = [3, \"x\"]\n"),
              "invalid value: integer `3`, expected variant index 0 <= i < 2 at line 1 column 6");
    EXPECT_EQ(outcome<One<Match>>(Mode::Toml, "v = [-1, \"x\"]\n"),
              "invalid value: integer `-1`, expected variant index 0 <= i < 2 at line 1 column 6");
    // TOML ignores the third element that the argument and text modes refuse.
    EXPECT_EQ(outcome<One<Match>>(Mode::Toml, "v = [\"exact\", \"x\", 9]\n"), "ok");
    // Column 22 is the 9, the first element past the two that were read.
    EXPECT_EQ(outcome<One<Match>>(Mode::Text, R"({"v": ["exact", "x", 9]})"),
              "trailing characters at line 1 column 22");
}

// Keys are matched case-sensitively, so "Name" and "SIZE" are unknown. They are skipped whatever
// their types, like the nested "extra" value.
TEST(RecordReader, MapsMatchKeysExactlyAndSkipUnknownOnes) {
    const Package p = read_ok<Package>(Mode::Text, R"({
        "Name": 5, "name": "cli", "platform": "linux",
        "extra": {"deep": [1, {"x": null}]}, "size": 12,
        "path": "/a", "SIZE": "ignored"
    })");
    EXPECT_EQ(p.name, "cli");
    EXPECT_EQ(p.arch, "linux");
    EXPECT_EQ(p.size, 12u);
    // digest is absent from the text, so it stays empty without an error.
    EXPECT_FALSE(p.digest.has_value());
    EXPECT_EQ(p.path, "/a");

    // "flavour" fills arch through the alias list.
    const Package with_digest = read_ok<Package>(
        Mode::Argument, R"({"name": "n", "flavour": "f", "size": 0, "digest": "d", "path": "p"})");
    EXPECT_EQ(with_digest.arch, "f");
    EXPECT_EQ(with_digest.digest, "d");
    const Package null_digest = read_ok<Package>(
        Mode::Argument, R"({"name": "n", "arch": "f", "size": 0, "digest": null, "path": "p"})");
    // An explicit null for an optional field reads as empty, the same as leaving it out.
    EXPECT_FALSE(null_digest.digest.has_value());
}

// Reading is one pass in document order. The first bad value or duplicate stops it, and only after
// a clean pass are required fields checked for absence, in declaration order.
TEST(RecordReader, RepeatedMissingAndBadFieldsAreReportedInOrder) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    } cases[] = {
        {"alias counts as its field", R"({"arch": "a", "platform": "b"})",
         "duplicate field `arch`"},
        {"two aliases", R"({"flavour": "a", "platform": "b"})", "duplicate field `arch`"},
        {"a first null counts as met", R"({"digest": null, "digest": "x"})",
         "duplicate field `digest`"},
        {"repeated unknown keys are fine", R"({"x": 1, "x": 2})", "missing field `name`"},
        {"first bad member wins", R"({"size": -1, "name": 5})",
         "invalid value: integer `-1`, expected u64"},
        {"bad member beats duplicate later", R"({"name": 5, "name": "a"})",
         "invalid type: integer `5`, expected a string"},
        {"duplicate stops before a later bad value", R"({"name": "a", "name": 5})",
         "duplicate field `name`"},
        {"bad member beats missing", R"({"path": 1})",
         "invalid type: integer `1`, expected a string"},
        {"first missing in declaration order", R"({"path": "p", "size": 1})",
         "missing field `name`"},
        {"later missing", R"({"path": "p", "name": "n", "platform": "x"})", "missing field `size`"},
        {"optional may be missing", R"({"name": "n", "arch": "a", "size": 1})",
         "missing field `path`"},
        {"null for a required text", R"({"name": null})", "invalid type: null, expected a string"},
    };
    // Every row reads Package in argument mode, so no message carries a position.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<Package>(Mode::Argument, c.input), c.expected);
    }
}

TEST(RecordReader, DefaultsFillFieldsNotGiven) {
    // The empty map leaves each member at its initialiser, including the optional note.
    const Cursor empty = read_ok<Cursor>(Mode::Argument, "{}");
    EXPECT_EQ(empty.version, 0u);
    EXPECT_EQ(empty.stage, Stage::Intro);
    EXPECT_FALSE(empty.note.has_value());
    EXPECT_EQ(empty.label, "");

    const Cursor full = read_ok<Cursor>(
        Mode::Text,
        R"({"label": "x", "stage": {"finish": null}, "note": "n", "version": 4294967295})");
    EXPECT_EQ(full.version, 4294967295u);
    EXPECT_EQ(full.stage, Stage::Finish);
    EXPECT_EQ(full.note, "n");
    EXPECT_EQ(full.label, "x");
}

// Checks positional arrays in each mode. Text reports a short array at its closing bracket and a
// long one as trailing characters. Argument reads all elements and then refuses extras. TOML
// ignores extras.
TEST(RecordReader, PositionalFormInEachMode) {
    struct Case {
        const char* name;
        Mode mode;
        const char* input;
        const char* expected;
    } cases[] = {
        // Package: five fields, the fourth (digest) optional
        {"text short", Mode::Text, R"(["n", "a", 1])",
         "invalid length 4, expected struct Package with 5 elements at line 1 column 13"},
        {"text exact", Mode::Text, R"(["n", "a", 1, null, "p"])", "ok"},
        {"text long", Mode::Text, R"(["n", "a", 1, null, "p", 0])",
         "trailing characters at line 1 column 26"},
        {"argument short", Mode::Argument, R"(["n", "a", 1, "d"])",
         "invalid length 4, expected struct Package with 5 elements"},
        {"argument exact", Mode::Argument, R"(["n", "a", 1, "d", "p"])", "ok"},
        {"argument long", Mode::Argument, R"(["n", "a", 1, "d", "p", 0])",
         "invalid length 6, expected fewer elements in array"},
        {"argument long reads elements first", Mode::Argument, R"(["n", "a", -1, "d", "p", 0])",
         "invalid value: integer `-1`, expected u64"},
        {"toml short", Mode::Toml, "v = [\"n\", \"a\"]\n",
         "invalid length 2, expected struct Package with 5 elements at line 1 column 5"},
        {"toml exact", Mode::Toml, "v = [\"n\", \"a\", 1, \"d\", \"p\"]\n", "ok"},
        {"toml long", Mode::Toml, "v = [\"n\", \"a\", 1, \"d\", \"p\", 0, [true]]\n", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A TOML document is a table, so the array has to be wrapped under One's key v.
        if (c.mode == Mode::Toml) {
            // In "v = [\"n\", \"a\"]" the array starts at column 5, which is where the short
            // length is reported.
            EXPECT_EQ(outcome<One<Package>>(c.mode, c.input), c.expected);
        } else {
            EXPECT_EQ(outcome<Package>(c.mode, c.input), c.expected);
        }
    }

    // Trailing fields with defaults may be left out; the position of a
    // missing required field is the field's, not the array's length.
    const Cursor c = read_ok<Cursor>(Mode::Text, R"([1, "setup"])");
    EXPECT_EQ(c.version, 1u);
    EXPECT_EQ(c.stage, Stage::Setup);
    // An empty array in argument mode leaves every Cursor field at its default.
    EXPECT_EQ(read_ok<Cursor>(Mode::Argument, "[]").stage, Stage::Intro);
    // The missing required way at index 1 makes length 1 fail, even though id itself was read.
    EXPECT_EQ(outcome<One<Hop>>(Mode::Toml, "v = [\"id\"]\n"),
              "invalid length 1, expected struct Hop with 5 elements at line 1 column 5");
    const Hop hop = read_ok<One<Hop>>(Mode::Toml, "v = [\"id\", \"socks5\", 80]\n").value;
    EXPECT_EQ(hop.way, sample::Way::Socks);
    EXPECT_EQ(hop.port, 80);
    // enabled was not given, so the member initialiser true survives.
    EXPECT_TRUE(hop.enabled);
}

TEST(RecordReader, RawJsonValuesAndSignedIntegers) {
    const Claims a = read_ok<Claims>(Mode::Text, R"({"scope": ["x", {"y": 1}], "until": -5})");
    ASSERT_TRUE(a.scope.has_value());
    // scope stays a JSON tree: element 1 of the array, then key y, holds 1.
    EXPECT_EQ(a.scope->as_array()[1].find("y")->as_number().unsigned_value, 1u);
    EXPECT_EQ(a.until, -5);
    EXPECT_FALSE(a.who.has_value());

    // Positional text form: who, scope, until. Here scope holds a bare string.
    const Claims b = read_ok<Claims>(Mode::Text, R"(["i", "aud", 9223372036854775807])");
    EXPECT_EQ(b.who, "i");
    EXPECT_EQ(b.scope->as_string(), "aud");
    EXPECT_EQ(b.until, INT64_MAX);

    // A null for the raw value reads as empty rather than as a stored JSON null.
    EXPECT_FALSE(read_ok<Claims>(Mode::Text, R"({"scope": null})").scope.has_value());
    // Column 11 is where the value starts, after {"until": . The float prints as 1700000000.0.
    EXPECT_EQ(outcome<Claims>(Mode::Text, R"({"until": 1.7e9})"),
              "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 11");
    EXPECT_EQ(outcome<Claims>(Mode::Text, R"({"until": -9223372036854775809})"),
              "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 11");
    // Column 15 points at the second "who" key, after a first null that already counted as seen.
    EXPECT_EQ(outcome<Claims>(Mode::Text, R"({"who": null, "who": "x"})"),
              "duplicate field `who` at line 1 column 15");
    // The raw JSON field takes no TOML integer.
    EXPECT_EQ(outcome<Claims>(Mode::Toml, "scope = 1\n"),
              "invalid type: integer `1`, expected any JSON value at line 1 column 9");
}

TEST(RecordReader, MapsOfRecordsKeepTheLaterRepeatedName) {
    // The repeated "b" replaces the first entry entirely, so argv becomes ["two"] and the title is
    // "t".
    const Toolbox box = read_ok<Toolbox>(Mode::Text, R"({"tools": {
        "b": {"argv": ["one"]},
        "a": {"argv": [], "title": null},
        "b": {"argv": ["two"], "title": "t"}
    }})");
    EXPECT_TRUE(box.enabled);
    ASSERT_EQ(box.tools.size(), 2u);
    EXPECT_EQ(box.tools.at("b").argv, std::vector<std::string>{"two"});
    EXPECT_EQ(box.tools.at("b").title, "t");
    EXPECT_FALSE(box.tools.at("a").title.has_value());

    // An error inside a map entry surfaces with no path to the entry.
    EXPECT_EQ(outcome<Toolbox>(Mode::Argument, R"({"tools": {"x": {"title": "t"}}})"),
              "missing field `argv`");
    // tools wants a map, so an array is refused before any element is looked at.
    EXPECT_EQ(outcome<Toolbox>(Mode::Argument, R"({"tools": [1]})"),
              "invalid type: sequence, expected a map");
}

// Exercises the hand-written Match reader in argument mode: both key orders, skipped keys,
// duplicates, the missing-key order and the positional form.
TEST(RecordReader, TaggedRecordReadsEitherKeyOrder) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"kind": "glob", "text": "*.lan"})", "ok"},
        {R"({"text": "*.lan", "kind": "glob"})", "ok"},
        {R"({"text": "*.lan", "other": 1, "kind": "glob"})", "ok"},
        {R"({"text": 5, "kind": "glob"})", "invalid type: integer `5`, expected a string"},
        {R"({"text": "a", "text": "b", "kind": "glob"})", "duplicate field `text`"},
        {R"({"kind": "glob", "kind": "exact"})", "duplicate field `kind`"},
        {R"({"kind": "Glob", "text": "x"})", "unknown variant `Glob`, expected `exact` or `glob`"},
        {R"({"other": 1})", "missing field `kind`"},
        {R"({"kind": "exact"})", "missing field `text`"},
        {R"(["glob", "*.lan"])", "ok"},
        {R"(["glob", "*.lan", 0])", "invalid length 3, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum Match"},
    };
    // The trace labels each case by its input text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<Match>(Mode::Argument, c.input), c.expected);
    }
}

// The TOML reader never converts between kinds. 1.0 is not an integer and "80" is not a number,
// and date, time and date-time values get their own kind names. "[v]" defines a table, reported at
// column 1. "V = 1" leaves v missing because keys are case-sensitive.
TEST(RecordReader, TomlViewIsStrictAboutKinds) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"v = 1.0\n", "invalid type: floating point `1.0`, expected u16 at line 1 column 5"},
        {"v = true\n", "invalid type: boolean `true`, expected u16 at line 1 column 5"},
        {"v = 70000\n", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        {"v = -1\n", "invalid value: integer `-1`, expected u16 at line 1 column 5"},
        {"v = \"80\"\n", "invalid type: string \"80\", expected u16 at line 1 column 5"},
        {"v = 1979-05-27\n", "invalid type: date, expected u16 at line 1 column 5"},
        {"v = 07:32:00\n", "invalid type: time, expected u16 at line 1 column 5"},
        {"v = 1979-05-27T07:32:00Z\n", "invalid type: date-time, expected u16 at line 1 column 5"},
        {"v = inf\n", "invalid type: floating point `inf`, expected u16 at line 1 column 5"},
        {"v = [1]\n", "invalid type: sequence, expected u16 at line 1 column 5"},
        {"[v]\n", "invalid type: map, expected u16 at line 1 column 1"},
        {"V = 1\n", "missing field `v` at line 1 column 1"},
        {"v = 65535\n", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<One<std::uint16_t>>(Mode::Toml, c.input), c.expected);
    }
    // A TOML integer is not taken as a boolean.
    EXPECT_EQ(outcome<One<bool>>(Mode::Toml, "v = 1\n"),
              "invalid type: integer `1`, expected a boolean at line 1 column 5");
    EXPECT_EQ(outcome<One<std::int64_t>>(Mode::Toml, "v = 2.0\n"),
              "invalid type: floating point `2.0`, expected i64 at line 1 column 5");
    // Enumeration names stay case-sensitive in TOML too.
    EXPECT_EQ(outcome<One<Stage>>(Mode::Toml, "v = \"Setup\"\n"),
              "unknown variant `Setup`, expected one of `intro`, `setup`, `finish` at line 1 "
              "column 5");
    EXPECT_EQ(outcome<One<Stage>>(Mode::Toml, "v = 1\n"),
              "invalid type: integer `1`, expected string or map at line 1 column 5");
}

// TOML members are read in ascending byte order of their keys, whatever order the text gives them
// in.
TEST(RecordReader, TomlTablesAreReadInAscendingByteOrderOfKeys) {
    // Two bad values: the one whose key sorts first is reported, wherever
    // it stands in the text.
    const char* doc = "way = \"x\"\nport = 70000\nid = 1\n";
    EXPECT_EQ(outcome<Hop>(Mode::Toml, doc),
              "invalid type: integer `1`, expected a string at line 3 column 6");
    // A bad value beats a missing key.
    EXPECT_EQ(outcome<Hop>(Mode::Toml, "port = -1\n"),
              "invalid value: integer `-1`, expected u16 at line 1 column 8");
    EXPECT_EQ(outcome<Hop>(Mode::Toml, "port = 1\n"), "missing field `way` at line 1 column 1");

    // Map keys come out sorted byte-wise: upper case before lower case.
    const Toolbox box = read_ok<Toolbox>(Mode::Toml,
                                         "[tools.b]\nargv = [\"b\"]\n[tools.B]\nargv = []\n"
                                         "[tools.a]\nargv = [\"a\", \"z\"]\n");
    std::vector<std::string> names;
    for (const auto& [name, tool] : box.tools)
        names.push_back(name);
    // 'B' (0x42) sorts before 'a' (0x61), which sorts before 'b'.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(box.tools.at("a").argv, (std::vector<std::string>{"a", "z"}));

    // The view hands members out sorted, whatever the document order.
    auto table = toml_reader::parse("z = 1\n\"\xC3\xA9\" = 2\nB = 3\na_b = 4\na = 5\n\"\" = 6\n");
    ASSERT_TRUE(table.ok());
    std::vector<std::string> keys;
    for (const Member& m : View::toml(*table).members())
        keys.emplace_back(m.key);
    // The empty key sorts first, "a" before "a_b" as its prefix, and the key written as escaped
    // high bytes sorts last because its first byte is above any ASCII byte.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "a_b", "z", "\xC3\xA9"}));
}

TEST(RecordReader, TomlArraysOfTablesAreSequences) {
    struct Routes {
        std::vector<Hop> hops;
    };
    // Routes has no read_value overload, so the lambda calls read_struct directly on the view.
    const auto read_routes = [](const View& v) -> Result<Routes> {
        Routes out;
        VELTARO_TRY_VOID(read_struct(v, "Routes", {defaulted("hops", out.hops)}));
        return out;
    };
    // The inline table under the unknown key comment is skipped. The first hop keeps its defaults
    // for enabled and tags.
    auto doc = toml_reader::parse(
        "[[hops]]\nway = \"forward\"\nport = 1\ncomment = {x = 1}\n"
        "[[hops]]\nway = \"socks5\"\nport = 2\nenabled = false\ntags = [\"a\", \"b\"]\n");
    ASSERT_TRUE(doc.ok());
    const auto routes = read_routes(View::toml(*doc));
    ASSERT_TRUE(routes.ok()) << routes.error().text();
    ASSERT_EQ(routes->hops.size(), 2u);
    EXPECT_EQ(routes->hops[0].port, 1);
    EXPECT_TRUE(routes->hops[0].enabled);
    EXPECT_EQ(routes->hops[1].way, sample::Way::Socks);
    EXPECT_FALSE(routes->hops[1].enabled);
    EXPECT_EQ(routes->hops[1].tags, (std::vector<std::string>{"a", "b"}));

    auto bad = toml_reader::parse("[[hops]]\nway = \"forward\"\nport = 1\n[[hops]]\nway = 1\n");
    ASSERT_TRUE(bad.ok());
    const auto failed = read_routes(View::toml(*bad));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "invalid type: integer `1`, expected string or map at line 5 column 7");
}

TEST(RecordReader, BareArgumentValues) {
    // The command table reads each argument by key, the later of two
    // repeated keys counting, and then reads it as its kind.
    auto args = json_reader::parse(R"({"token": 5, "role": null, "name": "a", "name": "b"})");
    ASSERT_TRUE(args.ok());
    // find returns the later of the two "name" members, so "b" is read.
    EXPECT_EQ(read_json_argument<std::string>(*args->find("name")).value(), "b");
    // A lone argument is read with the same type rules and no position.
    EXPECT_EQ(read_json_argument<std::string>(*args->find("token")).error().text(),
              "invalid type: integer `5`, expected a string");
    // A null read as an optional enumeration gives an empty optional, not an error.
    EXPECT_FALSE(read_json_argument<std::optional<Stage>>(*args->find("role")).value());
    // An absent key gives a null pointer rather than an error, so callers must check it before
    // dereferencing.
    EXPECT_EQ(args->find("missing"), nullptr);
}

TEST(RecordReader, PageArgumentMessagesHaveNoPosition) {
    auto args = json_reader::parse("{\n\"state\": {\"label\": 1}}");
    ASSERT_TRUE(args.ok());
    const json_reader::Value* state = args->find("state");
    ASSERT_NE(state, nullptr);
    const auto r = read_json_argument<Cursor>(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid type: integer `1`, expected a string");
    // The same tree read as text carries the place.
    EXPECT_EQ(read<Cursor>(View::json_text(*state)).error().text(),
              "invalid type: integer `1`, expected a string at line 2 column 20");
}

TEST(RecordReader, ExpectedNames) {
    constexpr std::string_view one[] = {"a"};
    constexpr std::string_view two[] = {"a", "b"};
    constexpr std::string_view four[] = {"a", "b", "c", "d"};
    // One name is quoted alone, two are joined with "or", and three or more get "one of" and
    // commas, as in the Stage messages.
    EXPECT_EQ(expected_names(one), "`a`");
    EXPECT_EQ(expected_names(two), "`a` or `b`");
    EXPECT_EQ(expected_names(four), "one of `a`, `b`, `c`, `d`");
}

}  // namespace
}  // namespace veltaro::record_reader
