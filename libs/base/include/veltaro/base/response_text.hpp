#pragma once
// The text of an HTTP response body, decoded by the character set that its
// Content-Type names.

#include "veltaro/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro::response_text {

// Longest piece of a server's text that a message quotes, in characters.
inline constexpr std::size_t kExcerptChars = 2000;

// The "charset" parameter of a Content-Type value ("text/plain;
// charset=ISO-8859-1" -> "ISO-8859-1"), unquoted; empty when there is none.
std::string content_type_charset(std::string_view content_type);

// `body` as UTF-8 text. The charset of `content_type` decides: none, UTF-8,
// or a label this system does not know reads the body as UTF-8; any other
// charset is converted with iconv. Every undecodable sequence becomes
// U+FFFD. Never fails.
std::string response_text(std::string_view body, std::string_view content_type);

// `text` with every occurrence of `secret` replaced by "[redacted]", so a
// server that quotes a credential back never puts it into an error text.
// An empty secret changes nothing.
std::string redact(std::string text, std::string_view secret);

// `error` with `secret` redacted (as above) in every message of its chain.
Error redact(const Error& error, std::string_view secret);

// `text` (UTF-8) cut after its first kExcerptChars characters, with "…" in
// place of the rest; shorter text comes back unchanged. The cut falls
// between two characters, never inside one.
std::string excerpt(std::string_view text);

// The server's explanation in the body of a refusal, as a message quotes it:
// `body` decoded (response_text), every `secret` redacted, then cut to an
// excerpt. Redacting comes first, so the cut can't leave part of a secret.
std::string quoted_answer(std::string_view body, std::string_view content_type,
                          std::string_view secret);

}  // namespace veltaro::response_text
