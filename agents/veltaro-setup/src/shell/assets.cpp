/*
 * Looks up, decompresses and types the embedded page files. find_asset scans the asset list in
 * order, comparing exact paths, and returns the first match. plain_bytes inflates one asset's
 * Brotli bytes into a buffer of its recorded plain size. content_type and is_html map a path's
 * extension to the header values served with it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace veltaro::shell {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view path) {
    for (const auto& asset : assets.assets) {
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

Result<std::string> plain_bytes(const EmbeddedAsset& asset) {
    // The buffer is sized up front to plain_size, and the decoder writes into it and sets `size`
    // to the bytes it produced. A stream that would need more room fails the first check below,
    // and one that decodes to fewer bytes fails the second.
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return make_error("decompressing {}: not a complete Brotli stream of {} bytes", asset.path,
                          asset.plain_size);
    if (size != asset.plain_size)
        return make_error("decompressing {}: {} bytes instead of {}", asset.path, size,
                          asset.plain_size);
    return plain;
}

std::string_view content_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The first matching suffix wins, and matching is case-sensitive: "/logo.png" gets "image/png"
    // but "/LOGO.PNG" gets "application/octet-stream".
    for (const auto& [extension, type] : kTypes) {
        if (ends_with(path, extension))
            return type;
    }
    return "application/octet-stream";
}

bool is_html(std::string_view path) {
    return ends_with(path, ".html");
}

}  // namespace veltaro::shell
