#pragma once
// Strict JSON reading (RFC 8259) into an immutable tree.
//
// The parser accepts exactly one JSON value surrounded only by space, tab,
// line feed and carriage return. It refuses a UTF-8 byte order mark,
// comments, any other trailing character ("trailing characters"), invalid
// UTF-8, lone surrogates in \u escapes, and nesting deeper than
// `kMaxDepth` arrays and objects (an error, never a stack overflow).
//
// The tree keeps what record readers need to judge their input:
//  - objects keep every member in source order, repeated keys included;
//  - every node and every member key keeps its line and column;
//  - numbers keep their kind (unsigned integer, negative integer or float)
//    and their source text.
//
// Parse errors read "{problem} at line {} column {}". Lines count line
// feeds from 1; columns count bytes from 1 within the line.

#include "veltaro/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltaro::json_reader {

// Arrays and objects may nest this deep; one level more is a parse error.
inline constexpr std::size_t kMaxDepth = 128;

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    friend bool operator==(const Position&, const Position&) = default;
};

// " at line {} column {}", the suffix every positioned message ends with.
std::string position_suffix(Position position);

enum class Kind { Null, Bool, Number, String, Array, Object };

enum class NumberKind {
    Unsigned,  // an integer from 0 to 2^64-1 ("-0" included)
    Negative,  // an integer from -2^63 to -1
    Float,     // a fraction or exponent, or an integer outside both ranges above
};

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t unsigned_value = 0;  // set for Unsigned
    std::int64_t negative_value = 0;   // set for Negative
    double float_value = 0;            // set for every kind (nearest double)
    std::string text;                  // the number exactly as written
};

struct Member;
namespace detail {
class Parser;
}

// One node of a parsed document. Immutable; copies are deep. A
// default-constructed Value is null at line 1 column 1.
class Value {
  public:
    Value() = default;

    Kind kind() const { return kind_; }
    // Where the value's first character stands.
    Position position() const { return position_; }
    // For arrays and objects, where the closing bracket stands; for other
    // values the same as position().
    Position end_position() const { return end_; }

    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // The payload of each kind. Calling the accessor of another kind aborts.
    bool as_bool() const;
    const Number& as_number() const;
    // The unescaped text (valid UTF-8; may contain U+0000).
    const std::string& as_string() const;
    std::span<const Value> as_array() const;
    // Members in source order, repeats kept.
    std::span<const Member> as_object() const;

    // The value of the last member named `key` (exact byte match, so the
    // later of two repeated keys counts), or null when this is not an
    // object or has no such member.
    const Value* find(std::string_view key) const;

  private:
    friend class detail::Parser;

    Kind kind_ = Kind::Null;
    Position position_;
    Position end_;
    std::variant<std::monostate, bool, Number, std::string, std::vector<Value>, std::vector<Member>>
        data_;
};

struct Member {
    std::string key;        // unescaped
    Position key_position;  // the opening quote of the key
    Value value;
};

// Parses `text` as one JSON value. Fails with the first syntax error, e.g.
// "trailing characters at line 1 column 4".
Result<Value> parse(std::string_view text);

}  // namespace veltaro::json_reader
