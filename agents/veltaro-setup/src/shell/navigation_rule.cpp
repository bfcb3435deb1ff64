/*
 * Lets a URI through only when requested_asset finds an asset path in it, the path is HTML, and
 * that asset is embedded.
 */
#include "shell/navigation_rule.hpp"

#include "shell/page_origin.hpp"

namespace veltaro::shell {

bool navigation_allowed(const EmbeddedAssets& assets, std::string_view uri) {
    auto path = requested_asset(uri);
    return path && is_html(*path) && find_asset(assets, *path) != nullptr;
}

}  // namespace veltaro::shell
