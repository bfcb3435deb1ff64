#pragma once
// A small file system of one test's own: a tmpfs of a given size, mounted in
// a private mount namespace of the test process, so a step can be run on a
// disk that is full, or fills up while it writes, without touching the
// machine's disks or any other process.
//
// The namespace is the process's own from then on: the tmpfs is seen by this
// process and the programs it starts afterwards (a wizard, a server), never
// outside. A process that is not root gets the mount namespace inside a user
// namespace of its own that maps only its own user and group, and then gives
// up every capability, so permission checks stay those of an ordinary
// account. Either way the process must still have a single thread: make the
// disk before starting any server or worker.
//
// Where "/" is no mount point (a chroot), the disk's own folder is first
// bound onto itself and that mount made private instead of "/". Made by
// root, that bind (of the empty folder onto itself) is seen beside the
// chroot while the disk stands, when the file system holding the folder is
// shared with the outside; the tmpfs never is.
//
// Where no private mount can be had at all (a process that is not root in a
// chroot, where the system makes no user namespace; user namespaces turned
// off; a container without the right to mount), the running test is
// skipped with that reason (GTEST_SKIP) and the disk stands unmounted: a
// disk made in a fixture's member keeps the test from running; in a test
// body, end the test when `mounted()` is false. Either way, and when making
// the disk fails, nothing of it is left in the temporary folder.

#include <cstdint>
#include <filesystem>

namespace veltaro::testing {

class SmallDisk {
  public:
    // Mounts a tmpfs of `bytes` (rounded up to whole pages) on a new empty
    // folder, mode 0700, owned by the test's user. Throws std::runtime_error
    // saying what failed.
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // False when no private mount could be had (the test is skipped).
    bool mounted() const { return !path_.empty(); }

    // Where the disk is mounted; throws std::logic_error when it is not.
    const std::filesystem::path& path() const;
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path() / name;
    }

    // Bytes an ordinary write can still take.
    std::uint64_t free_bytes() const;

    // Fills the disk with a filler file of its own until a write fails
    // with ENOSPC, then gives `leave` bytes of it back (whole pages), so
    // exactly that much room is left. Throws std::runtime_error.
    void fill(std::uint64_t leave = 0);

    // Mounts the disk read-only from now on, what is on it kept: every
    // change of it fails with EROFS. Throws std::runtime_error.
    void make_read_only();

  private:
    // Takes the disk and its folder away; what stands of them.
    void take_down();

    std::filesystem::path path_;
    bool own_user_namespace_ = false;  // its capabilities lent by a user namespace
    int mounts_ = 0;                   // stacked on the folder: its bind onto itself, the tmpfs
};

}  // namespace veltaro::testing
