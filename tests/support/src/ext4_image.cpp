/*
 * Gives a test a real ext4 file system: an image file attached to a loop device and mounted in the
 * process's own private mount namespace. The constructor enters that namespace, makes a temporary
 * folder for images, binds the mount folder onto itself when "/" is no mount point, then
 * make_image formats a new image file and mount_image attaches and mounts it. reformat and
 * cut_power unmount and mount a new image at the same place, and take_down undoes whatever stands.
 * A process that can't get root, a loop device or a mount has its test skipped instead of failed.
 */
#include "veltaro/testing/ext4_image.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/process.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

[[noreturn]] void fail(const std::string& what, int err) {
    throw std::runtime_error("ext4 image: " + what + ": " + std::strerror(err));
}

// The system gives this process no loop device or no mount.
class NoLoopDevice : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Errors that mean the system won't give this process a loop device or a mount become
// NoLoopDevice, which the constructor turns into a skip; any other error is a failure.
[[noreturn]] void refused(const std::string& what, int err) {
    if (err == EPERM || err == EACCES || err == ENOENT || err == ENXIO || err == ENODEV) {
        throw NoLoopDevice("ext4 image: no loop device can be had here: " + what + ": " +
                           std::strerror(err));
    }
    fail(what, err);
}

using Fd = file_io::UniqueFd;

// Whether this process already has its private mount namespace, and
// whether "/" could be made private in it.
enum class Namespace { None, Private, RootNotAMount };
// Kept for the whole process, since the namespace belongs to the process: the first image enters
// it and later images reuse it.
Namespace g_namespace = Namespace::None;

void enter_private_namespace() {
    if (g_namespace != Namespace::None)
        return;
    // unshare gives the process its own copy of the mount table; making "/" private recursively
    // keeps later mounts from reaching the outside. EINVAL means "/" is no mount point, as in a
    // chroot, and the constructor then makes the mount folder itself private.
    if (::unshare(CLONE_NEWNS) != 0)
        refused("unshare(CLONE_NEWNS)", errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        g_namespace = Namespace::Private;
    } else if (errno == EINVAL) {
        g_namespace = Namespace::RootNotAMount;
    } else {
        refused("making / private", errno);
    }
}

// A loop device holding `image`, open; it lets go of the image once its
// last user (the mount made while this is open) is gone.
std::pair<int, std::string> attach(const fs::path& image) {
    const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0)
        refused("open /dev/loop-control", errno);
    const Fd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (backing.get() < 0)
        fail("open " + image.string(), errno);
    // Another process may take the free device between the two calls.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A free device number can be taken by another process before LOOP_CONFIGURE, which then
        // fails with EBUSY, so up to 100 devices are tried in turn.
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            refused("LOOP_CTL_GET_FREE", errno);
        const std::string device = "/dev/loop" + std::to_string(number);
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            refused("open " + device, errno);
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        // With autoclear the device lets go of the image once its last user closes it, so no
        // separate detach is needed after unmounting.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0)
            return {fd, device};
        const int err = errno;
        ::close(fd);
        if (err != EBUSY)
            fail("LOOP_CONFIGURE " + device, err);
    }
    fail("no loop device stayed free", EBUSY);
}

// Copies a file keeping its holes: the copy is first sized by ftruncate and so is all hole, then
// only the data ranges found by SEEK_DATA and SEEK_HOLE are read and written at the same offsets.
// For an image with 20 MiB written, about 20 MiB is copied, in reads of at most 1 MiB.
void copy_sparse(const fs::path& from, const fs::path& to) {
    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail("open " + from.string(), errno);
    const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        fail("create " + to.string(), errno);
    const off_t size = ::lseek(in.get(), 0, SEEK_END);
    if (size < 0 || ::ftruncate(out.get(), size) != 0)
        fail("sizing " + to.string(), errno);
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            fail("seeking " + from.string(), errno);
        }
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0)
            fail("seeking " + from.string(), errno);
        for (off_t pos = data; pos < hole;) {
            const ssize_t n =
                ::pread(in.get(), buffer.data(), std::min<off_t>(hole - pos, buffer.size()), pos);
            // A read of 0 bytes inside a data range means the file shrank and is reported as EIO.
            if (n <= 0)
                fail("reading " + from.string(), n < 0 ? errno : EIO);
            if (::pwrite(out.get(), buffer.data(), static_cast<std::size_t>(n), pos) != n)
                fail("writing " + to.string(), errno);
            pos += n;
        }
        at = hole;
    }
}

// GTEST_SKIP returns from the function it is written in, which a
// constructor can't.
void skip_test(const std::string& reason) {
    GTEST_SKIP() << reason;
}

}  // namespace

