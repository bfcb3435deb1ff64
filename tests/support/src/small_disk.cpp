#include "veltaro/testing/small_disk.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltaro::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFiller = ".filler";

[[noreturn]] void fail(const std::string& what, int err) {
    throw std::runtime_error("small disk: " + what + ": " + std::strerror(err));
}

// The system gives this process no private mount at all.
class NoPrivateMount : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A step towards the private mount failed with `err`: NoPrivateMount when
// the system refuses such a step to this process, else a failure.
[[noreturn]] void refused(const std::string& what, int err) {
    if (err == EPERM || err == EACCES || err == ENOSPC || err == EUSERS) {
        throw NoPrivateMount("small disk: no private mount can be had here: " + what + ": " +
                             std::strerror(err));
    }
    fail(what, err);
}

void write_proc_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        refused(std::string("open ") + path, errno);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        refused(std::string("write ") + path, err);
}

// The capabilities the user namespace lent, for a process that is not root
// (root's process keeps being root, as the test asked): none in effect, so
// every permission check is an ordinary account's, and only the right to
// mount kept in reserve, to take the tmpfs away again. A program started
// afterwards gets none of them.
void set_namespace_capabilities(bool may_mount) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    data[0].permitted = 1U << CAP_SYS_ADMIN;
    if (may_mount)
        data[0].effective = 1U << CAP_SYS_ADMIN;
    if (::syscall(SYS_capset, &header, data) != 0)
        fail("capset", errno);
}

// GTEST_SKIP returns from the function it is written in, which a
// constructor can't.
void skip_test(const std::string& reason) {
    GTEST_SKIP() << reason;
}

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
    try {
        // A mount namespace of this process's own whose mounts never
        // propagate out.
        if (::geteuid() == 0) {
            if (::unshare(CLONE_NEWNS) != 0)
                refused("unshare(CLONE_NEWNS)", errno);
        } else {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                const int err = errno;
                if (err == EINVAL)
                    fail("unshare(CLONE_NEWUSER | CLONE_NEWNS) (a process of one thread may)", err);
                refused("unshare(CLONE_NEWUSER | CLONE_NEWNS)", err);
            }
            own_user_namespace_ = true;
            write_proc_file("/proc/self/setgroups", "deny");
            write_proc_file("/proc/self/uid_map",
                            std::to_string(uid) + " " + std::to_string(uid) + " 1");
            write_proc_file("/proc/self/gid_map",
                            std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        std::string base = fs::temp_directory_path() / "veltaro-disk-XXXXXX";
        if (::mkdtemp(base.data()) == nullptr)
            fail("mkdtemp", errno);
        path_ = base;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            if (errno != EINVAL)
                refused("making / private", errno);
            // "/" is no mount point (a chroot): the folder's own mount is
            // made private instead. Made by root, the bind itself is seen
            // wherever the file system holding the folder is shared, until
            // the disk is taken down; the tmpfs on it never is.
            if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
                refused("binding " + path_.string() + " onto itself", errno);
            ++mounts_;
            if (::mount(nullptr, path_.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
                refused("making " + path_.string() + " private", errno);
        }
        const std::string options = "size=" + std::to_string(bytes) +
                                    ",mode=0700,uid=" + std::to_string(::geteuid()) +
                                    ",gid=" + std::to_string(::getegid());
        if (::mount("veltaro-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            refused("mounting a tmpfs on " + path_.string(), errno);
        ++mounts_;
        if (own_user_namespace_)
            set_namespace_capabilities(false);
    } catch (const NoPrivateMount& refusal) {
        take_down();
        skip_test(refusal.what());
    } catch (...) {
        take_down();
        throw;
    }
}

SmallDisk::~SmallDisk() {
    take_down();
}

void SmallDisk::take_down() {
    if (path_.empty())
        return;
    try {
        if (own_user_namespace_)
            set_namespace_capabilities(true);
        while (mounts_ > 0 && ::umount2(path_.c_str(), MNT_DETACH) == 0)
            --mounts_;
        if (mounts_ == 0)
            ::rmdir(path_.c_str());
        if (own_user_namespace_)
            set_namespace_capabilities(false);
    } catch (const std::runtime_error&) {
        // The mounts go with the process; only the empty folder stays.
    }
    path_.clear();
}

void SmallDisk::make_read_only() {
    if (own_user_namespace_)
        set_namespace_capabilities(true);
    const int remounted = ::mount(nullptr, path().c_str(), nullptr,
                                  MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    const int err = errno;
    if (own_user_namespace_)
        set_namespace_capabilities(false);
    if (remounted != 0)
        fail("remounting " + path_.string() + " read-only", err);
}

const fs::path& SmallDisk::path() const {
    if (path_.empty())
        throw std::logic_error("small disk: not mounted (the test is skipped)");
    return path_;
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path().c_str(), &st) != 0)
        fail("statvfs " + path_.string(), errno);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::fill(std::uint64_t leave) {
    const fs::path filler = path() / kFiller;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open " + filler.string(), errno);
    const std::vector<char> block(64 * 1024, 'f');
    int err = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0) {
            err = errno;
            if (err == EINTR)
                continue;
            break;
        }
    }
    if (err != ENOSPC) {
        ::close(fd);
        fail("filling " + path_.string(), err);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t pages = (leave + page - 1) / page;
    off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t give_back = static_cast<off_t>(pages * page);
    if (give_back > 0 && ::ftruncate(fd, size > give_back ? size - give_back : 0) != 0) {
        err = errno;
        ::close(fd);
        fail("truncating " + filler.string(), err);
    }
    ::close(fd);
}

}  // namespace veltaro::testing
