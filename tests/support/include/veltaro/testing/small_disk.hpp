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

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

    // Bytes an ordinary write can still take.
    std::uint64_t free_bytes() const;

    // Fills the disk with a filler file of its own until a write fails
    // with ENOSPC, then gives `leave` bytes of it back (whole pages), so
    // exactly that much room is left. Throws std::runtime_error.
    void fill(std::uint64_t leave = 0);

  private:
    std::filesystem::path path_;
};

}  // namespace veltaro::testing
