#pragma once
// A private temporary folder for one test, removed with everything in it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `contents` to `relative` (creating parent folders) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view contents) const;

  private:
    std::filesystem::path path_;
};

// Makes `path` (and its parent folders) a file of `size` bytes that takes
// no room: one hole from start to end, read as NUL bytes. Throws on failure.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

// Whole contents of a file, or "<missing>" when it can't be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` itself (a link not followed); 0 when
// nothing is there.
unsigned mode_of(const std::filesystem::path& path);

// The names of the entries in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The names of the entries in `folder` that begin with `prefix`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace veltaro::testing
