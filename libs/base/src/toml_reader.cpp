/*
 * Parses TOML text into a table and reads typed values, keys and source positions out of the
 * parsed tree. Before parsing, `parse` measures the nesting depth against the JSON reader's limit,
 * and it turns the library's exceptions into `Result` errors that carry a line and column when
 * known. The `*_of` accessors give a value only when the node holds that exact type.
 * `sorted_entries` gives a table's members in byte order of their keys.
 */
#include "veltaro/base/toml_reader.hpp"

#include "toml_nesting.hpp"
#include "veltaro/base/json_reader.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>

namespace veltaro::toml_reader {

Result<toml::table> parse(std::string_view text) {
    // The TOML library builds and tears down its tree recursively: a text
    // nested without bound would overflow the stack.
    VELTARO_TRY_VOID(detail::check_nesting(text, json_reader::kMaxDepth));
    // Parse failures surface as exceptions here; each is caught and returned as an error rather
    // than thrown on.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        // A region whose start is unknown tests false; such an error keeps only the library's
        // description.
        if (begin) {
            return make_error("{} at line {} column {}", e.description(), begin.line, begin.column);
        }
        return Error(std::string(e.description()));
    } catch (const std::exception& e) {
        return make_error("parsing TOML: {}", e.what());
    }
}

std::optional<std::string_view> string_of(const toml::node& node) {
    if (const auto* s = node.as_string())
        return std::string_view(s->get());
    return std::nullopt;
}

std::optional<bool> bool_of(const toml::node& node) {
    if (const auto* b = node.as_boolean())
        return b->get();
    return std::nullopt;
}

std::optional<std::int64_t> integer_of(const toml::node& node) {
    if (const auto* i = node.as_integer())
        return i->get();
    return std::nullopt;
}

std::optional<double> float_of(const toml::node& node) {
    if (const auto* f = node.as_floating_point())
        return f->get();
    return std::nullopt;
}

std::vector<Entry> sorted_entries(const toml::table& table) {
    std::vector<Entry> entries;
    entries.reserve(table.size());
    for (const auto& [key, value] : table) {
        // Each entry points into `table`, so the table must outlive the returned vector.
        entries.push_back(Entry{key.str(), &key, &value});
    }
    // Unsigned byte order, so "B" < "a" < "b" < "\xC3\xA9" and "a" < "a_b".
    const auto byte_less = [](const Entry& a, const Entry& b) {
        return std::lexicographical_compare(
            a.key.begin(), a.key.end(), b.key.begin(), b.key.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    };
    // Keys within one table are distinct, so the unstable sort still gives one fixed order.
    std::sort(entries.begin(), entries.end(), byte_less);
    return entries;
}

namespace {
std::optional<Place> place(const toml::source_region& region) {
    // With no recorded start there is no place to give, and callers get nullopt.
    if (!region.begin)
        return std::nullopt;
    return Place{region.begin.line, region.begin.column};
}
}  // namespace

std::optional<Place> place_of(const toml::node& node) {
    return place(node.source());
}
std::optional<Place> place_of(const toml::key& key) {
    return place(key.source());
}

}  // namespace veltaro::toml_reader
