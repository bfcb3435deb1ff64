#pragma once
// The installer's entries with the machine made explicit, so that tests can
// take the root and non-root routes whatever account they run as, and
// install a tarball's payload below a private folder instead of "/".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "veltaro/dirodazi/updater.hpp"

namespace dirodazi::updater::detail {

// The log target of every installer event.
inline constexpr std::string_view kLogTarget = "dirodazi::updater";

struct Host {
    // The effective user id: chooses the route and shows in messages and events.
    std::uint32_t euid = 0;
    // The account, besides root, that may own the staged file and its folders.
    std::uint32_t file_owner = 0;
    // Where a tarball's payload goes; "/" outside tests.
    std::filesystem::path root = "/";
};

// `install_package` on `host`.
veltaro::Result<std::uint32_t> install_package_on(const std::filesystem::path& staged,
                                                  const Host& host);

// `install_payload_file` with the destination below `root` instead of "/".
veltaro::Result<bool> install_payload_file_into(const std::filesystem::path& root,
                                                const std::filesystem::path& payload_dir,
                                                const std::string& relative, bool keep_existing);

}  // namespace dirodazi::updater::detail
