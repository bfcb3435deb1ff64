#pragma once
// The SHA-256 check of a downloaded artifact against the digest that the
// installer endpoint announced.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <string_view>

namespace veltaro::sha256_check {

// True when the SHA-256 digest of the file at `path` equals `expected`,
// false when it differs. `expected` is 64 hexadecimal digits in either
// letter case, optionally preceded by "sha256:" (exactly so, lower case);
// the comparison ignores letter case.
//
// A malformed `expected` fails with digest_format_error() before the file is
// opened. A file that can't be read fails with "reading {path}" (display
// form) over the system's reason. The file is hashed in blocks as it is
// read, so memory use does not grow with its size.
Result<bool> verify_sha256(const std::filesystem::path& path, std::string_view expected);

// "expected sha256 digest as 64 hex chars (optional sha256: prefix); got
// {expected}", with `expected` unchanged (prefix included).
Error digest_format_error(std::string_view expected);

}  // namespace veltaro::sha256_check
