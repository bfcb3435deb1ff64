#include "veltaro/base/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace veltaro::tree_removal {

Result<void> remove_tree(int dir_fd, std::string_view name) {
    const std::string n(name);
    if (::unlinkat(dir_fd, n.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return Error(os_error_text(errno));
    int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error(os_error_text(errno));
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(fd))) {
        while (const struct dirent* e = ::readdir(listing)) {
            const std::string_view entry = e->d_name;
            if (entry != "." && entry != "..")
                names.emplace_back(entry);
        }
        ::closedir(listing);
    }
    Result<void> first;
    for (const std::string& entry : names) {
        auto removed = remove_tree(fd, entry);
        if (!removed && first)
            first = std::move(removed);
    }
    ::close(fd);
    if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0 && first)
        return Error(os_error_text(errno));
    return first;
}

}  // namespace veltaro::tree_removal
