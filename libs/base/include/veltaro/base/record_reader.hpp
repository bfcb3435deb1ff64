#pragma once
// Record reading: the one layer every record reader of the project uses,
// over three sources of values:
//  - JSON parsed from text: every message ends with " at line {} column {}";
//  - JSON handed over already parsed (a page argument): no position suffix;
//  - TOML through a view over toml++ nodes: messages end with the position
//    suffix when the node was parsed from text.
//
// A record is read from a map (JSON object, TOML table) or from a sequence
// of its fields in declaration order (the positional form):
//
//     Result<void> read_value(const record::View& v, Artifact& out) {
//         return record::read_struct(v, "Artifact", {
//             record::required("tag", out.tag),
//             record::required({"target", "flavour", "platform"}, out.target),
//             record::defaulted("digest", out.digest),
//         });
//     }
//     Result<Artifact> a = record::read_json_text<Artifact>(body);
//
// Map rules: keys match exactly (byte for byte); a key that names no field
// is skipped whatever its value; a field met a second time, through any of
// its names and even when its first value was null, fails with "duplicate
// field `{}`"; members are read in order (JSON: source order; TOML:
// ascending byte order of the keys) and the first failure wins; then the
// first required field not met, in declaration order, fails with "missing
// field `{}`"; other fields not met keep the value their target held.
//
// Sequence rules: element i is field i; when the sequence ends before a
// required field: "invalid length {i}, expected struct {} with {n}
// elements"; fields with defaults may be missing at the end. Elements after
// the last field: "trailing characters" from JSON text, "invalid length {},
// expected fewer elements in array" from a page argument, ignored in TOML.
//
// Messages follow five templates: "invalid type: {found}, expected {}",
// "invalid value: {found}, expected {}", "invalid length {}, expected {}",
// "unknown variant `{}`, expected {}", "duplicate field `{}`" (plus
// "missing field `{}`"). The value found is told as "null", "boolean
// `true`", "integer `-1`", "floating point `1.5`", `string "a\"b"`,
// "sequence", "map" (TOML dates and times: "date", "time", "date-time").
//
// Value readers are found by argument-dependent lookup: a record or
// enumeration type gets its own `read_value(const record::View&, T&)` next
// to it; the built-in ones below cover bool, std::string, integers,
// std::optional, std::vector, std::map and raw JSON values.

#include <fmt/core.h>
#include "veltaro/base/error.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/toml_reader.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltaro::record_reader {

enum class Source { JsonText, JsonArgument, Toml };

enum class Kind { Null, Bool, Integer, Float, String, Sequence, Map, Other };

class Member;

// A read-only handle on one value of any source. It refers into a parsed
// JSON tree or TOML document, which must outlive it.
class View {
  public:
    static View json_text(const json_reader::Value& value);
    static View json_argument(const json_reader::Value& value);
    static View toml(const toml::node& node);

    Source source() const { return source_; }
    Kind kind() const;

    // Payload access; each is valid only for its kind and aborts otherwise.
    bool boolean() const;
    std::string_view string() const;

    // An integer as u64 when it is one from 0 to 2^64-1, else nothing.
    std::optional<std::uint64_t> to_u64() const;
    // An integer as i64 when it is one from -2^63 to 2^63-1, else nothing.
    std::optional<std::int64_t> to_i64() const;
    // True for a JSON number written without fraction or exponent that the
    // parser kept as a float because it is beyond 64 bits.
    bool written_as_integer() const;
    // The source text of a JSON number; empty for anything else.
    std::string_view source_text() const;

    // The elements of a sequence.
    std::vector<View> elements() const;
    // The members of a map: JSON in source order with repeats, TOML in
    // ascending byte order of the keys.
    std::vector<Member> members() const;
    // Number of elements or members; 0 for other kinds.
    std::size_t size() const;

    // The found-value wording, e.g. "integer `5`" or "map".
    std::string describe() const;

    // `message` placed at this value's start (suffix per source).
    Error error(std::string message) const;
    // `message` placed where this JSON array or object ends (its closing
    // bracket); for TOML nodes and scalars, at the start.
    Error end_error(std::string message) const;

    // The underlying node: the JSON value for JSON sources, else null; the
    // TOML node for TOML, else null.
    const json_reader::Value* json() const { return json_; }
    const toml::node* toml_node() const { return toml_; }

  private:
    View(Source source, const json_reader::Value* j, const toml::node* t)
        : source_(source), json_(j), toml_(t) {}

