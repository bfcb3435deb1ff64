// The page as the build step embeds it and the policy it is served under.

#include <gtest/gtest.h>

#include "veltaro/testing/csp_hash.hpp"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/endpoints.hpp"

namespace veltaro::shell {
namespace {

// The page source folder given by the build; each embedded asset is compared with its file here.
const std::filesystem::path kFront = VELTARO_SETUP_FRONT_DIR;

using testing::csp_hash_source;

// Each page file must be found by its path with the leading "/", decompress to exactly the source
// bytes, record the source length as its plain size, and be stored in fewer bytes than that.
TEST(EmbeddedAssets, HoldThePageFilesCompressedAndGiveThemBackWhole) {
    const EmbeddedAssets& assets = embedded_page_assets();
    struct Case {
        const char* path;
        const char* file;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "styles.css", "text/css; charset=utf-8"},
    };
    // The embedded set holds exactly these three files, so a new page file needs a new case here.
    ASSERT_EQ(assets.assets.size(), std::size(cases));
    for (const auto& c : cases) {
        const EmbeddedAsset* asset = find_asset(assets, c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        std::string source = testing::read_file(kFront / c.file);
        auto plain = plain_bytes(*asset);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(*plain, source) << c.path;
        EXPECT_EQ(asset->plain_size, source.size());
        // Stored compressed, not as the plain bytes.
        EXPECT_LT(asset->stored.size(), source.size()) << c.path;
        EXPECT_EQ(content_type(c.path), c.type);
    }
    EXPECT_EQ(find_asset(assets, "/missing.html"), nullptr);
    EXPECT_EQ(find_asset(assets, "index.html"), nullptr);  // paths keep their "/"
    EXPECT_FALSE(assets.window_icon_png.empty());
    // The window icon is embedded as is, not compressed, and must match the icon file byte for
    // byte.
    EXPECT_EQ(std::string(assets.window_icon_png.begin(), assets.window_icon_png.end()),
              testing::read_file(VELTARO_SETUP_ICON));
}

TEST(EmbeddedAssets, CarryTheHashSourceOfThePageScript) {
    const EmbeddedAssets& assets = embedded_page_assets();
    ASSERT_EQ(assets.script_hashes.size(), 1u);
    std::string expected = csp_hash_source(testing::read_file(kFront / "app.js"));
    EXPECT_EQ(assets.script_hashes[0], expected);
    // 53 characters: an opening quote, "sha256-", 43 base64 characters, "=", and a closing quote
    // (1 + 7 + 43 + 1 + 1). This is the same form the generator's regex below matches.
    EXPECT_EQ(assets.script_hashes[0].size(), 53u);
    // One entry per document, with no hashes of its own.
    ASSERT_EQ(assets.document_hashes.size(), 1u);
    EXPECT_EQ(assets.document_hashes[0].path, "/index.html");
    EXPECT_TRUE(assets.document_hashes[0].hashes.empty());
}

TEST(EmbeddedAssets, StoredBytesThatDoNotDecompressAreAnError) {
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    // The recorded plain size of 10 matches nothing; the 5 stored bytes fail as a Brotli stream
    // before any size check.
    EmbeddedAsset broken{"/broken.js", garbage, 10};
    auto plain = plain_bytes(broken);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text().rfind("decompressing /broken.js: ", 0), 0u)
        << plain.error().text();

    // A real stream with the wrong recorded size is refused as well.
    const EmbeddedAsset* script = find_asset(embedded_page_assets(), "/app.js");
    ASSERT_NE(script, nullptr);
    // The same valid stream is given with the plain size off by one in each direction. plain_bytes
    // must compare the decompressed length with the recorded size, not only check that the stream
    // decodes.
    EmbeddedAsset shorter{script->path, script->stored, script->plain_size - 1};
    EmbeddedAsset longer{script->path, script->stored, script->plain_size + 1};
    EXPECT_FALSE(plain_bytes(shorter));
    EXPECT_FALSE(plain_bytes(longer));
}

TEST(AssetGenerator, OneChangedByteOfThePageScriptChangesItsHash) {
    testing::TempDir dir;
    std::string script = testing::read_file(kFront / "app.js");
    // Runs the asset generator as a separate process into the temporary folder. It returns the
    // first quoted sha256 source found in the generated C++ file.
    auto generate = [&](const std::string& name, const std::string& bytes) {
        auto js = dir.write(name + ".js", bytes);
        auto out = dir / (name + ".cpp");
        auto run = process::run_captured(
            VELTARO_ASSET_GEN,
            {out.string(), "--page", "/index.html=" + (kFront / "index.html").string(), "--script",
             "/app.js=" + js.string(), "--icon", VELTARO_SETUP_ICON});
        EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().text());
        std::smatch match;
        std::string source = testing::read_file(out);
        std::regex hash(R"('sha256-[A-Za-z0-9+/]{43}=')");
        EXPECT_TRUE(std::regex_search(source, match, hash)) << source.substr(0, 200);
        // If no hash matched, the returned text is empty, so the comparisons that follow fail as
        // well.
        return match.str();
    };
    std::string changed = script;
    // Only the last byte changes, flipping between a space and a tab. The choice guarantees the
    // byte differs whatever it was.
    changed.back() = changed.back() == ' ' ? '\t' : ' ';
    std::string original_hash = generate("original", script);
    EXPECT_EQ(original_hash, csp_hash_source(script));
    EXPECT_NE(generate("changed", changed), original_hash);
    // A second run under the same name overwrites the earlier output and checks that the
    // generator's hash is the computed hash source of the changed bytes.
    EXPECT_EQ(generate("changed", changed), csp_hash_source(changed));
}

// The production hint in the page must stay in step with the production origin constant. The regex
// captures the text inside the code element that follows "Production: ".
TEST(PageDocument, TheProductionHintIsTheDefaultServerUrl) {
    std::string document = testing::read_file(kFront / "index.html");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(document, match, std::regex(R"(Production: <code>([^<]*)</code>)")));
    EXPECT_EQ(match[1].str(), PRODUCTION_SERVER_ORIGIN);
}

// The document policy differs from the base policy only in script-src. The given hashes are
// appended there after 'unsafe-inline', in the order given.
TEST(SecurityPolicy, FourDirectivesInOrderWithTheScriptHashes) {
    EXPECT_EQ(base_security_policy(),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; "
              "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
              "https://ipc.veltaro.invalid");
    std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
    EXPECT_EQ(document_security_policy(hashes),
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB='; "
              "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
              "https://ipc.veltaro.invalid");

    AppContext context;
    build_app_context(embedded_page_assets(), context);
    // The context's policy for /index.html is built from the embedded script hashes, which ties
    // the served header to the hash of the shipped app.js.
    EXPECT_EQ(context.document_policy("/index.html"),
              document_security_policy(embedded_page_assets().script_hashes));
}

}  // namespace
}  // namespace veltaro::shell
