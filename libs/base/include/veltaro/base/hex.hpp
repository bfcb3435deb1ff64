#pragma once
// Bytes as lower-case hexadecimal digits, two to a byte, and back: how the
// wizard writes a name or a path of any bytes into a record of text lines.

#include <optional>
#include <string>
#include <string_view>

namespace veltaro::hex {

// "a/b" gives "612f62".
std::string encode(std::string_view bytes);

// The bytes of `digits`: none unless it is an even number of lower-case
// hexadecimal digits (none at all gives the empty text).
std::optional<std::string> decode(std::string_view digits);

}  // namespace veltaro::hex