    Source source_;
    const json_reader::Value* json_;
    const toml::node* toml_;
};

// One member of a map as the view hands it out.
class Member {
  public:
    Member(std::string_view key, View value, Source source, std::optional<json_reader::Position> at)
        : key(key), value(value), source_(source), key_at_(at) {}

    std::string_view key;
    View value;

    // `message` placed at this member's key.
    Error error(std::string message) const;

  private:
    Source source_;
    std::optional<json_reader::Position> key_at_;
};

// -- message templates ------------------------------------------------------

// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "invalid type: {found}, expected {expected}" at `found`.
Error invalid_type(const View& found, std::string_view expected);
// "invalid value: {found}, expected {expected}" at `found`.
Error invalid_value(const View& found, std::string_view expected);
// "invalid length {length}, expected {expected}" where `sequence` ends.
Error invalid_length(const View& sequence, std::size_t length, std::string_view expected);
// "unknown variant `{name}`, expected {expected_names(names)}" at `at`.
Error unknown_variant(const View& at, std::string_view name,
                      std::span<const std::string_view> names);
// The same, placed at a member's key.
Error unknown_variant(const Member& at, std::string_view name,
                      std::span<const std::string_view> names);
// "duplicate field `{field}`" at the member's key.
Error duplicate_field(const Member& at, std::string_view field);
// "missing field `{field}`" where the map ends.
Error missing_field(const View& map, std::string_view field);

// Refuses elements of `sequence` beyond the first `used`: "trailing
// characters" (JSON text, at the first extra element), "invalid length {},
// expected fewer elements in array" (page argument); TOML ignores them.
Result<void> refuse_extra_elements(const View& sequence, std::size_t used);

// -- enumerations -------------------------------------------------------------

// The index in `names` of an enumeration member: a string holding exactly
// one name, or (as a map) a one-member map whose key is a name and whose
// value is null. Fails with "unknown variant `{}`, expected {}", "invalid
// value: map, expected map with a single key", "invalid type: {}, expected
// unit variant" (a non-null member value) or "invalid type: {}, expected
// string or map".
Result<std::size_t> enum_index(const View& v, std::span<const std::string_view> names);

// enum_index() stored as the enumeration whose members are in `names` order.
template <typename E>
requires std::is_enum_v<E> Result<void> read_enum(const View& v,
                                                  std::span<const std::string_view> names, E& out) {
    VELTARO_TRY(std::size_t index, enum_index(v, names));
    out = static_cast<E>(index);
    return {};
}

// The index named by a variant identifier (the tag of a tagged record): a
// string holding exactly one of `names`, or, when `allow_index`, an integer
// index: "unknown variant `{}`, expected {}", "invalid value: integer `{}`,
// expected variant index 0 <= i < {n}", else "invalid type: {}, expected
// variant identifier".
Result<std::size_t> variant_identifier(const View& v, std::span<const std::string_view> names,
                                       bool allow_index);

// -- value readers ----------------------------------------------------------------

// "invalid type: {}, expected a boolean" for anything but a boolean.
Result<void> read_value(const View& v, bool& out);
// "invalid type: {}, expected a string" for anything but a string.
Result<void> read_value(const View& v, std::string& out);
// Copies a JSON value whole ("invalid type: {}, expected any JSON value" in TOML).
Result<void> read_value(const View& v, json_reader::Value& out);

// The type name used in integer messages: "u16", "i64", ...
template <std::integral T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

// An integer of exactly T's range: "invalid type: floating point `1.5`,
// expected u32" for a non-integer, "invalid value: integer `70000`,
// expected u16" for one out of range. A JSON number written as an integer
// but beyond 64 bits (kept as a float by the parser) is also out of range:
// "invalid value: integer `18446744073709551616`, expected u64", as written.
template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_value(const View& v, T& out);
// Null (JSON) leaves it empty; anything else is read as T.
template <typename T>
Result<void> read_value(const View& v, std::optional<T>& out);
// A sequence of T, in order ("invalid type: {}, expected a sequence").
template <typename T>
Result<void> read_value(const View& v, std::vector<T>& out);
// A map of key to T; a repeated key keeps the later value ("invalid type:
// {}, expected a map").
template <typename T>
Result<void> read_value(const View& v, std::map<std::string, T, std::less<>>& out);

