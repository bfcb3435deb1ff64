#pragma once
// Integer fields whose out-of-range values are told as integers.
//
// The JSON reader keeps an integer beyond 64 bits as a floating-point
// number, so the plain integer reader would call it "floating point `...`".
// These readers tell any number written as an integer (no fraction, no
// exponent) that doesn't fit as "invalid value: integer `{as written}`,
// expected {type}", like every other out-of-range integer.

#include "veltaro/base/record_reader.hpp"

#include <fmt/core.h>

#include <concepts>
#include <optional>
#include <string_view>

namespace veltaro::wide_integer {

template <std::integral T>
Result<void> read(const record::View& v, T& out) {
    if (const json::Value* j = v.json(); j != nullptr && v.kind() == record::Kind::Float) {
        const std::string& text = j->as_number().text;
        if (text.find_first_of(".eE") == std::string::npos) {
            return v.error(fmt::format("invalid value: integer `{}`, expected {}", text,
                                       record::integer_name<T>()));
        }
    }
    return record::read_value(v, out);
}

// Null leaves `out` empty; anything else is read as above.
template <std::integral T>
Result<void> read(const record::View& v, std::optional<T>& out) {
    if (v.kind() == record::Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    VELTARO_TRY_VOID(read(v, value));
    out = value;
    return {};
}

}  // namespace veltaro::wide_integer
