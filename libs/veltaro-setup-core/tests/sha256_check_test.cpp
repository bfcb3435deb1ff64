#include "veltaro/setup_core/sha256_check.hpp"

#include "veltaro/base/sha256.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltaro::sha256_check {
namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMalformed =
    "expected sha256 digest as 64 hex chars (optional sha256: prefix); got ";

TEST(VerifySha256, DigestTable) {
    testing::TempDir dir;
    const auto file = dir.write("artifact.tar.gz", "abc");
    const std::string lower = kAbc;
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const std::string other(64, 'f');
    const std::string short_by_one = lower.substr(1);
    struct Case {
        std::string expected;
        std::optional<bool> match;  // none: malformed
    } cases[] = {
        {lower, true},
        {upper, true},
        {"sha256:" + lower, true},
        {"sha256:" + upper, true},
        {std::string(64, '0'), false},
        {"sha256:" + other, false},
        {"SHA256:" + lower, std::nullopt},  // the prefix only counts in lower case
        {"Sha256:" + lower, std::nullopt},
        {lower.substr(0, 63), std::nullopt},
        {lower + "0", std::nullopt},
        {"sha256:" + short_by_one, std::nullopt},
        {"sha256:sha256:" + lower, std::nullopt},
        {lower.substr(0, 63) + "g", std::nullopt},
        {" " + short_by_one, std::nullopt},
        {"sha256:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto result = verify_sha256(file, c.expected);
        if (c.match) {
            ASSERT_TRUE(result.ok()) << result.error().chain_text();
            EXPECT_EQ(*result, *c.match);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text(), kMalformed + c.expected);  // unchanged, prefix kept
            EXPECT_EQ(result.error(), digest_format_error(c.expected));
        }
    }
}

TEST(VerifySha256, MalformedDigestIsReportedBeforeTheFileIsOpened) {
    testing::TempDir dir;
    auto result = verify_sha256(dir / "missing", "SHA256:" + std::string(64, 'a'));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), kMalformed + ("SHA256:" + std::string(64, 'a')));
}

TEST(VerifySha256, UnreadableFileNamesThePath) {
    testing::TempDir dir;
    const auto missing = dir / "missing.zip";
    auto result = verify_sha256(missing, kAbc);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "reading " + missing.string());
    EXPECT_GE(result.error().chain().size(), 2u);
}

TEST(VerifySha256, LargeFileIsHashedWhole) {
    testing::TempDir dir;
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) % 251);
    const auto file = dir.write("big.bin", data);
    auto result = verify_sha256(file, sha256::hex(data));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(*result);
    data.back() ^= 1;
    EXPECT_FALSE(verify_sha256(file, sha256::hex(data)).value());
}

}  // namespace
}  // namespace veltaro::sha256_check
