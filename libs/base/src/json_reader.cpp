/*
 * Parses a JSON document strictly into a tree of Value nodes, each recording its source line and
 * column, and gives checked access to that tree. `parse` runs a fresh recursive-descent Parser
 * over the text. `value` dispatches on the first byte to the object, array, string, literal and
 * number readers, which share one cursor and line counter and stop at the first error with its
 * position. Rejected input includes a byte order mark, comments, trailing commas, trailing text,
 * invalid UTF-8, lone surrogates and nesting past kMaxDepth. The accessors abort the process on a
 * kind mismatch instead of returning a Result.
 */
#include "veltaro/base/json_reader.hpp"

#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace veltaro::json_reader {

// Appended to every parse error; the column is counted in bytes from the start of the line, not in
// characters.
std::string position_suffix(Position position) {
    return fmt::format(" at line {} column {}", position.line, position.column);
}

namespace {

// Prints the accessor's name and aborts, so reading a Value as a kind it does not hold never comes
// back as an error value.
[[noreturn]] void wrong_kind(const char* accessor) {
    std::fprintf(stderr, "veltaro: json::Value::%s on a value of another kind\n", accessor);
    std::abort();
}

}  // namespace

bool Value::as_bool() const {
    if (kind_ != Kind::Bool)
        wrong_kind("as_bool");
    return std::get<bool>(data_);
}

const Number& Value::as_number() const {
    if (kind_ != Kind::Number)
        wrong_kind("as_number");
    return std::get<Number>(data_);
}

const std::string& Value::as_string() const {
    if (kind_ != Kind::String)
        wrong_kind("as_string");
    return std::get<std::string>(data_);
}

// The spans view the node's own storage, so they stay valid only while this Value lives unchanged.
std::span<const Value> Value::as_array() const {
    if (kind_ != Kind::Array)
        wrong_kind("as_array");
    return std::get<std::vector<Value>>(data_);
}

std::span<const Member> Value::as_object() const {
    if (kind_ != Kind::Object)
        wrong_kind("as_object");
    return std::get<std::vector<Member>>(data_);
}

// Returns null for a non-object or a missing key. The search runs backwards from the last member,
// so with duplicate keys the last one wins: in {"a":1,"a":2}, find("a") yields 2.
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object)
        return nullptr;
    const auto& members = std::get<std::vector<Member>>(data_);
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

namespace detail {

// Recursive descent over the bytes of one document. Recursion is bounded by
// kMaxDepth, so any input is parsed in bounded stack space.
class Parser {
  public:
    // Only views the text, which must outlive the parser; parse creates and uses the parser within
    // one call.
    explicit Parser(std::string_view text) : text_(text) {}

    // Accepts exactly one value, optionally surrounded by white space, and nothing else.
    Result<Value> document() {
        // A UTF-8 byte order mark is rejected rather than skipped.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            return fail("unexpected byte order mark");
        skip_white_space();
        VELTARO_TRY(Value root, value(0));
        skip_white_space();
        if (pos_ < text_.size())
            return fail("trailing characters");
        return root;
    }

