#include "shell/app_context.hpp"

#include <fmt/core.h>

#include <charconv>
#include <stdexcept>

#include "shell/page_policy.hpp"
#include "shell/page_scripts.hpp"

#ifndef VELTARO_SETUP_VERSION
#error "VELTARO_SETUP_VERSION must name the package version"
#endif

namespace veltaro::shell {

std::string Version::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

Result<Version> parse_version(std::string_view text) {
    auto bad = [&] { return make_error("invalid version `{}`", text); };
    std::uint64_t parts[3] = {};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos)
            return bad();
        std::string_view digits = rest.substr(0, end);
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
            return bad();
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        if (ec != std::errc() || ptr != digits.data() + digits.size())
            return bad();
        rest = i < 2 ? rest.substr(end + 1) : std::string_view();
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::string AppContext::document_policy(std::string_view path) const {
    std::vector<std::string_view> hashes(script_hashes.begin(), script_hashes.end());
    for (const auto& [document, own] : document_hashes) {
        if (document == path)
            hashes.insert(hashes.end(), own.begin(), own.end());
    }
    return document_security_policy(hashes);
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& window : config.windows) {
        if (window.label == label)
            return &window;
    }
    return nullptr;
}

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
    config.facility_settings.emplace_back("shell", R"({"open":true})");
    config.page_folder = "src/front";

    auto version = parse_version(VELTARO_SETUP_VERSION);
    if (!version)
        throw std::runtime_error(version.error().text());

    PackageInfo package;
    package.name = std::string(kProductName);
    package.version = *version;
    package.description =
        "Unified install + onboarding wizard for the Veltaro daemon (Windows MSI flavours) and "
        "the veltaro tunnel CLI (Win/Linux/macOS).";
    package.package_name = "veltaro-setup";

    out.config = std::move(config);
    out.package = std::move(package);
    out.assets = &assets;
    out.script_hashes.assign(assets.script_hashes.begin(), assets.script_hashes.end());
    out.document_hashes.clear();
    for (const auto& document : assets.document_hashes) {
        out.document_hashes.emplace_back(
            std::string(document.path),
            std::vector<std::string>(document.hashes.begin(), document.hashes.end()));
    }
    out.global_api_scripts = {core_api_script(), dialog_script(), link_opener_script()};
    out.permissions = main_window_permissions();
}

std::string single_instance_bus_name() {
    return std::string(kAppIdentifier) + ".SingleInstance";
}

}  // namespace veltaro::shell
