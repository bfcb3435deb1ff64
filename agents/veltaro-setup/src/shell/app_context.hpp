#pragma once
// The application context: the one record start-up hands to the shell.
//
// It holds everything the shell needs to open the wizard: the program's
// names, version and identifier, its one window, the content security
// policy, the facility settings, the package description, the embedded page
// with its script hashes and the global API scripts. Every value is fixed
// when the program is built; nothing changes after start-up. Nothing here
// knows GTK or WebKit.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_policy.hpp"

namespace veltaro::shell {

// The application identifier, a reverse-domain name under the vendor's
// domain. The single-instance bus name is derived from it.
inline constexpr std::string_view kAppIdentifier = "example.veltaro.setup";
inline constexpr std::string_view kProductName = "Veltaro Setup";
// The label of the one window, which every grant of its permission set
// names.
inline constexpr std::string_view kMainWindowLabel = "main";

// The version the program reports: major.minor.patch, no pre-release part,
// no build metadata. The context's is the project version's three numbers
// (veltaro/base/version.hpp).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string text() const;  // "MAJOR.MINOR.PATCH"
    friend bool operator==(const Version&, const Version&) = default;
};

// The settings of one window that the wizard relies on.
struct WindowConfig {
    std::string label;
    bool create_at_start = true;
    std::string page;  // a path inside the embedded assets
    std::string title;
    int width = 0;  // logical pixels
    int height = 0;
    bool centred = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool javascript_enabled = true;     // the page's scripts run
    bool follows_desktop_theme = true;  // no theme of its own
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string security_policy;  // without the script hashes
    // Facility name → its settings as JSON text.
    std::vector<std::pair<std::string, std::string>> facility_settings;
    std::string page_folder;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    const EmbeddedAssets* assets = nullptr;
    // Hash sources for every page document, and per document (none).
    std::vector<std::string> script_hashes;
    std::vector<DocumentHashList> document_hashes;
    // Core API, dialog facility and link opener scripts, in this order.
    std::array<std::string_view, 3> global_api_scripts{};

    // The window labelled `label`, or null.
    const WindowConfig* window(std::string_view label) const;
};

// Fills `out` from the embedded assets. Cannot fail on the built-in values;
// a failure (such as exhausted memory) throws, which ends the context
// thread abnormally.
void build_app_context(const EmbeddedAssets& assets, AppContext& out);

// True when the link opener's settings (the facility "shell", {"open":
// true}) switch opening links on.
bool link_opening_switched_on(const AppConfig& config);

}  // namespace veltaro::shell
