/*
 * Builds the one application context that start-up hands to the shell and answers two questions
 * about it afterwards. build_app_context fills every field from compile-time constants, the
 * project version and the embedded assets. window finds a window by its label.
 * link_opening_switched_on reads the link opener's switch back out of the facility settings that
 * build_app_context wrote.
 */
#include "shell/app_context.hpp"

#include <fmt/core.h>

#include "shell/page_policy.hpp"
#include "shell/page_scripts.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/version.hpp"

namespace veltaro::shell {

// Formats the three numbers joined by dots; Version{1, 2, 3} gives "1.2.3".
std::string Version::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

// Linear search that returns the first window with this label; the pointer points into
// config.windows and stays valid only while that vector is unchanged.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& window : config.windows) {
        if (window.label == label)
            return &window;
    }
    return nullptr;
}

// The one window opens at start with a fixed 760 by 600 size, centred and not resizable; its other
// settings keep the WindowConfig defaults.
void build_app_context(const EmbeddedAssets& assets, AppContext& out) {
    WindowConfig main;
    main.label = std::string(kMainWindowLabel);
    main.create_at_start = true;
    main.page = "index.html";
    main.title = std::string(kProductName);
    main.width = 760;
    main.height = 600;
    main.centred = true;
    main.resizable = false;

    AppConfig config;
    config.product_name = std::string(kProductName);
    config.identifier = std::string(kAppIdentifier);
    config.windows.push_back(std::move(main));
    config.security_policy = base_security_policy();
    // This is the entry that link_opening_switched_on reads, so with it the link opener is
    // switched on.
    config.facility_settings.emplace_back("shell", R"({"open":true})");
    config.page_folder = "src/front";

    PackageInfo package;
    package.name = std::string(kProductName);
    package.version =
        Version{version::VERSION_MAJOR, version::VERSION_MINOR, version::VERSION_PATCH};
    package.description =
        "Unified install + onboarding wizard for the Veltaro daemon (Windows MSI flavours) and "
        "the veltaro tunnel CLI (Win/Linux/macOS).";
    package.package_name = "veltaro-setup";

    out.config = std::move(config);
    out.package = std::move(package);
    // Only a pointer is kept, so `assets` must outlive `out`; main passes the static object from
    // embedded_page_assets.
    out.assets = &assets;
    // Copies the generator's hash sources into owned strings.
    out.script_hashes.assign(assets.script_hashes.begin(), assets.script_hashes.end());
    // Cleared first so that a reused `out` keeps no entries from an earlier build.
    out.document_hashes.clear();
    for (const auto& document : assets.document_hashes) {
        out.document_hashes.emplace_back(
            std::string(document.path),
            std::vector<std::string>(document.hashes.begin(), document.hashes.end()));
    }
    // The order is core API, dialog facility, then link opener, as the header's field comment
    // requires.
    out.global_api_scripts = {core_api_script(), dialog_script(), link_opener_script()};
}

// Every "shell" entry is read, and the last one that parses decides. Text that fails to parse
// leaves the earlier answer as it was. Example: {"open":"yes"} gives false because the value is
// not a bool, and no "shell" entry at all gives false.
bool link_opening_switched_on(const AppConfig& config) {
    bool open = false;
    for (const auto& [facility, settings] : config.facility_settings) {
        if (facility != "shell")
            continue;
        auto parsed = json_reader::parse(settings);
        if (parsed) {
            const json_reader::Value* value = parsed->find("open");
            open = value != nullptr && value->is_bool() && value->as_bool();
        }
    }
    return open;
}

}  // namespace veltaro::shell
