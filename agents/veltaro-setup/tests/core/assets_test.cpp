// The page as the build step embeds it and the policy it is served under.

#include <gtest/gtest.h>

#include "veltaro/testing/csp_hash.hpp"
#include "veltaro/testing/script_names.hpp"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bridge/names.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/page_policy.hpp"
#include "shell/page_scripts.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/endpoints.hpp"

namespace veltaro::shell {
namespace {

// VELTARO_SETUP_FRONT_DIR is supplied at build time as the page folder; served_file and the
// generator tests read their source files from here.
const std::filesystem::path kFront = VELTARO_SETUP_FRONT_DIR;

using testing::csp_hash_source;

// The page file `file` as the page receives it: the page script with the
// shared names in place of its placeholders, every other file as it is.
std::string served_file(const std::string& file) {
    // Only app.js has its placeholders filled; index.html and styles.css are compared byte for
    // byte as read from disk.
    std::string text = testing::read_file(kFront / file);
    return file == "app.js" ? testing::with_script_names(text, bridge::kScriptPlaceholders) : text;
}

// Each of the three page files must decompress back to exactly the bytes the page receives, record
// that length as plain_size, and be stored in fewer bytes than that length.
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
    // The count check makes the case table exhaustive: an extra embedded file fails here even when
    // all three lookups succeed.
    ASSERT_EQ(assets.assets.size(), std::size(cases));
    for (const auto& c : cases) {
        const EmbeddedAsset* asset = find_asset(assets, c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        std::string source = served_file(c.file);
        auto plain = plain_bytes(*asset);
        ASSERT_TRUE(plain) << plain.error().text();
        EXPECT_EQ(*plain, source) << c.path;
        EXPECT_EQ(asset->plain_size, source.size());
        // Stored compressed, not as the plain bytes.
        EXPECT_LT(asset->stored.size(), source.size()) << c.path;
        // content_type works from the path alone and gives each extension its type with a UTF-8
        // charset.
        EXPECT_EQ(content_type(c.path), c.type);
    }
    EXPECT_EQ(find_asset(assets, "/missing.html"), nullptr);
    EXPECT_EQ(find_asset(assets, "index.html"), nullptr);  // paths keep their "/"
    EXPECT_FALSE(assets.window_icon_png.empty());
    // The window icon is embedded as is, not compressed, because its bytes must equal the icon
    // file exactly.
    EXPECT_EQ(std::string(assets.window_icon_png.begin(), assets.window_icon_png.end()),
              testing::read_file(VELTARO_SETUP_ICON));
}

TEST(EmbeddedAssets, CarryTheHashSourceOfThePageScript) {
    const EmbeddedAssets& assets = embedded_page_assets();
    // A single script hash is carried, for app.js, and it is computed over the served text with
    // its placeholders filled.
    ASSERT_EQ(assets.script_hashes.size(), 1u);
    std::string expected = csp_hash_source(served_file("app.js"));
    EXPECT_EQ(assets.script_hashes[0], expected);
    // A quoted SHA-256 source is 1 quote + 7 for "sha256-" + 44 base64 characters + 1 quote = 53
    // characters.
    EXPECT_EQ(assets.script_hashes[0].size(), 53u);
    // One entry per document, with no hashes of its own.
    ASSERT_EQ(assets.document_hashes.size(), 1u);
    EXPECT_EQ(assets.document_hashes[0].path, "/index.html");
    EXPECT_TRUE(assets.document_hashes[0].hashes.empty());
}

TEST(EmbeddedAssets, StoredBytesThatDoNotDecompressAreAnError) {
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    // The recorded size of 10 plays no part here, because five arbitrary bytes are not a valid
    // compressed stream; the error text names the asset's path.
    EmbeddedAsset broken{"/broken.js", garbage, 10};
    auto plain = plain_bytes(broken);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text().rfind("decompressing /broken.js: ", 0), 0u)
        << plain.error().text();

