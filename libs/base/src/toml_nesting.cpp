#include "toml_nesting.hpp"

#include "veltaro/base/utf8.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace veltaro::toml_reader::detail {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

// Ends a bare key segment (or anything read leniently in its place).
bool ends_key(char c) {
    return is_blank(c) || is_line_end(c) || c == '.' || c == '=' || c == '[' || c == ']' ||
           c == '#' || c == '"' || c == '\'' || c == '{' || c == '}' || c == ',';
}

// Ends a value that is not a string, an array or an inline table (numbers,
// booleans, dates and times).
bool ends_scalar(char c) {
    return is_blank(c) || is_line_end(c) || c == ',' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '#' || c == '"' || c == '\'' || c == '=';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A place in the text; its column is worked out only for a message.
struct Mark {
    std::size_t pos;
    std::uint32_t line;
    std::size_t line_start;
};

// One pass over the text. Every function consumes what it reads; a value or
// a key that is not valid TOML is read as far as it goes, and the callers
// make sure that every round of a loop moves on by at least one byte.
// Nesting is bounded by `max_`, so the recursion is too.
class Scan {
  public:
    Scan(std::string_view text, std::size_t max_depth) : t_(text), max_(max_depth) {}

    Result<void> run() {
        if (t_.starts_with("\xEF\xBB\xBF"))
            pos_ = 3;
        while (!at_end()) {
            skip_blanks();
            if (at_end())
                break;
            const char c = peek();
            if (is_line_end(c)) {
                advance();
                continue;
            }
            if (c == '#') {
                skip_comment();
                continue;
            }
            if (c == '[') {
                VELTARO_TRY_VOID(header());
            } else {
                VELTARO_TRY_VOID(key_value(table_depth_));
            }
            skip_rest_of_line();
        }
        return {};
    }

  private:
    bool at_end() const { return pos_ >= t_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < t_.size() ? t_[pos_ + ahead] : '\0';
    }
    bool looking_at(std::string_view s) const { return t_.substr(pos_).starts_with(s); }
    void advance() {
        if (at_end())
            return;
        if (t_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        ++pos_;
    }

    Mark here() const { return Mark{pos_, line_, line_start_}; }

    // Fails when a level opened at `at` lies at `depth`, beyond the limit.
    // Columns count characters (not bytes) from 1, as the TOML library does.
    Result<void> level(std::size_t depth, Mark at) const {
        if (depth <= max_)
            return {};
        std::uint32_t column = 1;
        for (std::size_t i = at.line_start; i < at.pos; ++i) {
            if ((static_cast<unsigned char>(t_[i]) & 0xC0) != 0x80)
                ++column;
        }
        return make_error("nesting deeper than {} levels at line {} column {}", max_, at.line,
                          column);
    }

    void skip_blanks() {
        while (!at_end() && is_blank(peek()))
            advance();
    }
    void skip_comment() {
        while (!at_end() && peek() != '\n')
            advance();
    }
    // Blanks, line ends and comments, as between the values of an array.
    void skip_space() {
        for (;;) {
            skip_blanks();
            if (at_end())
                return;
            if (is_line_end(peek())) {
                advance();
            } else if (peek() == '#') {
                skip_comment();
            } else {
                return;
            }
        }
    }
    void skip_rest_of_line() {
        while (!at_end() && peek() != '\n')
            advance();
        advance();
    }

    // A key segment: a basic or literal string (its text decoded), or a
    // bare run of bytes. Empty when nothing key-like is here.
    std::string key_segment() {
        std::string out;
        const char c = peek();
        if (c == '"') {
            advance();
            while (!at_end() && peek() != '"' && !is_line_end(peek())) {
                if (peek() == '\\') {
                    advance();
                    escape(out);
                } else {
                    out += peek();
                    advance();
                }
            }
            advance();  // the closing quote (or the line end of a broken key)
            return out;
        }
        if (c == '\'') {
            advance();
            while (!at_end() && peek() != '\'' && !is_line_end(peek())) {
                out += peek();
                advance();
            }
            advance();
            return out;
        }
        while (!at_end() && !ends_key(peek())) {
            out += peek();
            advance();
        }
        return out;
    }

    // The escape after a backslash in a basic string key.
    void escape(std::string& out) {
        const char c = peek();
        const std::size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 0;
        if (digits > 0) {
            std::uint32_t cp = 0;
            std::size_t i = 1;
            for (; i <= digits && hex_digit(peek(i)) >= 0; ++i)
                cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(peek(i)));
            if (i > digits && cp <= 0x10FFFF) {
                utf8::append(out, cp);
                for (std::size_t k = 0; k <= digits; ++k)
                    advance();
                return;
            }
        }
        static constexpr std::string_view kNames = "btnfr\"\\";
        static constexpr std::string_view kChars = "\b\t\n\f\r\"\\";
        if (const auto at = kNames.find(c); at != std::string_view::npos) {
            out += kChars[at];
        } else {
            if (is_line_end(c) || c == '\0')
                return;
            out += '\\';
            out += c;
        }
        advance();
    }

    // "[a.b]" or "[[a.b]]": the table the entries that follow go into.
    Result<void> header() {
        advance();  // '['
        const bool array = peek() == '[';
        if (array)
            advance();
        std::string path;  // length-prefixed segments, so prefixes compare exactly
        std::size_t depth = 1;
        for (;;) {
            skip_blanks();
            const Mark at = here();
            const std::size_t before = pos_;
            const std::string segment = key_segment();
            if (pos_ == before)
                break;  // not a header TOML accepts
            path += std::to_string(segment.size());
            path += ':';
            path += segment;
            skip_blanks();
            const bool last = peek() != '.';
            // A table, and the array around it for an array of tables.
            const bool in_array = arrays_of_tables_.contains(path) || (array && last);
            depth += in_array ? 2 : 1;
            VELTARO_TRY_VOID(level(depth, at));
            if (last)
                break;
            advance();  // '.'
        }
        if (array && !path.empty())
            arrays_of_tables_.insert(path);
        table_depth_ = depth;
        return {};
    }

    // "a.b = value" in a table at `depth`.
    Result<void> key_value(std::size_t depth) {
        for (;;) {
            skip_blanks();
            const Mark at = here();
            const std::size_t before = pos_;
            (void)key_segment();
            if (pos_ == before)
                return {};
            skip_blanks();
            if (peek() != '.')
                break;
            VELTARO_TRY_VOID(level(depth + 1, at));
            ++depth;
            advance();  // '.'
        }
        if (peek() != '=')
            return {};
        advance();
        skip_blanks();
        return value(depth);
    }

    // A value inside a table or an array at `depth`.
    Result<void> value(std::size_t depth) {
        const char c = peek();
        if (c == '[' || c == '{') {
            VELTARO_TRY_VOID(level(depth + 1, here()));
            advance();
            return c == '[' ? array_items(depth + 1) : inline_entries(depth + 1);
        }
        if (c == '"' || c == '\'') {
            skip_string(c);
            return {};
        }
        while (!at_end() && !ends_scalar(peek()))
            advance();
        return {};
    }

    // The items of an array (values) or an inline table (key = value), up
    // to `closer`, separated by commas.
    Result<void> items(std::size_t depth, char closer, Result<void> (Scan::*item)(std::size_t)) {
        for (;;) {
            skip_space();
            if (at_end())
                return {};
            const char c = peek();
            if (c == closer) {
                advance();
                return {};
            }
            if (c == ',') {
                advance();
                continue;
            }
            const std::size_t before = pos_;
            VELTARO_TRY_VOID((this->*item)(depth));
            if (pos_ == before)
                advance();
        }
    }

    Result<void> array_items(std::size_t depth) { return items(depth, ']', &Scan::value); }

    Result<void> inline_entries(std::size_t depth) { return items(depth, '}', &Scan::key_value); }

    // A basic ("), literal ('), or multi-line (""" or ''') string.
    void skip_string(char quote) {
        const bool basic = quote == '"';
        const std::string triple(3, quote);
        if (looking_at(triple)) {
            for (int i = 0; i < 3; ++i)
                advance();
            while (!at_end()) {
                if (basic && peek() == '\\') {
                    advance();
                    advance();
                } else if (looking_at(triple)) {
                    for (int i = 0; i < 3; ++i)
                        advance();
                    // Up to two more quotes belong to the text.
                    for (int i = 0; i < 2 && peek() == quote; ++i)
                        advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!at_end() && !is_line_end(peek())) {
            const char c = peek();
            if (basic && c == '\\') {
                advance();
                if (!is_line_end(peek()))
                    advance();
                continue;
            }
            advance();
            if (c == quote)
                return;
        }
    }

    std::string_view t_;
    std::size_t max_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    // The table the current header opened; the document's own is level 1.
    std::size_t table_depth_ = 1;
    // Paths given by "[[...]]" headers so far.
    std::unordered_set<std::string> arrays_of_tables_;
};

}  // namespace

Result<void> check_nesting(std::string_view text, std::size_t max_depth) {
    return Scan(text, max_depth).run();
}

}  // namespace veltaro::toml_reader::detail
