#pragma once
// Writing TOML text in the one form the system uses for every file it
// writes.
//
// A document is a `Table` built entry by entry; `emit` turns it into text:
// - the top-level entries come first, without a header; then one section per
//   table in the order the tables were added (depth first), one empty line
//   between two sections; every line ends with "\n";
// - each entry is one line: key, " = ", value; entries of a table always
//   stand in its own section, before the sections of its sub-tables;
// - a sub-table is the section "[a.b]" (its key path); an element of an
//   array of tables is the section "[[a.b]]", and tables inside it continue
//   the path ("[a.b.c]" belongs to the element just above it);
// - a table that holds no entries of its own but has sections below it gets
//   no header; an empty table with nothing below it is its header alone;
//   every element of an array of tables gets its header;
// - an array of tables without elements is the entry "key = []";
// - arrays: "[]" when empty, `key = ["one"]` for one value, and for two or
//   more "[" ends the key's line, each value follows on its own line indented
//   by four spaces with a trailing comma, and "]" stands alone;
// - keys are bare when they match [A-Za-z0-9_-]+, else quoted (in headers
//   too, per path segment);
// - strings are basic strings: \" \\ \b \t \n \f \r, every other character
//   below 0x20 and DEL as \u00XX (upper-case hex), non-ASCII as raw UTF-8.
// An optional value that holds nothing is simply not added.

#include "veltaro/base/error.hpp"

#include <concepts>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace veltaro::toml_emit {

namespace detail {
template <typename T>
concept character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;
template <typename T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !character<T>;
}  // namespace detail

// The most bytes a string of `bytes` bytes takes in the text: its two quotes
// and each byte at its longest escape, six ("\u00XX" for a control character
// or DEL). A bound on the length of a file whose strings are not known yet.
constexpr std::uint64_t max_basic_string_bytes(std::uint64_t bytes) {
    return 2 + 6 * bytes;
}

// One TOML string, boolean or integer. Integers are kept as given, signed or
// unsigned; an unsigned value above 9223372036854775807 has no TOML form and
// makes `emit` fail.
class Scalar {
  public:
    using Variant = std::variant<std::string, bool, std::int64_t, std::uint64_t>;

    Scalar(std::string text) : v_(std::move(text)) {}
    Scalar(std::string_view text) : v_(std::string(text)) {}
    Scalar(const char* text) : v_(std::string(text)) {}
    template <std::same_as<bool> B>
    Scalar(B flag) : v_(flag) {}
    template <detail::integer I>
    Scalar(I number) {
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<std::int64_t>(number);
        } else {
            v_ = static_cast<std::uint64_t>(number);
        }
    }

    const Variant& value() const { return v_; }

  private:
    Variant v_;
};

// An inline array of scalars. Tables and nested arrays have no place in it;
// records that are list elements go into a `TableArray`.
using Array = std::vector<Scalar>;

struct Entry;
class TableArray;

// An ordered table. Entries keep the order in which they are added.
// References returned by `add_table` and `add_table_array` stay valid while
// the table lives, whatever is added afterwards.
class Table {
  public:
    Table();
    ~Table();
    Table(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(const Table&);
    Table& operator=(Table&&) noexcept;

    // A string, boolean or integer entry.
    void add(std::string key, Scalar value);
    // An array entry; each element converts to a Scalar.
    template <typename T>
    void add(std::string key, const std::vector<T>& values) {
        add_array(std::move(key), Array(values.begin(), values.end()));
    }
    // The contained value, or nothing at all when the optional is empty.
    template <typename T>
    void add(std::string key, const std::optional<T>& value) {
        if (value)
            add(std::move(key), *value);
    }
    void add_array(std::string key, Array values);
    // A nested table: the section named by the key path.
    Table& add_table(std::string key);
    // An array of tables: each element a "[[path]]" section.
    TableArray& add_table_array(std::string key);

    const std::list<Entry>& entries() const { return entries_; }

  private:
    std::list<Entry> entries_;
};

class TableArray {
  public:
    // A new element at the end.
    Table& append();

    const std::list<Table>& elements() const { return elements_; }

  private:
    std::list<Table> elements_;
};

struct Entry {
    std::string key;
    std::variant<Scalar, Array, Table, TableArray> value;
};

// The TOML text of `document`. Fails, naming the key path (for example
// `orgs[1].label`), when a key or a string is not valid UTF-8, when an
// unsigned integer is above 9223372036854775807, or when one table holds the
// same key twice; no partial text is returned.
Result<std::string> emit(const Table& document);

}  // namespace veltaro::toml_emit
