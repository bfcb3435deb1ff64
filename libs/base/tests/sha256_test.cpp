/*
 * Checks hex on in-memory strings and file_hex on the same bytes written to temporary files, both
 * against fixed SHA-256 vectors. It then checks that a file of several MiB hashes like its buffer,
 * and that a failed read reports the path and the system's reason.
 */
#include "veltaro/base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::sha256 {
namespace {

// input is a std::string so the vector holding a single NUL byte keeps its length of 1; a const
// char* would end at the NUL.
struct Vector {
    const char* name;
    std::string input;
    const char* digest;
};

// Published SHA-256 test vectors.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"NUL bytes count", std::string("\0", 1),
     "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
};

TEST(Sha256, BufferDigestsMatchKnownVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(hex(v.input), v.digest);
    }
}

TEST(Sha256, FileDigestsMatchKnownVectors) {
    testing::TempDir dir;
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        auto digest = file_hex(dir.write("vector", v.input));
        // ASSERT ends the test before *digest is read from a failed result, and prints the whole
        // error chain.
        ASSERT_TRUE(digest.ok()) << digest.error().chain_text();
        EXPECT_EQ(*digest, v.digest);
    }
}

TEST(Sha256, FileSpanningSeveralReadBlocksHashesLikeTheBuffer) {
    // Several MiB with a length that isn't a multiple of any block size, and
    // content that differs from block to block so a repeated or skipped
    // block changes the digest.
    std::string contents;
    contents.reserve(3 * 1024 * 1024 + 7);
    // Each byte depends on its index, and i/4096 shifts the pattern every 4096 bytes. A block read
    // twice or skipped therefore changes the bytes hashed, and 3 MiB + 7 leaves a partial last
    // block.
    for (std::size_t i = 0; contents.size() < 3 * 1024 * 1024 + 7; ++i) {
        contents.push_back(static_cast<char>((i * 31 + i / 4096) & 0xff));
    }
    testing::TempDir dir;
    auto digest = file_hex(dir.write("big.bin", contents));
    ASSERT_TRUE(digest.ok()) << digest.error().chain_text();
    EXPECT_EQ(*digest, hex(contents));
    // 32 digest bytes as two hex digits each.
    EXPECT_EQ(digest->size(), 64u);
}

// The outer message is "reading <path>" and the innermost is the system's error text: a missing
// file and a directory each give their own reason.
TEST(Sha256, FileErrorsNameThePath) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {"missing", dir / "missing.tar.gz", "No such file or directory"},
        {"a folder", dir.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = file_hex(c.path);
        ASSERT_FALSE(digest.ok());
        EXPECT_EQ(digest.error().text(), "reading " + c.path.string());
        EXPECT_EQ(digest.error().chain().back(), c.reason);
    }
}

}  // namespace
}  // namespace veltaro::sha256
