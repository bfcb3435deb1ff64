#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits.

#include <filesystem>
#include <string>
#include <string_view>

#include "veltaro/base/error.hpp"

namespace veltaro::sha256 {

// The digest of `bytes`. Never fails (a crypto library that can't compute
// SHA-256 at all aborts the process).
std::string hex(std::string_view bytes);

// The digest of the file at `path`, read in large blocks without holding
// the whole file in memory. When the file can't be opened or read the
// error's outermost message is "reading {path}" (the path in display form),
// with the system's reason below it.
Result<std::string> file_hex(const std::filesystem::path& path);

}  // namespace veltaro::sha256
