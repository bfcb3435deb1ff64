#pragma once
// UTF-8 text handling: validation, the lossy "display form" of raw bytes,
// trimming of Unicode White_Space and ASCII-only lower-casing.

#include <filesystem>
#include <string>
#include <string_view>

namespace veltaro::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD (the
// Unicode "substitution of maximal subparts" practice). Valid input comes
// back unchanged.
std::string lossy(std::string_view bytes);

// True for the characters of the Unicode White_Space property: U+0009-000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters. Bytes that do
// not form a valid sequence are never treated as white space.
std::string_view trim(std::string_view text);

// The display form of a path, as messages show it: its bytes with invalid
// UTF-8 replaced (see `lossy`).
std::string display(const std::filesystem::path& path);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; the
// caller checks) to `out`.
void append(std::string& out, char32_t cp);

// `text` with A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace veltaro::utf8
