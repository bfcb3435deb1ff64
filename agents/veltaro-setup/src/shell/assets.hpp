#pragma once
// The page files compiled into the program.
//
// The build step stores every file of the page folder Brotli-compressed
// under its asset path ("/index.html", "/app.js", "/styles.css"), together
// with the content-security hash source of the page script and the window
// icon. Nothing is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// One embedded file: its path with the leading "/", its stored (compressed)
// bytes and the size of its plain bytes.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> stored;
    std::size_t plain_size = 0;
};

// The hash sources that belong to one page document (beyond those for
// every document).
struct DocumentHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// Everything the build step embeds.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> assets;
    // Script hash sources for every page document: "'sha256-…'" of the page
    // script's plain bytes.
    std::span<const std::string_view> script_hashes;
    // One entry per HTML document, each with an empty list.
    std::span<const DocumentHashes> document_hashes;
    // The window icon, PNG data.
    std::span<const std::uint8_t> window_icon_png;
};

// The assets of this build (defined in the generated source).
const EmbeddedAssets& embedded_page_assets();

// The asset stored under `path`, or null.
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path);

// The plain bytes of `asset`. Fails with "decompressing {path}: …" when the
// stored bytes are not a Brotli stream of exactly the recorded plain size.
Result<std::string> plain_bytes(const EmbeddedAsset& asset);

// The content type served for `path`, from its extension: HTML, JavaScript,
// CSS, SVG, PNG, JSON or plain text with "charset=utf-8" where it applies;
// "application/octet-stream" for anything else.
std::string_view content_type(std::string_view path);

// True when `path` is served as an HTML document (and so gets the content
// security policy).
bool is_html(std::string_view path);

}  // namespace veltaro::shell
