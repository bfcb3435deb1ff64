/*
 * Checks a file against an expected SHA-256 digest. The expected text must be exactly 64 hex
 * digits, optionally after a "sha256:" prefix, and is validated before the file is read; any
 * malformed text gives one format error that quotes it.
 */
#include "veltaro/setup_core/sha256_check.hpp"

#include "veltaro/base/sha256.hpp"
#include "veltaro/base/utf8.hpp"

namespace veltaro::sha256_check {
namespace {

constexpr std::string_view kPrefix = "sha256:";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Error digest_format_error(std::string_view expected) {
    // The digest comes from a server reply; its display form keeps the
    // message valid text.
    return make_error("expected sha256 digest as 64 hex chars (optional sha256: prefix); got {}",
                      utf8::lossy(expected));
}

Result<bool> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    std::string_view hex = expected;
    // Only the exact lowercase prefix is stripped, so "SHA256:" followed by 64 digits is 71
    // characters and fails the length test.
    if (hex.size() >= kPrefix.size() && hex.substr(0, kPrefix.size()) == kPrefix)
        hex.remove_prefix(kPrefix.size());
    if (hex.size() != 64)
        return digest_format_error(expected);
    for (char c : hex) {
        if (!is_hex_digit(c))
            return digest_format_error(expected);
    }
    VELTARO_TRY(std::string actual, sha256::file_hex(path));
    // The expected digits are lowered before the comparison, so a mismatch returns false rather
    // than an error.
    return utf8::ascii_lower(hex) == actual;
}

}  // namespace veltaro::sha256_check