    // A real stream with the wrong recorded size is refused as well.
    const EmbeddedAsset* script = find_asset(embedded_page_assets(), "/app.js");
    ASSERT_NE(script, nullptr);
    // plain_bytes checks the decompressed length against plain_size, so an off-by-one in either
    // direction is refused even though the stream itself is valid.
    EmbeddedAsset shorter{script->path, script->stored, script->plain_size - 1};
    EmbeddedAsset longer{script->path, script->stored, script->plain_size + 1};
    EXPECT_FALSE(plain_bytes(shorter));
    EXPECT_FALSE(plain_bytes(longer));
}

// Runs the real generator executable on the page script and on a copy that differs in its last
// byte, then reads back the hash it writes into each generated source.
TEST(AssetGenerator, OneChangedByteOfThePageScriptChangesItsHash) {
    testing::TempDir dir;
    std::string script = testing::read_file(kFront / "app.js");
    // Writes the bytes to a temporary script, runs the generator with page, script and icon, and
    // returns the first quoted sha256 source in its output; if the run fails it still searches,
    // and an empty match comes back.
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
        // 43 base64 characters and a final '=' are the encoding of a 32-byte SHA-256 digest,
        // quoted as a policy source.
        std::regex hash(R"('sha256-[A-Za-z0-9+/]{43}=')");
        EXPECT_TRUE(std::regex_search(source, match, hash)) << source.substr(0, 200);
        return match.str();
    };
    std::string changed = script;
    // Swapping the final character between a space and a tab changes exactly one byte, whatever
    // character the file ends with.
    changed.back() = changed.back() == ' ' ? '\t' : ' ';
    // The hash is that of the script as it is served, its placeholders
    // filled.
    auto filled = [](const std::string& text) {
        return testing::with_script_names(text, bridge::kScriptPlaceholders);
    };
    std::string original_hash = generate("original", script);
    EXPECT_EQ(original_hash, csp_hash_source(filled(script)));
    // If the raw script named no placeholder, filling would change nothing and these two hashes
    // would be equal; the message states that case.
    EXPECT_NE(original_hash, csp_hash_source(script)) << "the page script names no placeholder";
    EXPECT_NE(generate("changed", changed), original_hash);
    // The generator runs again under the same name and overwrites the earlier output; its hash
    // must match that of the filled, changed text.
    EXPECT_EQ(generate("changed", changed), csp_hash_source(filled(changed)));
}

// ok is true only when the process started and exited successfully; err holds either the launch
// error text or the process's error output; source is read only on success.
struct GeneratorRun {
    bool ok = false;
    std::string err;
    std::string source;
};

// Runs the generator on the page and `scripts` (NAME=FILE each).
GeneratorRun generate_with(testing::TempDir& dir, const std::vector<std::string>& scripts) {
    auto out = dir / "with_scripts.cpp";
    // The page and the icon are always passed; each script from the caller follows as a
    // --user-script NAME=FILE pair, and no page script is given.
    std::vector<std::string> args = {out.string(), "--page",
                                     "/index.html=" + (kFront / "index.html").string(), "--icon",
                                     VELTARO_SETUP_ICON};
    for (const auto& script : scripts) {
        args.push_back("--user-script");
        args.push_back(script);
    }
    auto run = process::run_captured(VELTARO_ASSET_GEN, args);
    GeneratorRun result;
    // If the process could not be started at all, ok stays false and err carries the launch error.
    if (!run) {
        result.err = run.error().text();
        return result;
    }
    result.ok = run->status.success();
    result.err = run->err;
    if (result.ok)
        result.source = testing::read_file(out);
    return result;
}

// The text of the generated array `name` (its numbers read back).
std::string embedded_text(const std::string& source, const std::string& name) {
    // Finds the generated byte array by the exact spelling of its declaration; a missing array
    // returns a marker text, so a comparison with it fails with a readable value.
    auto start = source.find("const std::uint8_t " + name + "[] = {");
    if (start == std::string::npos)
        return "<no " + name + ">";
    const auto open = source.find('{', start);
    const auto end = source.find("};", open);
    // The text between the braces is the generated list of decimal byte values separated by
    // commas.
    std::string numbers = source.substr(open + 1, end - open - 1);
    std::string text;
    std::regex number(R"(\d+)");
    for (auto it = std::sregex_iterator(numbers.begin(), numbers.end(), number);
         it != std::sregex_iterator(); ++it)
        text += static_cast<char>(std::stoi(it->str()));
    return text;
}

TEST(AssetGenerator, PutsTheSharedNamesInTheUserScripts) {
    testing::TempDir dir;
    // The first line holds @ signs that form no placeholder (an address, a lowercase name and a
    // lone @) and must come through unchanged; one use() line per shared name follows, and the
    // expected text has that name's value in its place.
    std::string script = "// mail@example.org, @lower@ and @ stay as they are\n";
    std::string expected = script;
    for (const auto& [name, value] : bridge::kScriptPlaceholders) {
        script += "use(\"@" + std::string(name) + "@\");\n";
        expected += "use(\"" + std::string(value) + "\");\n";
    }
    auto file = dir.write("probe.js", script);
    auto run = generate_with(dir, {"probe=" + file.string()});
    ASSERT_TRUE(run.ok) << run.err;
    // A user script given as "probe" gets a generated accessor probe_script, and the first user
    // script's bytes are stored in the array kUserScript0.
    EXPECT_NE(run.source.find("std::string_view probe_script() {"), std::string::npos);
    EXPECT_EQ(embedded_text(run.source, "kUserScript0"), expected);
}

