/*
 * Reads typed records from a parsed JSON value or a TOML node through one View interface, and
 * builds error messages for values that do not fit. A View wraps one of two pointers and tags it
 * with a Source. elements and members pass that Source on to child views, and it decides whether
 * errors get a position suffix. read_struct accepts a record as a map keyed by field names or as a
 * sequence in field order, calling each Field's read on the matching value. enum_index and
 * variant_identifier turn variant names into indices. Calling boolean, string, elements or members
 * on a value of the wrong kind aborts the process.
 */
#include "veltaro/base/record_reader.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace veltaro::record_reader {

namespace {

// Misuse is a caller's mistake, not bad data, so it prints to stderr and aborts instead of
// returning an Error.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "veltaro: record::%s\n", what);
    std::abort();
}

// `message` with the position suffix its source calls for.
Error placed(Source source, std::string message, std::optional<json_reader::Position> at) {
    // JsonArgument errors never carry a position; other sources add one when it is known.
    if (source != Source::JsonArgument && at)
        message += json_reader::position_suffix(*at);
    return Error(std::move(message));
}

std::optional<json_reader::Position> toml_position(std::optional<toml_reader::Place> place) {
    if (!place)
        return std::nullopt;
    // A TOML place is converted to a json_reader Position, so one suffix format serves both
    // sources.
    return json_reader::Position{place->line, place->column};
}

// The shortest text that reads back as `value`, always with a point or an
// exponent-with-point ("1.0", "1.5", "1.0e+20", "-0.0").
std::string float_text(double value) {
    // fmt's "{}" gives the shortest text that reads back as the same value, e.g. 1.0 prints as "1"
    // and 1e20 as "1e+20".
    std::string text = fmt::format("{}", value);
    // 'n' and 'i' catch "nan" and "inf". E.g. "1.5" is returned as is, "1" becomes "1.0" and
    // "1e+20" becomes "1.0e+20".
    if (text.find_first_of(".ni") != std::string::npos)
        return text;  // has a point, inf, nan
    const auto e = text.find('e');
    if (e == std::string::npos)
        return text + ".0";
    return text.insert(e, ".0");
}

