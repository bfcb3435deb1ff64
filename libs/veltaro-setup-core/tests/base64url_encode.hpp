#pragma once
// A tiny base64url encoder (no padding) for building test tokens, kept
// apart from the decoder under test.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro::testing {

inline std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (k < n)
                group |= static_cast<unsigned char>(bytes[i + k]);
        }
        for (std::size_t k = 0; k < n + 1; ++k)
            out += kAlphabet[(group >> (18 - 6 * k)) & 0x3F];
    }
    return out;
}

}  // namespace veltaro::testing
