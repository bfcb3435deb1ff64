/*
 * Converts bytes to and from lowercase hexadecimal, two digits per byte with the high nibble
 * first.
 */
#include "veltaro/base/hex.hpp"

namespace veltaro::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int value_of(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Uppercase digits are refused along with every other character, so decode accepts only the
    // form that encode produces.
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

std::optional<std::string> decode(std::string_view digits) {
    // An odd count can't pair into bytes. Empty input decodes to an empty string.
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = value_of(digits[i]);
        const int low = value_of(digits[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For example, "3f" gives 3 * 16 + 15 = 63.
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

}  // namespace veltaro::hex
