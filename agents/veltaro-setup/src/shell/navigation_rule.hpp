#pragma once
// Where the web view may go: only to the page's own documents, the HTML
// files embedded in the program, on the page origin (any query or fragment
// kept). Every other address is refused and the page stays as it is:
// another origin, "about:blank", "about:srcdoc", "data:", "blob:", an asset
// path with nothing behind it, and an embedded file that is not a document
// (the script, the style sheet).
//
// WebKitGTK's navigation decision does not say which frame navigates, so
// the one rule serves the main frame and every subframe alike; the page
// itself holds no frame.

#include <string_view>

#include "shell/assets.hpp"

namespace veltaro::shell {

bool navigation_allowed(const EmbeddedAssets& assets, std::string_view uri);

}  // namespace veltaro::shell
