/*
 * Serialises a TOML document built in memory as nested Tables to text. Tables keep their entries
 * in insertion order: scalars, arrays of scalars, sub-tables and arrays of tables. emit hands the
 * root to an Emitter, which walks it depth-first, checking each table's keys, writing its plain
 * entries into one section and then recursing into its tables. Sections are reserved in walk
 * order, so a parent's header precedes its children's, and an empty table's section is dropped
 * when headers below already imply it. Invalid UTF-8, a repeated key or an integer above the
 * signed 64-bit maximum stops emission with an error naming the key path.
 */
#include "veltaro/base/toml_emit.hpp"

#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <limits>
#include <set>

namespace veltaro::toml_emit {

Table::Table() = default;
Table::~Table() = default;
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;

void Table::add(std::string key, Scalar value) {
    entries_.push_back(Entry{std::move(key), std::move(value)});
}

void Table::add_array(std::string key, Array values) {
    entries_.push_back(Entry{std::move(key), std::move(values)});
}

Table& Table::add_table(std::string key) {
    entries_.push_back(Entry{std::move(key), Table()});
    return std::get<Table>(entries_.back().value);
}

TableArray& Table::add_table_array(std::string key) {
    entries_.push_back(Entry{std::move(key), TableArray()});
    return std::get<TableArray>(entries_.back().value);
}

// Each call adds one empty element, later written under its own [[...]] header.
Table& TableArray::append() {
    return elements_.emplace_back();
}

namespace {

// The signed 64-bit maximum held as unsigned, so unsigned values compare against it without a sign
// conversion.
constexpr std::uint64_t kMaxInteger = std::numeric_limits<std::int64_t>::max();

// `text` as a basic string. The caller has checked that it is valid UTF-8.
std::string basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\u{:04X}", byte);
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
    return out;
}

bool is_bare(std::string_view key) {
    // An empty key is not bare, so key_text quotes it as "".
    if (key.empty())
        return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A key as it stands in the text. The caller has checked that it is valid
// UTF-8.
std::string key_text(std::string_view key) {
    return is_bare(key) ? std::string(key) : basic_string(key);
}

// A key as error messages show it: invalid UTF-8 replaced, so the message
// itself stays valid text.
std::string display_key(std::string_view key) {
    // Made lossy before quoting, because the key shown may be the very one rejected as invalid
    // UTF-8.
    return key_text(utf8::lossy(key));
}

// The key path of an entry for error messages: "a.b", "orgs[1].label".
std::string join_display(const std::string& parent, std::string_view key) {
    // Parent "orgs[1]" and key "label" give orgs[1].label; key "a b" gives orgs[1]."a b".
    if (parent.empty())
        return display_key(key);
    return parent + "." + display_key(key);
}

struct Section {
    std::string header;  // empty for the top-level section
    std::string body;    // entry lines, each ending in "\n"
    // A section with this false is left out entirely, header included.
    bool written = true;
};

class Emitter {
  public:
    Result<std::string> run(const Table& document) {
        VELTARO_TRY_VOID(table(document, "", "", Kind::Root));
        std::string out;
        for (const Section& s : sections_) {
            if (!s.written)
                continue;
            // Consecutive written sections are separated by one blank line.
            if (!out.empty())
                out += '\n';
            // The top-level section has no header, so its entries come first with none.
            if (!s.header.empty()) {
                out += s.header;
                out += '\n';
            }
            out += s.body;
        }
        return out;
    }

  private:
    enum class Kind { Root, Table, ArrayElement };

    Result<std::string> scalar(const Scalar& value, const std::string& where) {
        const auto& v = value.value();
        if (const auto* text = std::get_if<std::string>(&v)) {
            if (!utf8::is_valid(*text)) {
                return make_error("TOML value of `{}` is not valid UTF-8", where);
            }
            return basic_string(*text);
        }
        if (const auto* flag = std::get_if<bool>(&v))
            return std::string(*flag ? "true" : "false");
        if (const auto* number = std::get_if<std::int64_t>(&v))
            return fmt::format("{}", *number);
        const std::uint64_t number = std::get<std::uint64_t>(v);
        // 9223372036854775808 is refused here, while 9223372036854775807 is written.
        if (number > kMaxInteger) {
            return make_error("TOML value of `{}`: integer {} is above the largest TOML integer {}",
                              where, number, kMaxInteger);
        }
        return fmt::format("{}", number);
    }

    Result<std::string> array(const Array& values, const std::string& where) {
        if (values.empty())
            return std::string("[]");
        // One item stays on one line, as "[1]"; more items go one per line, indented four spaces,
        // each followed by a comma, the last one too.
        if (values.size() == 1) {
            VELTARO_TRY(std::string one, scalar(values.front(), where + "[0]"));
            return "[" + one + "]";
        }
        std::string out = "[\n";
        for (size_t i = 0; i < values.size(); ++i) {
            VELTARO_TRY(std::string item, scalar(values[i], fmt::format("{}[{}]", where, i)));
            out += "    " + item + ",\n";
        }
        out += "]";
        return out;
    }

    // Appends the section of `t` (and of every table below it) to sections_.
    // `path` is the header path as written, `where` the path for messages.
    Result<void> table(const Table& t, const std::string& path, const std::string& where,
                       Kind kind) {
        // The views point into t's keys, which outlive this function; every key is checked before
        // this table adds any section.
        std::set<std::string_view> seen;
        for (const Entry& e : t.entries()) {
            const std::string entry_where = join_display(where, e.key);
            if (!utf8::is_valid(e.key)) {
                return make_error("TOML key `{}` is not valid UTF-8", entry_where);
            }
            if (!seen.insert(e.key).second) {
                return make_error("TOML key `{}` is given twice", entry_where);
            }
        }

        // An index, not a reference: the recursion below pushes onto sections_ and may reallocate
        // it.
        const size_t own = sections_.size();
        // The slot is reserved before any child recurses, so this table's section precedes those
        // of every table below it.
        sections_.push_back(Section{});
        std::string body;
        for (const Entry& e : t.entries()) {
            const std::string entry_where = join_display(where, e.key);
            std::string value;
            if (const auto* s = std::get_if<Scalar>(&e.value)) {
                VELTARO_TRY(value, scalar(*s, entry_where));
            } else if (const auto* a = std::get_if<Array>(&e.value)) {
                VELTARO_TRY(value, array(*a, entry_where));
            } else if (const auto* ta = std::get_if<TableArray>(&e.value);
                       ta && ta->elements().empty()) {
                // An empty array of tables is written inline as key = [], since zero elements
                // would yield no [[...]] header at all.
                value = "[]";
            } else {
                continue;  // a section of its own, written below
            }
            body += key_text(e.key) + " = " + value + "\n";
        }

        for (const Entry& e : t.entries()) {
            // Each header segment is bare or quoted on its own, e.g. [a."b c"].
            const std::string child_path =
                path.empty() ? key_text(e.key) : path + "." + key_text(e.key);
            const std::string child_where = join_display(where, e.key);
            if (const auto* sub = std::get_if<Table>(&e.value)) {
                VELTARO_TRY_VOID(table(*sub, child_path, child_where, Kind::Table));
            } else if (const auto* ta = std::get_if<TableArray>(&e.value)) {
                size_t i = 0;
                for (const Table& element : ta->elements()) {
                    // Each element's message path gets its index, as in orgs[1].
                    VELTARO_TRY_VOID(table(element, child_path,
                                           fmt::format("{}[{}]", child_where, i++),
                                           Kind::ArrayElement));
                }
            }
        }

        // The reference is taken only after all recursion, when sections_ no longer grows.
        Section& section = sections_[own];
        const bool has_sections_below = sections_.size() > own + 1;
        switch (kind) {
            case Kind::Root:
                // A document with no plain entries at the top prints nothing of its own.
                section.written = !body.empty();
                break;
            case Kind::Table:
                section.header = "[" + path + "]";
                // {a: {b: {x = 1}}} writes only "[a.b]" and "x = 1", since that header implies a;
                // an empty table with nothing below keeps its header so it still exists.
                section.written = !body.empty() || !has_sections_below;
                break;
            case Kind::ArrayElement:
                // Element sections are always written: each [[path]] header adds one element, even
                // an empty one.
                section.header = "[[" + path + "]]";
                break;
        }
        section.body = std::move(body);
        return {};
    }

    std::vector<Section> sections_;
};

}  // namespace

Result<std::string> emit(const Table& document) {
    // A fresh Emitter per call, so sections_ starts empty each time.
    return Emitter().run(document);
}

}  // namespace veltaro::toml_emit