  private:
    // -- positions and errors --

    Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)}; }

    Error fail_at(Position at, std::string_view problem) const {
        return Error(std::string(problem) + position_suffix(at));
    }
    Error fail(std::string_view problem) const { return fail_at(here(), problem); }

    // The error for the byte at the cursor where `wanted` was expected.
    Error unexpected(std::string_view wanted, std::string_view in) const {
        // End of input is checked first, so peek never reads past the text; a '/' gets its own
        // message so that a comment is named as such.
        if (at_end())
            return fail(fmt::format("unexpected end of input in {}", in));
        if (peek() == '/')
            return fail("comments are not allowed");
        return fail(wanted);
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Only the four JSON white-space bytes are skipped. Each '\n' bumps line_ and moves
    // line_start_ past it, while '\r' does neither, so a CRLF ending counts as one line.
    void skip_white_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++pos_;
                ++line_;
                line_start_ = pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // -- values --

    Result<Value> value(std::size_t depth) {
        // Every node records the position of its first byte. Containers later move end_ to their
        // closing bracket; scalars keep end_ equal to their start.
        if (at_end())
            return fail("unexpected end of input, expected a value");
        Value v;
        v.position_ = here();
        v.end_ = v.position_;
        switch (peek()) {
            case '{':
                // The depth passed on counts this container. object and array reject a depth above
                // kMaxDepth, so the top-level container is depth 1 and kMaxDepth nested containers
                // are accepted.
                VELTARO_TRY_VOID(object(v, depth + 1));
                return v;
            case '[':
                VELTARO_TRY_VOID(array(v, depth + 1));
                return v;
            case '"': {
                VELTARO_TRY(std::string s, string());
                v.kind_ = Kind::String;
                v.data_ = std::move(s);
                return v;
            }
            case 't':
                VELTARO_TRY_VOID(literal("true"));
                v.kind_ = Kind::Bool;
                v.data_ = true;
                return v;
            case 'f':
                VELTARO_TRY_VOID(literal("false"));
                v.kind_ = Kind::Bool;
                v.data_ = false;
                return v;
            case 'n':
                VELTARO_TRY_VOID(literal("null"));
                v.kind_ = Kind::Null;
                return v;
            default:
                // Numbers start only with '-' or a digit; a leading '+' or '.' falls through to
                // the generic error.
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    VELTARO_TRY(Number n, number());
                    v.kind_ = Kind::Number;
                    v.data_ = std::move(n);
                    return v;
                }
                return unexpected("expected a value", "a value");
        }
    }

    // With "tru" at the end of the input, the rest is a prefix of "true", so the cursor moves to
    // the end and an end-of-input error is reported there. With "trux", the error is an invalid
    // literal reported at the 't'.
    Result<void> literal(std::string_view word) {
        const Position start = here();
        if (text_.substr(pos_, word.size()) != word) {
            if (text_.size() - pos_ < word.size() &&
                word.substr(0, text_.size() - pos_) == text_.substr(pos_)) {
                pos_ = text_.size();
                return fail("unexpected end of input in a literal");
            }
            return fail_at(start, fmt::format("invalid literal, expected `{}`", word));
        }
        pos_ += word.size();
        return {};
    }

    Result<void> array(Value& v, std::size_t depth) {
        if (depth > kMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        }
        ++pos_;  // '['
        std::vector<Value> items;
        skip_white_space();
        // The empty array is handled before the loop, so the trailing-comma check inside the loop
        // only fires after a comma, as in [1,].
        if (!at_end() && peek() == ']') {
            v.end_ = here();
            ++pos_;
            v.kind_ = Kind::Array;
            v.data_ = std::move(items);
            return {};
        }
        while (true) {
            skip_white_space();
            if (!at_end() && peek() == ']')
                return fail("trailing comma");
            // Elements are parsed at their container's depth; only a nested container adds one.
            VELTARO_TRY(Value item, value(depth));
            items.push_back(std::move(item));
            skip_white_space();
            if (at_end())
                return fail("unexpected end of input in an array");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                v.end_ = here();
                ++pos_;
                break;
            }
            return unexpected("expected `,` or `]`", "an array");
        }
        v.kind_ = Kind::Array;
        v.data_ = std::move(items);
        return {};
    }

    Result<void> object(Value& v, std::size_t depth) {
        if (depth > kMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        }
        ++pos_;  // '{'
        std::vector<Member> members;
        skip_white_space();
        if (!at_end() && peek() == '}') {
            v.end_ = here();
            ++pos_;
            v.kind_ = Kind::Object;
            v.data_ = std::move(members);
            return {};
        }
        // An empty object is handled above, so a '}' where a key belongs on a later pass must
        // follow a comma and is reported as a trailing comma; on the first pass, any non-quote
        // byte is a missing key.
        bool first = true;
        while (true) {
            skip_white_space();
            if (at_end())
                return fail("unexpected end of input in an object");
            if (peek() != '"') {
                if (!first && peek() == '}')
                    return fail("trailing comma");
                return unexpected("expected a string key", "an object");
            }
            first = false;
            Member m;
            // Taken before string() advances the cursor, so the key position points at the opening
            // quote.
            m.key_position = here();
            VELTARO_TRY(m.key, string());
            skip_white_space();
            if (at_end() || peek() != ':')
                return unexpected("expected `:`", "an object");
            ++pos_;
            skip_white_space();
            VELTARO_TRY(m.value, value(depth));
            // Duplicate keys are all kept in source order; Value::find resolves them to the last
            // one.
            members.push_back(std::move(m));
            skip_white_space();
            if (at_end())
                return fail("unexpected end of input in an object");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                v.end_ = here();
                ++pos_;
                break;
            }
            return unexpected("expected `,` or `}`", "an object");
        }
        v.kind_ = Kind::Object;
        v.data_ = std::move(members);
        return {};
    }

    // -- strings --

    // Length of the well-formed UTF-8 sequence at the cursor, or 0.
    std::size_t utf8_sequence() const {
        // The lead byte fixes how many continuation bytes follow, plus a narrower range for the
        // first of them. This rules out overlong forms (C0, C1, low E0 and F0 sequences), encoded
        // surrogates (ED A0 and up) and code points above U+10FFFF (F4 90 and up, F5 and up).
        // Example: E2 82 AC gives need 2 with range 80..BF and returns 3.
        const auto b0 = static_cast<unsigned char>(text_[pos_]);
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;  // no encoded surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            return 0;
        }
        // The lead byte must be followed by need bytes; a sequence cut off by the end of input
        // counts as invalid UTF-8, not as end of input.
        if (text_.size() - pos_ <= need)
            return 0;
        for (std::size_t k = 1; k <= need; ++k) {
            const auto b = static_cast<unsigned char>(text_[pos_ + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
                return 0;
        }
        return need + 1;
    }

    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
    Result<std::uint32_t> hex4() {
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end())
                return fail("unexpected end of input in a string");
            const char c = peek();
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fail("invalid \\u escape");
            }
            unit = unit * 16 + digit;
            ++pos_;
        }
        return unit;
    }

    // The \u escape at the cursor (just after the backslash and the 'u'),
    // joined with a following low surrogate escape when it is a high one.
    Result<void> unicode_escape(std::string& out, Position escape_start) {
        // A low surrogate may only follow a high one, so one arriving first is an error. Every
        // error here points at the backslash of the first escape.
        VELTARO_TRY(std::uint32_t unit, hex4());
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail_at(escape_start, "lone surrogate in \\u escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
                return fail_at(escape_start, "lone surrogate in \\u escape");
            }
            pos_ += 2;
            VELTARO_TRY(std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail_at(escape_start, "lone surrogate in \\u escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, unit);
        return {};
    }

    // Called with the cursor on the opening quote; returns the decoded bytes and leaves the cursor
    // just past the closing quote.
    Result<std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            // Copy a run of plain bytes in one go.
            const std::size_t run_start = pos_;
            // A run stops at a quote, a backslash, a control byte or a non-ASCII byte, each of
            // which is handled separately below.
            while (pos_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++pos_;
            }
            out.append(text_.substr(run_start, pos_ - run_start));
            if (at_end())
                return fail("unexpected end of input in a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw control bytes, a literal newline included, must be escaped inside a string.
            if (c < 0x20)
                return fail("control character in a string");
            // Non-ASCII bytes are copied only as complete, well-formed UTF-8 sequences, checked by
            // utf8_sequence.
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence();
                if (len == 0)
                    return fail("invalid UTF-8 in a string");
                out.append(text_.substr(pos_, len));
                pos_ += len;
                continue;
            }
            // A backslash escape.
            const Position escape_start = here();
            ++pos_;
            if (at_end())
                return fail("unexpected end of input in a string");
            const char e = peek();
            ++pos_;
            if (e == 'u') {
                VELTARO_TRY_VOID(unicode_escape(out, escape_start));
                continue;
            }
            // The one-letter escapes and the characters they stand for.
            constexpr std::string_view kLetters = "\"\\/bfnrt";
            constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
            // kLetters and kMeanings line up by index: 'n' sits at index 5 of kLetters and
            // kMeanings[5] is '\n'. Any letter not listed is an invalid escape.
            const auto which = kLetters.find(e);
            if (which == std::string_view::npos) {
                return fail_at(escape_start, "invalid escape sequence");
            }
            out += kMeanings[which];
        }
    }

    // -- numbers --

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Scans the JSON number grammar first and converts afterwards. A leading zero may not be
    // followed by digits ("01" fails, "0.5" passes), and '.' and the exponent each need at least
    // one digit.
    Result<Number> number() {
        const Position start = here();
        const std::size_t begin = pos_;
        const bool negative = peek() == '-';
        if (negative)
            ++pos_;

        auto need_digit = [&]() -> Result<void> {
            if (at_end())
                return fail("unexpected end of input in a number");
            if (!is_digit(peek()))
                return fail_at(start, "invalid number");
            return {};
        };

        VELTARO_TRY_VOID(need_digit());
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek()))
                return fail_at(start, "invalid number");
        } else {
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        // Marks the end of the integer part, so the integer magnitude can be read without sign,
        // fraction or exponent.
        const std::size_t int_end = pos_;
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            VELTARO_TRY_VOID(need_digit());
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            VELTARO_TRY_VOID(need_digit());
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }

        Number n;
        n.text = std::string(text_.substr(begin, pos_ - begin));
        // Integers with no fraction or exponent are kept exactly when they fit: non-negative
        // values and -0 as Unsigned, negative values down to -2^63 as Negative.
        if (integral) {
            const std::string_view digits =
                text_.substr(begin + (negative ? 1 : 0), int_end - begin - (negative ? 1 : 0));
            std::uint64_t magnitude = 0;
            // from_chars reports out of range above 2^64 - 1, as for 18446744073709551616, which
            // then falls through and is read as a Float.
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
                constexpr std::uint64_t kMinMagnitude =
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (!negative || magnitude == 0) {
                    n.kind = NumberKind::Unsigned;
                    n.unsigned_value = magnitude;
                    // "-0" is stored as Unsigned zero; its sign survives only in float_value, as
                    // -0.0.
                    n.float_value = negative ? -0.0 : static_cast<double>(magnitude);
                    return n;
                }
                if (magnitude <= kMinMagnitude) {
                    n.kind = NumberKind::Negative;
                    // 2^63 is handled separately because negating it as an int64 is not
                    // representable: "-9223372036854775808" becomes the int64 minimum.
                    n.negative_value = magnitude == kMinMagnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
                    n.float_value = static_cast<double>(n.negative_value);
                    return n;
                }
            }
            // Outside both 64-bit ranges: read as a float below.
        }
        n.kind = NumberKind::Float;
        const char* first = n.text.data();
        const char* last = first + n.text.size();
        // The whole text is converted, so an integer too large for 64 bits, such as 2^64, ends up
        // as about 1.8446744073709552e19.
        const auto r = std::from_chars(first, last, n.float_value);
        // from_chars reports out of range for both overflow and underflow; decimal_order tells
        // them apart. "1e400" has order 401 and fails, while "1e-400" has order -399 and reads as
        // zero with the number's sign.
        if (r.ec == std::errc::result_out_of_range) {
            if (decimal_order(n.text) > 0)
                return fail_at(start, "number out of range");
            n.float_value = negative ? -0.0 : 0.0;  // underflow reads as zero
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail_at(start, "invalid number");
        }
        return n;
    }

    // Roughly log10 of the magnitude of a valid, non-zero JSON number: enough
    // to tell an overflow (hundreds) from an underflow (minus hundreds).
    static long long decimal_order(std::string_view text) {
        // Counts integer digits from the first non-zero one. For a value below one, it subtracts a
        // step per leading zero of the fraction, then adds the exponent. Example: "0.00012e-3"
        // gives -3 from the fraction and -3 from the exponent, -6 in all, for a value of 1.2e-7.
        std::size_t i = text[0] == '-' ? 1 : 0;
        long long order = 0;
        bool seen_nonzero = false;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (text[i] != '0')
                seen_nonzero = true;
            if (seen_nonzero)
                ++order;
        }
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && is_digit(text[i]); ++i) {
                if (seen_nonzero)
                    break;
                if (text[i] != '0') {
                    seen_nonzero = true;
                } else {
                    --order;
                }
            }
            // Skips the fraction digits left after the break, so i reaches the exponent.
            while (i < text.size() && is_digit(text[i]))
                ++i;
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            bool exp_negative = false;
            if (text[i] == '+' || text[i] == '-')
                exp_negative = text[i++] == '-';
            long long exponent = 0;
            for (; i < text.size(); ++i) {
                // The text is a validated number, so everything after the exponent sign is a
                // digit. The exponent stops growing once it reaches a billion, which keeps a huge
                // exponent inside long long.
                if (exponent < 1'000'000'000)
                    exponent = exponent * 10 + (text[i] - '0');
            }
            order += exp_negative ? -exponent : exponent;
        }
        return order;
    }

    std::string_view text_;
    // Byte offset of the cursor; each reader leaves it just past what it consumed.
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    // Offset of the first byte of the current line; here() derives the 1-based column from it.
    std::size_t line_start_ = 0;
};

}  // namespace detail

// Each call uses a fresh parser, so separate parses share no state.
Result<Value> parse(std::string_view text) {
    return detail::Parser(text).document();
}

}  // namespace veltaro::json_reader
