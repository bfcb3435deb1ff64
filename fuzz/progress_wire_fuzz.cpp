// Arbitrary bytes as the texts of progress events: the wire form must
// always be valid JSON that reads back as the texts' display form, and the
// event's data must keep its keys in their fixed order.

#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veltaro::progress::ProgressEvent;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.size() / 3;
    const std::string stage(input.substr(0, split));
    const std::string message(input.substr(split, split));
    const std::string hint(input.substr(2 * split));

    auto text = veltaro::progress::progress_event_to_json(
        ProgressEvent::SystemContextError{stage, message, hint});
    if (!text)
        __builtin_trap();
    auto parsed = veltaro::json_reader::parse(*text);
    if (!parsed)
        __builtin_trap();
    const auto* payload = parsed->find("data");
    if (payload == nullptr || payload->as_object().size() != 3)
        __builtin_trap();
    const char* keys[] = {"stage", "message", "hint"};
    const std::string* values[] = {&stage, &message, &hint};
    for (int i = 0; i < 3; ++i) {
        const auto& member = payload->as_object()[i];
        if (member.key != keys[i] || member.value.as_string() != veltaro::utf8::lossy(*values[i]))
            __builtin_trap();
    }
    return 0;
}
