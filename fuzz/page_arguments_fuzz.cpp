// Arbitrary JSON through the readers of the page's arguments: the role, the
// wizard state and the advanced options. Whatever reads must write back to
// JSON and read again to the same value.

#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/setup_core/wizard_state.hpp"
#include "veltaro/wizard_core/advanced_options.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using veltaro::json_write::OrderedJson;

// Parses text produced by the writers in this file and reads it back in argument mode. A failed
// parse traps, because the writers' output must always be valid JSON.
template <typename T>
veltaro::Result<T> read_text(const std::string& text) {
    auto parsed = veltaro::json_reader::parse(text);
    if (!parsed)
        __builtin_trap();  // the writer's output must always parse
    return veltaro::record_reader::read_json_argument<T>(*parsed);
}

// Writes the five advanced options under the key names their reader looks up, each passed through
// nullable, so the result can be read back and compared with the original.
OrderedJson advanced_json(const veltaro::advanced_options::AdvancedOptions& o) {
    return veltaro::json_write::object({
        {"overlayEnabled", veltaro::json_write::nullable(o.overlayEnabled)},
        {"advertiseLocalSubnets", veltaro::json_write::nullable(o.advertiseLocalSubnets)},
        {"autoGrantSession", veltaro::json_write::nullable(o.autoGrantSession)},
        {"overlayAdvertisedRoutes", veltaro::json_write::nullable(o.overlayAdvertisedRoutes)},
        {"advertiseRoutes", veltaro::json_write::nullable(o.advertiseRoutes)},
    });
}

// Every refusal must carry a message. A failed result with empty error text traps, while a success
// or a failure with text passes.
template <typename T>
void check_failure(const veltaro::Result<T>& r) {
    if (!r.ok() && r.error().text().empty())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = veltaro::json_reader::parse(text);
    // Input that is not valid JSON exercises none of the readers below.
    if (!parsed)
        return 0;
    const veltaro::json_reader::Value& value = *parsed;

    // Each reader gets the same parsed value; when a read fails, it only has to carry a message.
    auto role = veltaro::record_reader::read_json_argument<veltaro::Role>(value);
    check_failure(role);
    if (role) {
        // The role is written in its wire form as compact JSON, then read back, and it must equal
        // the role that was read.
        const std::string written =
            veltaro::json_write::compact(OrderedJson(veltaro::role_wire_value(*role)));
        auto again = read_text<veltaro::Role>(written);
        if (!again || *again != *role)
            __builtin_trap();
    }

    // Puts the raw input under a state key, the form in which the page sends its wizard state. If
    // the wrapped text does not parse, the state check is skipped.
    auto wrapped = veltaro::json_reader::parse("{\"state\":" + std::string(text) + "}");
    if (wrapped) {
        // Builds the call as the page would, with command cmd_save_state and argument name state.
        const auto call_args = veltaro::invoke_args::Arguments::json(*wrapped);
        const veltaro::invoke_args::CommandItem item{"cmd_save_state", "state", call_args};
        auto state = veltaro::wizard_state::wizard_state_from_invoke(item);
        check_failure(state);
        if (state) {
            // The state's page form, wrapped the same way, must parse and read back equal to the
            // state it came from.
            const std::string written = veltaro::wizard_state::wizard_state_page_form(*state);
            auto again_args = veltaro::json_reader::parse("{\"state\":" + written + "}");
            if (!again_args)
                __builtin_trap();
            const auto again_call = veltaro::invoke_args::Arguments::json(*again_args);
            const veltaro::invoke_args::CommandItem again_item{"cmd_save_state", "state",
                                                               again_call};
            auto again = veltaro::wizard_state::wizard_state_from_invoke(again_item);
            if (!again || !(*again == *state))
                __builtin_trap();
        }
    }

    auto advanced =
        veltaro::record_reader::read_json_argument<veltaro::advanced_options::AdvancedOptions>(
            value);
    check_failure(advanced);
    if (advanced) {
        auto again = read_text<veltaro::advanced_options::AdvancedOptions>(
            veltaro::json_write::compact(advanced_json(*advanced)));
        if (!again || !(*again == *advanced))
            __builtin_trap();
        (void)veltaro::advanced_options::validate_advanced_options(*advanced);
    }
    return 0;
}
