// A Content-Type value (the input up to its first line feed) and a body (the
// rest) through the charset decoding of refused answers. The text must
// always be valid UTF-8, and a body read as UTF-8 must come back as its
// display form.

#include "veltaro/base/response_text.hpp"
#include "veltaro/base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view content_type = input.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const std::string charset = veltaro::response_text::content_type_charset(content_type);
    const std::string text = veltaro::response_text::response_text(body, content_type);
    if (!veltaro::utf8::is_valid(text))
        __builtin_trap();
    const std::string label = veltaro::utf8::ascii_lower(charset);
    if ((label.empty() || label == "utf-8") && text != veltaro::utf8::lossy(body))
        __builtin_trap();
    return 0;
}
