/*
 * Validates, repairs, trims and encodes UTF-8 text. `decode` reads one sequence under the strict
 * well-formed byte ranges, and `is_valid`, `lossy` and `trim` each walk a string by the lengths it
 * reports. `lossy` replaces each maximal ill-formed subpart with one U+FFFD and copies the rest
 * unchanged. `append` does the reverse of `decode`, writing a code point as one to four bytes.
 */
#include "veltaro/base/utf8.hpp"

#include <cstdint>

namespace veltaro::utf8 {
namespace {

// Above every code point, so it never equals a decoded value.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one sequence at `i`. On success returns the code point and sets
// `len` to its length. On failure returns kInvalid and sets `len` to the
// length of the maximal ill-formed subpart (at least 1).
char32_t decode(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    size_t need = 0;
    // The first continuation byte is narrowed for four lead bytes: E0 needs A0 or more and F0
    // needs 90 or more, which rules out overlong forms. ED allows at most 9F, which keeps out
    // surrogates, and F4 allows at most 8F, which keeps the result at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        len = 1;
        return kInvalid;
    }
    size_t taken = 1;
    for (size_t k = 0; k < need; ++k) {
        // A sequence cut off at the end counts as one ill-formed part; for "\xE2\x82" at the end,
        // len is 2.
        if (i + taken >= s.size()) {
            len = taken;
            return kInvalid;
        }
        const auto b = static_cast<unsigned char>(s[i + taken]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // For "\xE2\x41" this fails at k = 0 with len 1, so 0x41 is decoded next as its own
        // character.
        if (b < min || b > max) {
            len = taken;
            return kInvalid;
        }
        // For E2 82 AC, cp goes from 2 to 0x82 and then to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++taken;
    }
    len = taken;
    return cp;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = 0;
        if (decode(bytes, i, len) == kInvalid)
            return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = 0;
        if (decode(bytes, i, len) == kInvalid) {
            // The UTF-8 encoding of U+FFFD, written once for the whole ill-formed part.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

bool is_white_space(char32_t c) {
    // The characters with Unicode's White_Space property, from ASCII tab through ideographic
    // space.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    size_t first = text.size();  // start of the first kept character
    size_t last = 0;             // end of the last kept character
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        const char32_t cp = decode(text, i, len);
        // Bytes that don't decode are kept as content, never trimmed away.
        if (cp == kInvalid || !is_white_space(cp)) {
            if (first == text.size())
                first = i;
            last = i + len;
        }
        i += len;
    }
    // Empty or all-blank text gives an empty view at the start of `text`.
    if (first == text.size())
        return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::string display(const std::filesystem::path& path) {
    return lossy(path.native());
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Only A–Z change; bytes 0x80 and up stay as they are, so UTF-8 stays intact.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    // For example, 0xE9 is below 0x800, so it becomes C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace veltaro::utf8
