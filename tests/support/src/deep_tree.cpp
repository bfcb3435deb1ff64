/*
 * Helpers for tests that need deep folder trees or few file descriptors. DescriptorLimit lowers
 * the soft open-file limit for its lifetime and puts the old limits back when destroyed.
 * make_folder_chain nests `depth` folders named "d" under `top`, a file "f" in each, and an
 * optional link "l" in the deepest.
 */
#include "veltaro/testing/deep_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltaro::testing {

namespace {

[[noreturn]] void fail(const std::string& what, int err = errno) {
    throw std::runtime_error("deep tree: " + what + ": " + std::strerror(err));
}

}  // namespace

DescriptorLimit::DescriptorLimit(rlim_t max) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0)
        fail("getrlimit");
    struct rlimit lower = old_;
    lower.rlim_cur = max;
    if (::setrlimit(RLIMIT_NOFILE, &lower) != 0)
        fail("setrlimit");
}

DescriptorLimit::~DescriptorLimit() {
    (void)::setrlimit(RLIMIT_NOFILE, &old_);
}

void make_folder_chain(const std::filesystem::path& top, int depth,
                       const std::filesystem::path& link_target) {
    std::filesystem::create_directories(top);
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + top.string());
    for (int level = 0; level < depth; ++level) {
        // Each level is made and opened relative to the previous one, whose descriptor is then
        // closed, so at most three descriptors are open and no path longer than one name is
        // passed, however deep the chain. With depth 2 this gives top/d/f, top/d/d/f and
        // top/d/d/l.
        const int next = ::mkdirat(fd, "d", 0755) == 0
                             ? ::openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        const int file = next < 0 ? -1 : ::openat(next, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // errno is saved before close can change it.
        const int err = errno;
        ::close(fd);
        if (file < 0) {
            if (next >= 0)
                ::close(next);
            fail("level " + std::to_string(level + 1) + " under " + top.string(), err);
        }
        ::close(file);
        fd = next;
    }
    const bool linked = link_target.empty() || ::symlinkat(link_target.c_str(), fd, "l") == 0;
    const int err = errno;
    ::close(fd);
    if (!linked)
        fail("link at the bottom of " + top.string(), err);
}

}  // namespace veltaro::testing
