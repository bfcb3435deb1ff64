/*
 * Turns a response body into UTF-8 text for messages. The charset parameter of the Content-Type
 * value picks an iconv conversion to UTF-8. Lossy UTF-8 repair is used instead when that label is
 * absent, names UTF-8, holds unusual characters or is unknown to iconv. quoted_answer then
 * replaces each occurrence of a secret and cuts the text to a bounded number of characters, in
 * that order. Because redaction runs before the cut, a secret that straddles the cut point is
 * still hidden.
 */
#include "veltaro/base/response_text.hpp"

#include "veltaro/base/utf8.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <vector>

namespace veltaro::response_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A value in double quotes loses them and its backslash escapes.
std::string unquote(std::string_view value) {
    // A value not wrapped in quotes at both ends, such as a lone '"', is returned unchanged.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b; a backslash that is
        // the last inner character is kept as is.
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out.push_back(value[i]);
    }
    return out;
}

// Charset labels are short names of letters, digits and a few marks; any
// other text is not handed to iconv (it would read "//" suffixes as flags).
bool is_plain_label(std::string_view label) {
    // Only lowercase letters pass, so callers must lowercase the label first; labels longer than
    // 64 bytes are refused.
    if (label.empty() || label.size() > 64)
        return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                        c == '.' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// Closes the conversion descriptor whenever response_text returns after iconv_open succeeded.
struct IconvCloser {
    iconv_t cd;
    ~IconvCloser() { iconv_close(cd); }
};

// `body` converted from `cd`'s source charset to UTF-8, each undecodable
// sequence replaced by U+FFFD.
std::string convert(iconv_t cd, std::string_view body) {
    std::string out;
    // Output is drained through this 4096-byte buffer, however long the body is.
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(body.data());  // iconv's signature; never written
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* to = buffer.data();
        std::size_t to_left = buffer.size();
        // iconv advances in/in_left and to/to_left as it goes, so whatever it wrote before
        // stopping is appended next, even when it reports an error.
        const std::size_t rc = iconv(cd, &in, &in_left, &to, &to_left);
        out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
        if (rc != static_cast<std::size_t>(-1))
            continue;
        // E2BIG only means the buffer filled; the next round starts with an empty buffer and
        // resumes where input stopped.
        if (errno == E2BIG)
            continue;
        out.append(kReplacement);
        // On EILSEQ one byte is skipped and a replacement added, so two bad bytes in a row give
        // two replacement characters.
        if (errno != EILSEQ)
            break;  // an incomplete sequence at the end, or a failure of iconv itself
        ++in;
        --in_left;
        (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    // Called with no input, iconv writes any closing shift sequence a stateful charset needs; that
    // output is dropped if the call fails.
    if (iconv(cd, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1))
        out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
    // Parameters start after the first ';', so the media type itself is never read as a parameter.
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view rest = content_type.substr(semicolon + 1);
        const std::size_t next = rest.find(';');
        const std::string_view param = trim_blanks(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos &&
            utf8::ascii_lower(trim_blanks(param.substr(0, eq))) == "charset") {
            return unquote(trim_blanks(param.substr(eq + 1)));
        }
        // next is relative to rest, so the next semicolon's absolute position is semicolon + 1 +
        // next.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    return {};
}

std::string response_text(std::string_view body, std::string_view content_type) {
    // Lowercasing comes first because is_plain_label refuses uppercase letters.
    const std::string label = utf8::ascii_lower(content_type_charset(content_type));
    if (label.empty() || label == "utf-8" || label == "utf8" || !is_plain_label(label))
        return utf8::lossy(body);
    const iconv_t cd = iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8::lossy(body);  // a charset iconv does not know
    IconvCloser closer{cd};
    // iconv's own output is UTF-8; lossy() only guards the guarantee.
    return utf8::lossy(convert(cd, body));
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    constexpr std::string_view kMark = "[redacted]";
    // The search resumes after the inserted mark; with secret "red", searching from `at` would
    // find "red" inside "[redacted]" again and never end.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMark.size())) {
        text.replace(at, secret.size(), kMark);
    }
    return text;
}

Error redact(const Error& error, std::string_view secret) {
    const std::vector<std::string>& chain = error.chain();
    // The chain is rebuilt from its last message outward, adding context in reverse, so the
    // message order is kept.
    Error out(redact(chain.back(), secret));
    for (auto message = chain.rbegin() + 1; message != chain.rend(); ++message)
        out = std::move(out).context(redact(*message, secret));
    return out;
}

std::string excerpt(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only bytes that are not 10xxxxxx continuation bytes are counted, so characters are UTF-8
        // code points.
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (!starts_character)
            continue;
        // The cut falls just before the first byte of the character past the limit, so no
        // character is split; the ellipsis appears only when text was longer.
        if (characters == kExcerptChars)
            return std::string(text.substr(0, i)) + "…";
        ++characters;
    }
    return std::string(text);
}

std::string quoted_answer(std::string_view body, std::string_view content_type,
                          std::string_view secret) {
    return excerpt(redact(response_text(body, content_type), secret));
}

}  // namespace veltaro::response_text
