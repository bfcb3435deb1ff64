#pragma once
// Writing JSON text: the wire form of every payload the system sends (page
// answers, progress events, server request bodies) and the pretty form of
// the wizard state file.
//
// Values are nlohmann `ordered_json`, so object members keep the order in
// which they were inserted (never sorted). Strings are written with the
// escapes \" \\ \b \f \n \r \t, every other character below 0x20 as \u00xx
// (lower-case hex), and everything else, DEL and non-ASCII included, as raw
// UTF-8.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltaro::json_write {

// A JSON value whose objects keep insertion order.
using OrderedJson = nlohmann::ordered_json;

// `value` as compact text: no white space and no line break anywhere.
// Never fails: invalid UTF-8 in a string or a key is written as U+FFFD, one
// per maximal ill-formed subpart (the same replacement as utf8::lossy).
std::string compact(const OrderedJson& value);

// `value` as pretty text: one member or element per line, indented by two
// spaces per level, ": " between a key and its value, no line break after
// the last line. Empty objects and arrays stay "{}" and "[]". Never fails;
// invalid UTF-8 is replaced as in `compact`.
std::string pretty(const OrderedJson& value);

// An object holding `members` in the given order. A key given twice keeps
// its first position and takes the later value.
OrderedJson object(std::initializer_list<std::pair<std::string_view, OrderedJson>> members);

// null for an absent optional, else the contained value.
template <typename T>
OrderedJson nullable(const std::optional<T>& value) {
    if (!value)
        return OrderedJson(nullptr);
    return OrderedJson(*value);
}

}  // namespace veltaro::json_write