// A string as `string "..."`: quote and backslash escaped, controls as
// \b \f \n \r \t or \u00XX, everything else (UTF-8 included) as it is.
std::string quoted(std::string_view s) {
    std::string out = "string \"";
    // The two strings line up by index: the position found in kSpecial picks the escape letter in
    // kLetters, e.g. '\n' is at index 4, which gives 'n'.
    constexpr std::string_view kSpecial = "\"\\\b\f\n\r\t";
    constexpr std::string_view kLetters = "\"\\bfnrt";
    for (const char c : s) {
        if (const auto which = kSpecial.find(c); which != std::string_view::npos) {
            out += '\\';
            out += kLetters[which];
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

// -- View ---------------------------------------------------------------------------

View View::json_text(const json_reader::Value& value) {
    return View(Source::JsonText, &value, nullptr);
}

View View::json_argument(const json_reader::Value& value) {
    return View(Source::JsonArgument, &value, nullptr);
}

View View::toml(const toml::node& node) {
    return View(Source::Toml, nullptr, &node);
}

Kind View::kind() const {
    // A set json_ pointer selects the JSON branch; otherwise the TOML node is used.
    if (json_) {
        switch (json_->kind()) {
            case json_reader::Kind::Null:
                return Kind::Null;
            case json_reader::Kind::Bool:
                return Kind::Bool;
            case json_reader::Kind::Number:
                // JSON numbers parsed as Float count as floats; Unsigned and Negative both count
                // as Integer.
                return json_->as_number().kind == json_reader::NumberKind::Float ? Kind::Float
                                                                                 : Kind::Integer;
            case json_reader::Kind::String:
                return Kind::String;
            case json_reader::Kind::Array:
                return Kind::Sequence;
            case json_reader::Kind::Object:
                return Kind::Map;
        }
        return Kind::Other;
    }
    switch (toml_->type()) {
        case toml::node_type::table:
            return Kind::Map;
        case toml::node_type::array:
            return Kind::Sequence;
        case toml::node_type::string:
            return Kind::String;
        case toml::node_type::integer:
            return Kind::Integer;
        case toml::node_type::floating_point:
            return Kind::Float;
        case toml::node_type::boolean:
            return Kind::Bool;
        // TOML dates, times and date-times fall into Other; describe tells them apart.
        default:
            return Kind::Other;
    }
}

bool View::boolean() const {
    if (json_)
        return json_->as_bool();
    // The JSON branch leaves kind checking to json_reader; the TOML branch aborts on a node that
    // is not a boolean.
    const auto b = toml_reader::bool_of(*toml_);
    if (!b)
        misuse("View::boolean on a value of another kind");
    return *b;
}

std::string_view View::string() const {
    if (json_)
        return json_->as_string();
    const auto s = toml_reader::string_of(*toml_);
    if (!s)
        misuse("View::string on a value of another kind");
    return *s;
}

std::optional<std::uint64_t> View::to_u64() const {
    if (json_) {
        if (!json_->is_number())
            return std::nullopt;
        const auto& n = json_->as_number();
        // Negative and Float JSON numbers give nullopt, so 1.0 is not accepted where an unsigned
        // integer is expected.
        if (n.kind == json_reader::NumberKind::Unsigned)
            return n.unsigned_value;
        return std::nullopt;
    }
    const auto i = toml_reader::integer_of(*toml_);
    // Negative TOML integers give nullopt.
    if (!i || *i < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*i);
}

bool View::written_as_integer() const {
    // Only JSON numbers can report this. It is true for a Float whose source text has no '.', 'e'
    // or 'E'; TOML views always give false.
    if (!json_ || !json_->is_number())
        return false;
    const auto& n = json_->as_number();
    return n.kind == json_reader::NumberKind::Float &&
           n.text.find_first_of(".eE") == std::string::npos;
}

std::string_view View::source_text() const {
    // Empty for TOML nodes and for JSON values that are not numbers.
    if (!json_ || !json_->is_number())
        return {};
    return json_->as_number().text;
}

std::optional<std::int64_t> View::to_i64() const {
    if (json_) {
        if (!json_->is_number())
            return std::nullopt;
        const auto& n = json_->as_number();
        if (n.kind == json_reader::NumberKind::Negative)
            return n.negative_value;
        // An Unsigned value converts only up to INT64_MAX, e.g. 9223372036854775808 gives nullopt.
        if (n.kind == json_reader::NumberKind::Unsigned &&
            n.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(n.unsigned_value);
        }
        return std::nullopt;
    }
    return toml_reader::integer_of(*toml_);
}

std::vector<View> View::elements() const {
    std::vector<View> out;
    if (json_) {
        if (!json_->is_array())
            misuse("View::elements on a value of another kind");
        for (const auto& item : json_->as_array())
            out.push_back(View(source_, &item, nullptr));
        return out;
    }
    const auto* array = toml_->as_array();
    if (!array)
        misuse("View::elements on a value of another kind");
    for (const auto& item : *array)
        out.push_back(View(source_, nullptr, &item));
    return out;
}

std::vector<Member> View::members() const {
    std::vector<Member> out;
    if (json_) {
        if (!json_->is_object())
            misuse("View::members on a value of another kind");
        for (const auto& m : json_->as_object()) {
            // The key's position is kept so errors about the key can point at the key itself.
            out.emplace_back(m.key, View(source_, &m.value, nullptr), source_, m.key_position);
        }
        return out;
    }
    const auto* table = toml_->as_table();
    if (!table)
        misuse("View::members on a value of another kind");
    // Members come in the order toml_reader::sorted_entries returns them.
    for (const auto& entry : toml_reader::sorted_entries(*table)) {
        out.emplace_back(entry.key, View(source_, nullptr, entry.value), source_,
                         toml_position(toml_reader::place_of(*entry.key_node)));
    }
    return out;
}

std::size_t View::size() const {
    if (json_) {
        if (json_->is_array())
            return json_->as_array().size();
        if (json_->is_object())
            return json_->as_object().size();
        // Scalars report a size of 0.
        return 0;
    }
    if (const auto* array = toml_->as_array())
        return array->size();
    if (const auto* table = toml_->as_table())
        return table->size();
    return 0;
}

std::string View::describe() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Integer:
            // Non-negative integers print through to_u64; all others go through to_i64.
            if (const auto u = to_u64())
                return fmt::format("integer `{}`", *u);
            return fmt::format("integer `{}`", *to_i64());
        case Kind::Float:
            return fmt::format("floating point `{}`",
                               float_text(json_ ? json_->as_number().float_value
                                                : *toml_reader::float_of(*toml_)));
        case Kind::String:
            return quoted(string());
        case Kind::Sequence:
            return "sequence";
        case Kind::Map:
            return "map";
        case Kind::Other:
            break;
    }
    // Other is described by its TOML node type: dates and times by name, anything else as a
    // date-time.
    switch (toml_->type()) {
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        default:
            return "date-time";
    }
}

Error View::error(std::string message) const {
    if (json_)
        return placed(source_, std::move(message), json_->position());
    return placed(source_, std::move(message), toml_position(toml_reader::place_of(*toml_)));
}

// JSON errors point at the value's end position. TOML gives no end place, so its errors fall back
// to the value's start.
Error View::end_error(std::string message) const {
    if (json_)
        return placed(source_, std::move(message), json_->end_position());
    return error(std::move(message));
}

Error Member::error(std::string message) const {
    return placed(source_, std::move(message), key_at_);
}

// -- message templates --------------------------------------------------------

std::string expected_names(std::span<const std::string_view> names) {
    // E.g. names {"a", "b", "c"} give "one of `a`, `b`, `c`", while {"a", "b"} give "`a` or `b`".
    if (names.empty())
        return "nothing";
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Error invalid_type(const View& found, std::string_view expected) {
    return found.error(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

Error invalid_value(const View& found, std::string_view expected) {
    return found.error(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

Error invalid_length(const View& sequence, std::size_t length, std::string_view expected) {
    return sequence.end_error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error unknown_variant(const View& at, std::string_view name,
                      std::span<const std::string_view> names) {
    return at.error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

Error unknown_variant(const Member& at, std::string_view name,
                      std::span<const std::string_view> names) {
    return at.error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

Error duplicate_field(const Member& at, std::string_view field) {
    return at.error(fmt::format("duplicate field `{}`", field));
}

Error missing_field(const View& map, std::string_view field) {
    return map.end_error(fmt::format("missing field `{}`", field));
}

Result<void> refuse_extra_elements(const View& sequence, std::size_t used) {
    const std::size_t size = sequence.size();
    // With extra elements, JsonText points "trailing characters" at the first unused one, e.g.
    // size 3 and used 2 point at elements()[2]. JsonArgument reports the size with no position,
    // and TOML accepts the extras silently.
    if (size <= used)
        return {};
    switch (sequence.source()) {
        case Source::JsonText:
            return sequence.elements()[used].error("trailing characters");
        case Source::JsonArgument:
            return Error(fmt::format("invalid length {}, expected fewer elements in array", size));
        case Source::Toml:
            return {};
    }
    return {};
}

// -- enumerations -------------------------------------------------------------------

namespace {
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return i;
    }
    return std::nullopt;
}
}  // namespace

Result<std::size_t> enum_index(const View& v, std::span<const std::string_view> names) {
    switch (v.kind()) {
        case Kind::String: {
            const auto index = index_of(names, v.string());
            if (!index)
                return unknown_variant(v, v.string(), names);
            return *index;
        }
        case Kind::Map: {
            // The map form is {"name": null}: exactly one key, whose value is null.
            const auto members = v.members();
            if (members.size() != 1) {
                return v.error("invalid value: map, expected map with a single key");
            }
            const Member& only = members.front();
            const auto index = index_of(names, only.key);
            if (!index)
                return unknown_variant(only, only.key, names);
            // TOML views never report Null, so the map form always fails here for TOML input.
            if (only.value.kind() != Kind::Null)
                return invalid_type(only.value, "unit variant");
            return *index;
        }
        default:
            return invalid_type(v, "string or map");
    }
}

Result<std::size_t> variant_identifier(const View& v, std::span<const std::string_view> names,
                                       bool allow_index) {
    if (v.kind() == Kind::String) {
        const auto index = index_of(names, v.string());
        if (!index)
            return unknown_variant(v, v.string(), names);
        return *index;
    }
    // With allow_index, an integer selects a variant by position. E.g. with 3 names, 0 to 2 are
    // accepted, while 3 or -1 fail as an invalid value.
    if (allow_index && v.kind() == Kind::Integer) {
        const auto u = v.to_u64();
        if (!u || *u >= names.size()) {
            return invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()));
        }
        return static_cast<std::size_t>(*u);
    }
    return invalid_type(v, "variant identifier");
}

// -- scalar readers -----------------------------------------------------------------

Result<void> read_value(const View& v, bool& out) {
    if (v.kind() != Kind::Bool)
        return invalid_type(v, "a boolean");
    out = v.boolean();
    return {};
}

Result<void> read_value(const View& v, std::string& out) {
    if (v.kind() != Kind::String)
        return invalid_type(v, "a string");
    out = std::string(v.string());
    return {};
}

Result<void> read_value(const View& v, json_reader::Value& out) {
    // Only JSON views can fill a json_reader::Value; a TOML view gives an invalid type error.
    if (!v.json())
        return invalid_type(v, "any JSON value");
    out = *v.json();
    return {};
}

// -- records ------------------------------------------------------------------------

Names::Names(std::initializer_list<std::string_view> names) : count_(names.size()) {
    // Zero names, or more than names_ can hold, abort the process.
    if (names.size() == 0 || names.size() > names_.size()) {
        misuse("Names takes one to four key names");
    }
    std::size_t i = 0;
    for (const auto name : names)
        names_[i++] = name;
}

bool Names::matches(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (names_[i] == key)
            return true;
    }
    return false;
}

namespace {

Result<void> read_map(const View& v, std::span<const Field> fields) {
    std::vector<bool> met(fields.size(), false);
    for (const Member& m : v.members()) {
        std::size_t f = 0;
        // Each key is checked against the fields in order, and the first field whose names include
        // the key wins.
        while (f < fields.size() && !fields[f].names.matches(m.key))
            ++f;
        // Keys that match no field are skipped without error.
        if (f == fields.size())
            continue;  // not a field of this record
        // Duplicates are tracked per field, so two different names of one field in the same map
        // count as a duplicate.
        if (met[f])
            return duplicate_field(m, fields[f].names.primary());
        met[f] = true;
        // The first failing field read ends the whole record read.
        VELTARO_TRY_VOID(fields[f].read(m.value));
    }
    // Missing required fields are checked only after every member has been read, and are reported
    // at the map's end.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !met[f])
            return missing_field(v, fields[f].names.primary());
    }
    return {};
}

Result<void> read_sequence(const View& v, std::string_view name, std::span<const Field> fields) {
    const auto elements = v.elements();
    // Elements fill fields by position. A missing optional field is skipped, but a required field
    // past the end fails with length f, e.g. 2 elements for a third required field give "invalid
    // length 2".
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f < elements.size()) {
            VELTARO_TRY_VOID(fields[f].read(elements[f]));
        } else if (fields[f].required) {
            return invalid_length(v, f,
                                  fmt::format("struct {} with {} elements", name, fields.size()));
        }
    }
    // Elements beyond the last field are handled according to the source by refuse_extra_elements.
    return refuse_extra_elements(v, fields.size());
}

}  // namespace

Result<void> read_struct(const View& v, std::string_view name, std::span<const Field> fields) {
    // Maps and sequences both describe a struct; any other kind is an invalid type.
    switch (v.kind()) {
        case Kind::Map:
            return read_map(v, fields);
        case Kind::Sequence:
            return read_sequence(v, name, fields);
        default:
            return invalid_type(v, fmt::format("struct {}", name));
    }
}

}  // namespace veltaro::record_reader
