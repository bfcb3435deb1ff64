#pragma once
// TOML reading helpers over toml++.
//
// Parsing turns toml++'s exceptions into errors that keep its description
// and say where the fault is. The accessors are strict: each answers only
// for its own TOML type (never a float for an integer, never a boolean for
// a number), unlike toml++'s converting `value<T>()`. A table's entries are
// handed out in ascending byte order of their keys, explicitly sorted.

#include "veltaro/base/error.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::toml_reader {

// Parses `text` as one TOML document. Fails with toml++'s description of
// the fault followed by " at line {} column {}", e.g. a key given twice.
//
// Before toml++ sees the text, a document nested deeper than the JSON reader
// allows (json::kMaxDepth levels, the document's own table being the first)
// is refused with "nesting deeper than 128 levels at line {} column {}" at
// the first level too many, whatever opens it: a key of a table header, a
// dotted key, an array, an inline table, or an array of tables (an array
// and its element table: two levels). So no text, however deep, can exhaust
// the stack.
Result<toml::table> parse(std::string_view text);

// The text of a TOML string, or nothing for any other type.
std::optional<std::string_view> string_of(const toml::node& node);
// The value of a TOML boolean, or nothing for any other type.
std::optional<bool> bool_of(const toml::node& node);
// The value of a TOML integer, or nothing for any other type (floats and
// booleans included).
std::optional<std::int64_t> integer_of(const toml::node& node);
// The value of a TOML float, or nothing for any other type (integers
// included).
std::optional<double> float_of(const toml::node& node);

struct Entry {
    std::string_view key;
    const toml::key* key_node;  // for the key's place in the text
    const toml::node* value;
};

// Every entry of `table`, in ascending byte order of the key texts
// (unsigned byte comparison, a shorter prefix first).
std::vector<Entry> sorted_entries(const toml::table& table);

struct Place {
    std::uint32_t line;
    std::uint32_t column;
};

// Where `node` (or `key`) begins in the parsed text; nothing for nodes that
// were not parsed from text.
std::optional<Place> place_of(const toml::node& node);
std::optional<Place> place_of(const toml::key& key);

}  // namespace veltaro::toml_reader