Ext4Image::Ext4Image(fs::path at, std::uint64_t bytes, const fs::path& image_folder)
    : at_(std::move(at)), bytes_(bytes) {
    try {
        // Attaching a loop device and mounting ext4 need root, so any other user is refused before
        // anything is made.
        if (::geteuid() != 0) {
            throw NoLoopDevice(
                "ext4 image: no loop device can be had here: only root may attach one and mount "
                "ext4 (running as uid " +
                std::to_string(::geteuid()) + ")");
        }
        enter_private_namespace();
        // mkdtemp replaces the XXXXXX in place; the folder holds every image this object makes and
        // take_down removes it.
        std::string base =
            (image_folder.empty() ? fs::temp_directory_path() : image_folder) / "ext4-image-XXXXXX";
        if (::mkdtemp(base.data()) == nullptr)
            fail("mkdtemp", errno);
        folder_ = base;
        fs::create_directories(at_);
        // The bind gives the folder a mount of its own that can be made private, so the ext4 mount
        // on it stays in this namespace; binds_ counts it before the next step so take_down undoes
        // it even when that step fails.
        if (g_namespace == Namespace::RootNotAMount) {
            if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0)
                refused("binding " + at_.string() + " onto itself", errno);
            ++binds_;
            if (::mount(nullptr, at_.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
                refused("making " + at_.string() + " private", errno);
        }
        make_image();
        mount_image();
    } catch (const NoLoopDevice& refusal) {
        // A throwing constructor runs no destructor, so the steps done so far are undone here.
        take_down();
        // skip_test marks the test skipped and returns, so the constructor ends normally with
        // mounted_ false and path() throwing.
        skip_test(refusal.what());
    } catch (...) {
        take_down();
        throw;
    }
}

Ext4Image::~Ext4Image() {
    take_down();
}

const fs::path& Ext4Image::path() const {
    if (!mounted_)
        throw std::logic_error("ext4 image: not mounted (the test is skipped)");
    return at_;
}

void Ext4Image::make_image() {
    // Each image gets the next number, so a new image never takes the name of one still in use.
    image_ = folder_ / ("image-" + std::to_string(++images_));
    {
        const Fd fd(::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // ftruncate makes an image of bytes_ that is one hole until mkfs writes to it.
        if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(bytes_)) != 0)
            fail("making " + image_.string(), errno);
    }
    // mkfs.ext4's defaults, with every table written now, so that nothing
    // is written behind the test's back once it is mounted.
    const std::vector<std::string> args = {
        "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_.string()};
    // The first mkfs.ext4 that exists is used; its failure is an error, not a reason to try the
    // other.
    for (const char* program : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
        if (!fs::exists(program))
            continue;
        auto made = process::run_captured(program, args);
        if (!made || !made->status.success()) {
            throw std::runtime_error("ext4 image: mkfs.ext4 " + image_.string() +
                                     " failed: " + (made ? made->err : made.error().chain_text()));
        }
        return;
    }
    throw std::runtime_error("ext4 image: no mkfs.ext4 (e2fsprogs) on this machine");
}

void Ext4Image::mount_image() {
    // The descriptor holds the device until the mount uses it; with autoclear, closing it after a
    // failed mount frees the device again.
    const auto [fd, device] = attach(image_);
    device_ = device;
    const int err = ::mount(device.c_str(), at_.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) == 0
                        ? 0
                        : errno;
    ::close(fd);  // the mount keeps the device
    if (err != 0)
        refused("mounting " + device + " on " + at_.string(), err);
    mounted_ = true;
}

void Ext4Image::unmount() {
    if (!mounted_)
        return;
    // Detached: a descriptor still open there keeps writing to the old
    // file system, never to the one mounted next.
    if (::umount2(at_.c_str(), MNT_DETACH) != 0)
        fail("unmounting " + at_.string(), errno);
    mounted_ = false;
}

void Ext4Image::reformat() {
    unmount();
    // Only the name is removed; the mount detached just before may still hold the old file open.
    fs::remove(image_);
    make_image();
    mount_image();
}

void Ext4Image::sync() const {
    // path() throws when nothing is mounted.
    const Fd fd(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0)
        fail("syncfs " + at_.string(), errno);
}

// After syncfs puts all changes into the image, fallocate gives every byte of the image real
// storage, then FITRIM over the whole range has ext4 discard each free block, which the loop
// device passes on to the image file; what stays allocated is what ext4 uses.
void Ext4Image::shrink_to_what_is_used() const {
    sync();
    {
        const Fd image(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        if (image.get() < 0 || ::fallocate(image.get(), 0, 0, static_cast<off_t>(bytes_)) != 0)
            fail("giving " + image_.string() + " room", errno);
    }
    const Fd fd(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fstrim_range range{0, ~std::uint64_t{0}, 0};
    if (fd.get() < 0 || ::ioctl(fd.get(), FITRIM, &range) != 0)
        fail("trimming " + at_.string(), errno);
    // One block a request, so that a write fails whole: the loop device
    // takes a request it could write only in part for written.
    const std::string limit = "/sys/block/" + device_.filename().string() + "/queue/max_sectors_kb";
    const Fd sysfs(::open(limit.c_str(), O_WRONLY | O_CLOEXEC));
    if (sysfs.get() < 0 || ::write(sysfs.get(), "4", 1) != 1)
        fail("writing " + limit, errno);
}

void Ext4Image::cut_power() {
    // Called only to throw when nothing is mounted.
    path();
    const fs::path copy = folder_ / ("image-" + std::to_string(++images_));
    // The copy is made while still mounted, so it holds only what has reached the image file;
    // mounting it in place of the old image shows the test the file system as a sudden loss of
    // power would leave it.
    copy_sparse(image_, copy);
    unmount();
    fs::remove(image_);
    image_ = copy;
    mount_image();
}

void Ext4Image::take_down() {
    try {
        // An unmount that fails is left to end with the process's namespace, so take_down never
        // throws.
        unmount();
    } catch (const std::runtime_error&) {
        // The mount goes with the process's namespace.
    }
    // Each bind is taken away while umount2 succeeds; on a failure the rest stay with the
    // namespace.
    while (binds_ > 0 && ::umount2(at_.c_str(), MNT_DETACH) == 0)
        --binds_;
    // The images go with their folder, so none is left in the temporary folder.
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
}

}  // namespace veltaro::testing