template <std::integral T>
requires(!std::same_as<T, bool>) Result<void> read_value(const View& v, T& out) {
    if (v.kind() == Kind::Float && v.written_as_integer())
        return v.error(fmt::format("invalid value: integer `{}`, expected {}", v.source_text(),
                                   integer_name<T>()));
    if (v.kind() != Kind::Integer)
        return invalid_type(v, integer_name<T>());
    if constexpr (std::is_unsigned_v<T>) {
        const auto u = v.to_u64();
        if (!u || *u > std::numeric_limits<T>::max())
            return invalid_value(v, integer_name<T>());
        out = static_cast<T>(*u);
    } else {
        const auto i = v.to_i64();
        if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
            return invalid_value(v, integer_name<T>());
        }
        out = static_cast<T>(*i);
    }
    return {};
}

template <typename T>
Result<void> read_value(const View& v, std::optional<T>& out) {
    if (v.kind() == Kind::Null) {
        out.reset();
        return {};
    }
    T inner{};
    VELTARO_TRY_VOID(read_value(v, inner));
    out = std::move(inner);
    return {};
}

template <typename T>
Result<void> read_value(const View& v, std::vector<T>& out) {
    if (v.kind() != Kind::Sequence)
        return invalid_type(v, "a sequence");
    std::vector<T> items;
    for (const View& element : v.elements()) {
        T item{};
        VELTARO_TRY_VOID(read_value(element, item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <typename T>
Result<void> read_value(const View& v, std::map<std::string, T, std::less<>>& out) {
    if (v.kind() != Kind::Map)
        return invalid_type(v, "a map");
    std::map<std::string, T, std::less<>> entries;
    for (const Member& m : v.members()) {
        T item{};
        VELTARO_TRY_VOID(read_value(m.value, item));
        entries.insert_or_assign(std::string(m.key), std::move(item));
    }
    out = std::move(entries);
    return {};
}

// -- records ------------------------------------------------------------------------

// The key names of one field: its own name first, then its aliases.
class Names {
  public:
    Names(const char* name) : Names(std::string_view(name)) {}
    Names(std::string_view name) : count_(1) { names_[0] = name; }
    Names(std::initializer_list<std::string_view> names);

    std::string_view primary() const { return names_[0]; }
    bool matches(std::string_view key) const;

  private:
    std::array<std::string_view, 4> names_{};
    std::size_t count_ = 0;
};

using FieldReader = std::function<Result<void>(const View&)>;

struct Field {
    Names names;
    bool required;
    FieldReader read;
};

// A field that must be given; read with the read_value() of its type.
template <typename T>
Field required(Names names, T& target) {
    return Field{names, true, [&target](const View& v) { return read_value(v, target); }};
}
// A field that may be left out, keeping the value `target` already holds.
template <typename T>
Field defaulted(Names names, T& target) {
    return Field{names, false, [&target](const View& v) { return read_value(v, target); }};
}
// The same with a reader of its own.
inline Field required_by(Names names, FieldReader read) {
    return Field{names, true, std::move(read)};
}
inline Field defaulted_by(Names names, FieldReader read) {
    return Field{names, false, std::move(read)};
}

// Reads the record `name` with `fields` (in declaration order) from a map
// or a sequence as described at the top; any other value fails with
// "invalid type: {}, expected struct {name}".
Result<void> read_struct(const View& v, std::string_view name, std::span<const Field> fields);
inline Result<void> read_struct(const View& v, std::string_view name,
                                std::initializer_list<Field> fields) {
    return read_struct(v, name, std::span<const Field>(fields.begin(), fields.size()));
}

// -- entry points -------------------------------------------------------------------

// Reads a T from `v` with its read_value(), starting from T{}.
template <typename T>
Result<T> read(const View& v) {
    T out{};
    VELTARO_TRY_VOID(read_value(v, out));
    return out;
}

// Parses `text` as JSON and reads a T from it; every error carries its
// line and column.
template <typename T>
Result<T> read_json_text(std::string_view text) {
    VELTARO_TRY(json_reader::Value root, json_reader::parse(text));
    return read<T>(View::json_text(root));
}

// Reads a T from an already-parsed JSON value, such as a page argument.
template <typename T>
Result<T> read_json_argument(const json_reader::Value& value) {
    return read<T>(View::json_argument(value));
}

// Reads a T from a TOML node (a whole document is a table).
template <typename T>
Result<T> read_toml(const toml::node& node) {
    return read<T>(View::toml(node));
}

}  // namespace veltaro::record_reader