TEST(AssetGenerator, RefusesAnUnknownPlaceholderAndOneNoScriptNames) {
    testing::TempDir dir;
    std::string all;
    for (const auto& [name, value] : bridge::kScriptPlaceholders)
        all += "\"@" + std::string(name) + "@\";\n";

    // Every known name is present, so @NOT_A_NAME@ is the only fault; the error names both the
    // placeholder and the file.
    auto unknown = dir.write("unknown.js", all + "\"@NOT_A_NAME@\";\n");
    auto run = generate_with(dir, {"unknown=" + unknown.string()});
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.err.find("unknown placeholder @NOT_A_NAME@ in " + unknown.string()),
              std::string::npos)
        << run.err;

    // Every name but the last, over two scripts.
    const std::string last(std::end(bridge::kScriptPlaceholders)[-1].first);
    auto first =
        dir.write("first.js", "\"@" + std::string(bridge::kScriptPlaceholders[0].first) + "@\";\n");
    std::string rest;
    // The bound i + 1 < size stops one short of the last index: with five entries the loop writes
    // entries 1, 2 and 3.
    for (std::size_t i = 1; i + 1 < std::size(bridge::kScriptPlaceholders); ++i)
        rest += "\"@" + std::string(bridge::kScriptPlaceholders[i].first) + "@\";\n";
    auto second = dir.write("second.js", rest);
    run = generate_with(dir, {"first=" + first.string(), "second=" + second.string()});
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.err.find("placeholder @" + last + "@ is named by no script"), std::string::npos)
        << run.err;
}

TEST(EmbeddedScripts, CarryTheSharedNamesInPlaceOfEveryPlaceholder) {
    // A leftover placeholder is uppercase letters, digits and underscores between @ signs.
    const std::regex placeholder("@[A-Z0-9_]+@");
    const EmbeddedAsset* served = find_asset(embedded_page_assets(), "/app.js");
    ASSERT_NE(served, nullptr);
    auto page = plain_bytes(*served);
    ASSERT_TRUE(page) << page.error().text();
    const std::string_view page_script = *page;
    const std::string global = "\"" + std::string(bridge::kGlobalObject) + "\"";
    struct Case {
        const char* name;
        std::string_view script;
        std::vector<std::string_view> names;
    };
    // Each embedded script, including the page script after decompression, must have no leftover
    // placeholder and must quote every shared name it relies on.
    const Case cases[] = {
        {"core API",
         core_api_script(),
         {bridge::kGlobalObject, bridge::kCallEvent, bridge::kReplyEvent, bridge::kDeliverEvent,
          bridge::kChannelKey}},
        {"dialog", dialog_script(), {bridge::kGlobalObject}},
        {"link opener", link_opener_script(), {bridge::kGlobalObject}},
        {"bridge",
         bridge_script(),
         {bridge::kBridgeHandler, bridge::kCallEvent, bridge::kReplyEvent, bridge::kDeliverEvent,
          bridge::kDeliverFunction}},
        {"page",
         page_script,
         {bridge::kGlobalObject, bridge::kBootedEvent, bridge::kInstallerAlreadyRunning}},
        {"test boot hook", test_boot_script(), {bridge::kTestBootHandler, bridge::kBootedEvent}},
    };
    for (const auto& c : cases) {
        const std::string script(c.script);
        EXPECT_FALSE(std::regex_search(script, placeholder)) << c.name;
        for (std::string_view name : c.names) {
            // A name counts only as a double-quoted string literal, so the text must contain
            // "name" with its quotes.
            const std::string quoted = std::string(1, '"').append(name).append(1, '"');
            EXPECT_NE(script.find(quoted), std::string::npos) << c.name << " names " << name;
        }
    }
}

// The hint shown after "Production:" in index.html must be the same origin as
// endpoints::PRODUCTION_SERVER_ORIGIN, which keeps the page text and the code in step.
TEST(PageDocument, TheProductionHintIsTheDefaultServerUrl) {
    std::string document = testing::read_file(kFront / "index.html");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(document, match, std::regex(R"(Production: <code>([^<]*)</code>)")));
    EXPECT_EQ(match[1].str(), endpoints::PRODUCTION_SERVER_ORIGIN);
}

TEST(SecurityPolicy, FourDirectivesInOrderWithTheScriptHashes) {
    // The directives come in a fixed order: default-src, script-src, style-src, connect-src.
    // Hashes are added after 'unsafe-inline' in script-src, in the order given.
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
    // For the built context, the policy of /index.html equals the one made from the embedded
    // script hashes, since that document has no hashes of its own.
    EXPECT_EQ(document_policy(context.script_hashes, context.document_hashes, "/index.html"),
              document_security_policy(embedded_page_assets().script_hashes));

    // A document's own hashes follow those of every document; another
    // document's stay out.
    const std::string every[] = {"'sha256-AAA='"};
    const DocumentHashList own[] = {{"/index.html", {"'sha256-BBB='"}},
                                    {"/other.html", {"'sha256-CCC='"}}};
    // document_policy puts the hashes of every document first and then the document's own, so AAA
    // then BBB matches the two-hash policy, and CCC of /other.html is left out.
    EXPECT_EQ(document_policy(every, own, "/index.html"), document_security_policy(hashes));
}

}  // namespace
}  // namespace veltaro::shell
