// The page's URI scheme: what it answers for each address, with which
// headers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bridge/names.hpp"
#include "shell/asset_scheme.hpp"
#include "veltaro/testing/script_names.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::shell {
namespace {

// The page file `file` as the page receives it: the page script with the
// shared names in place of its placeholders, every other file as it is.
std::string served_file(const std::string& file) {
    // Only app.js has its placeholders replaced with the shared names, so this text equals what
    // the scheme actually serves for each file.
    std::string text = testing::read_file(std::filesystem::path(VELTARO_SETUP_FRONT_DIR) / file);
    return file == "app.js" ? testing::with_script_names(text, bridge::kScriptPlaceholders) : text;
}

TEST(AssetScheme, ServesEachAssetWithItsTypeNoStoreAndDocumentsWithTheirPolicy) {
    // The policy callback echoes the path it is given, so the expected header "policy of
    // /index.html" shows which path the scheme resolved. The bare root and an address with a query
    // and fragment both end up at /index.html.
    AssetScheme scheme(embedded_page_assets(),
                       [](std::string_view path) { return "policy of " + std::string(path); });
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* uri;
        const char* file;
        const char* type;
        bool document;
    };
    // The scheme and host compare without regard to case, as the upper-case address shows, and the
    // query and fragment are dropped before the asset lookup.
    const Case cases[] = {
        {"veltaro://localhost/index.html", "index.html", "text/html; charset=utf-8", true},
        {"veltaro://localhost/", "index.html", "text/html; charset=utf-8", true},
        {"veltaro://localhost/index.html?step=2#x", "index.html", "text/html; charset=utf-8", true},
        {"veltaro://localhost/app.js", "app.js", "text/javascript; charset=utf-8", false},
        {"VELTARO://LocalHost/styles.css", "styles.css", "text/css; charset=utf-8", false},
    };
    for (const auto& c : cases) {
        auto response = scheme.respond(c.uri);
        ASSERT_TRUE(response) << c.uri << ": " << response.error().text();
        EXPECT_EQ(response->body, served_file(c.file)) << c.uri;
        EXPECT_EQ(response->content_type, c.type) << c.uri;
        // Headers are compared as an ordered list: the type, then no-store, then the security
        // policy for documents only.
        Headers expected = {{"Content-Type", c.type}, {"Cache-Control", "no-store"}};
        if (c.document)
            expected.emplace_back("Content-Security-Policy", "policy of /index.html");
        EXPECT_EQ(response->headers, expected) << c.uri;
    }
}

TEST(AssetScheme, RefusesAddressesOffTheOriginMissingAssetsAndDamagedOnes) {
    // The damaged asset claims 10 plain bytes, but its 5 stored bytes are not a Brotli stream, so
    // serving it fails while decompressing.
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    const EmbeddedAsset files[] = {{"/broken.js", garbage, 10}};
    EmbeddedAssets damaged;
    damaged.assets = files;
    AssetScheme scheme(damaged, [](std::string_view) { return std::string("policy"); });
    struct Case {
        const char* uri;
        const char* error;
    };
    // Addresses with another scheme or host are refused before any lookup. The root still maps to
    // /index.html, which this damaged set lacks, so it reports the missing asset by that path.
    const Case cases[] = {
        {"https://localhost/index.html",
         "https://localhost/index.html is not a page of the wizard"},
        {"veltaro://other/index.html", "veltaro://other/index.html is not a page of the wizard"},
        {"about:blank", "about:blank is not a page of the wizard"},
        {"veltaro://localhost/nope.html", "no asset /nope.html"},
        {"veltaro://localhost/", "no asset /index.html"},
        {"veltaro://localhost/broken.js",
         "decompressing /broken.js: not a complete Brotli stream of 10 bytes"},
    };
    for (const auto& c : cases) {
        auto response = scheme.respond(c.uri);
        ASSERT_FALSE(response) << c.uri;
        EXPECT_EQ(response.error().text(), c.error) << c.uri;
    }
}

}  // namespace
}  // namespace veltaro::shell
