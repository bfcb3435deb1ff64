#pragma once
// A private folder for extraction tests: `dest` to extract into, `outside`
// with a file that must never change, and snapshots of everything that is
// not under `dest`, to prove that nothing was written outside it.

#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace veltaro::extract::testing {

namespace fs = std::filesystem;

// rel path -> "dir", "file 0644 <contents>", "link -> <target>", "other".
using Tree = std::map<std::string, std::string>;

inline std::string describe_one(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISLNK(st.st_mode))
        return "link -> " + fs::read_symlink(p).native();
    if (S_ISREG(st.st_mode)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        return std::string("file ") + mode + " " + veltaro::testing::read_file(p);
    }
    return "other";
}

// Every entry under `root`, links not followed; `skip` (with what is under
// it) left out.
inline Tree describe_tree(const fs::path& root, const fs::path& skip = {}) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (!skip.empty() && p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        tree[p.lexically_relative(root).native()] = describe_one(p);
    }
    return tree;
}

class Sandbox {
  public:
    Sandbox() {
        ::umask(022);
        fs::create_directories(outside());
        tmp_.write("outside/victim", "precious");
        fs::create_directories(tmp_.path() / "archives");
    }

    const fs::path& root() const { return tmp_.path(); }
    fs::path dest() const { return tmp_ / "dest"; }
    fs::path outside() const { return tmp_ / "outside"; }

    fs::path archive(const std::string& name, const std::string& bytes) const {
        return veltaro::testing::write_bytes(tmp_ / "archives" / name, bytes);
    }

    // Everything outside `dest`.
    Tree outside_dest() const { return describe_tree(root(), dest()); }
    Tree dest_tree() const { return describe_tree(dest()); }

  private:
    veltaro::testing::TempDir tmp_;
};

}  // namespace veltaro::extract::testing
