#include "veltaro/setup_core/base64url.hpp"

#include <fmt/core.h>

#include <algorithm>

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltaro::base64url {

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kNotInAlphabet;
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

unsigned byte_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// For a "=" at `from` that starts a run of "=" reaching the end of `text`:
// the offset of the first "=" of the run that can't be padding, or npos when
// the whole run is padding. Padding completes a group of four after two or
// three symbols, so it starts at group position 2 or 3 and stays in that
// group.
std::size_t first_non_padding(std::string_view text, std::size_t from) {
    const std::size_t position = from % 4;
    if (position < 2)
        return from;
    const std::size_t fits = 4 - position;
    return text.size() - from <= fits ? std::string_view::npos : from + fits;
}

// True when text[from..] holds only "=".
bool only_equals_from(std::string_view text, std::size_t from) {
    return text.find_first_not_of('=', from) == std::string_view::npos;
}

}  // namespace

Result<std::string> decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kTable[byte_at(text, i)] != kNotInAlphabet)
            continue;
        if (text[i] == '=' && only_equals_from(text, i)) {
            const std::size_t bad = first_non_padding(text, i);
            if (bad == std::string_view::npos)
                return Error("Invalid padding");
            return make_error("Invalid symbol {}, offset {}.", byte_at(text, bad), bad);
        }
        return make_error("Invalid symbol {}, offset {}.", byte_at(text, i), i);
    }

    const std::size_t tail = text.size() % 4;
    if (tail == 1)
        return make_error("Invalid input length: {}", text.size());
    if (tail != 0) {
        // Two symbols hold one byte and leave 4 bits unused, three hold two
        // bytes and leave 2 bits unused.
        const std::size_t last = text.size() - 1;
        const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
        if ((kTable[byte_at(text, last)] & unused_mask) != 0)
            return make_error("Invalid last symbol {}, offset {}.", byte_at(text, last), last);
    }

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        bits = ((bits << 6) | kTable[static_cast<unsigned char>(c)]) &
               0x3FFF;  // the last 14 bits suffice
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

std::string encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k <= n; ++k)
            out += kAlphabet[(group >> (18 - 6 * k)) & 0x3F];
    }
    return out;
}

}  // namespace veltaro::base64url
