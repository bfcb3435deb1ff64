/*
 * Gives each test a folder created by mkdtemp under the system temp directory, removed with
 * everything in it on destruction, plus helpers that write, create sparse, read, inspect and list
 * files. read_file and mode_of report failure as marker values (<missing>, mode 0), while write,
 * make_sparse_file and names_in throw.
 */
#include "veltaro/testing/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace veltaro::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string base = fs::temp_directory_path() / "veltaro-test-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = base;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests leave read-only folders behind on purpose; make them writable first.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped because chmod follows links and would change their
        // targets.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    // Errors go into ec, so the destructor never throws.
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view relative, std::string_view contents) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out)
        throw std::runtime_error("writing " + p.string());
    return p;
}

void make_sparse_file(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    // resize_file extends the empty file without writing any data to reach the size.
    fs::resize_file(path, size);  // throws on failure
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    // 07777 keeps the permission bits plus setuid, setgid and sticky, e.g. 0755 or 04755.
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so the result does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_in(const fs::path& folder, std::string_view prefix) {
    auto names = names_in(folder);
    std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
    return names;
}

}  // namespace veltaro::testing
