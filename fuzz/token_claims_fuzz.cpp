// Arbitrary text through the enrollment-token readers and the base64url
// decoder, and arbitrary bytes through the wizard state readers (the file
// contents and, when they parse, the page's `state` argument).

#include "veltaro/base/invoke_args.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/setup_core/base64url.hpp"
#include "veltaro/setup_core/token_claims.hpp"
#include "veltaro/setup_core/wizard_state.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_token(std::string_view text) {
    const auto claims = veltaro::token_claims::introspect_token(text);
    if (const auto* error = std::get_if<veltaro::token_claims::IntrospectError>(&claims)) {
        if (veltaro::token_claims::introspect_error_message(*error).empty())
            __builtin_trap();
    } else if (std::count(text.begin(), text.end(), '.') != 2) {
        __builtin_trap();  // only three-part tokens are read
    }
    volatile bool typed = veltaro::token_claims::token_type_claim(text).has_value();
    (void)typed;

    const auto decoded = veltaro::base64url::decode(text);
    if (decoded.ok() && veltaro::base64url::encode(*decoded) != text)
        __builtin_trap();
}

void check_state(std::string_view bytes) {
    using veltaro::wizard_state::WizardState;
    const WizardState loaded = veltaro::wizard_state::wizard_state_from_file_contents(bytes);
    if (loaded.schemaVersion == 0) {
        if (!(loaded == WizardState{}))
            __builtin_trap();  // any failure is the default state
    } else if (loaded.schemaVersion != 1) {
        __builtin_trap();
    } else {
        // A loaded state saves to a form that loads back the same.
        const std::string page = veltaro::wizard_state::wizard_state_page_form(loaded);
        if (!(veltaro::wizard_state::wizard_state_from_file_contents(page) == loaded))
            __builtin_trap();
    }

    auto parsed = veltaro::json_reader::parse(bytes);
    if (!parsed)
        return;
    auto from_text =
        veltaro::wizard_state::read_wizard_state(veltaro::record_reader::View::json_text(*parsed));
    // The same bytes as the page's `state` argument, read without positions.
    auto object =
        veltaro::json_reader::parse(std::string("{\"state\":") + std::string(bytes) + "}");
    if (!object)
        return;  // one level deeper than the reader's nesting limit
    const auto args = veltaro::invoke_args::Arguments::json(std::move(object).value());
    auto from_page =
        veltaro::wizard_state::wizard_state_from_invoke({"cmd_save_state", "state", args});
    if (from_text.ok() != from_page.ok())
        __builtin_trap();
    if (from_text.ok() && !(*from_text == *from_page))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_token(input);
    check_state(input);
    return 0;
}
