/*
 * Renders each entry under a folder as one line of text, keyed by its path relative to the root.
 * Entries are looked at with lstat, so links are described, not followed. Regular files show their
 * mode and contents, or their size and SHA-256 when larger than kShownContents bytes.
 */
#include "veltaro/testing/tree_snapshot.hpp"

#include "veltaro/base/sha256.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace veltaro::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownContents = 4096;

}  // namespace

std::string describe_one(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link -> " + fs::read_symlink(p, ec).native();
    }
    if (S_ISREG(st.st_mode))
        return describe_file(st.st_mode & 07777, read_file(p));
    return "other";
}

std::string describe_file(unsigned mode, const std::string& contents) {
    char bits[8];
    // For mode 0644 this writes 0644; eight bytes hold the four digits and the terminator.
    std::snprintf(bits, sizeof bits, "%04o", mode & 07777);
    // A 5000-byte file shows as file 0644 5000 bytes sha256 followed by its hex digest.
    if (contents.size() > kShownContents) {
        return std::string("file ") + bits + " " + std::to_string(contents.size()) +
               " bytes sha256 " + sha256::hex(contents);
    }
    return std::string("file ") + bits + " " + contents;
}

Tree describe_tree(const fs::path& root, const fs::path& skip) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        // The skipped path is neither recorded nor descended into.
        if (!skip.empty() && p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        tree[p.lexically_relative(root).native()] = describe_one(p);
    }
    return tree;
}

}  // namespace veltaro::testing
