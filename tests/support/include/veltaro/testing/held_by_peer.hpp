#pragma once
// A live process of the test's user that holds a file or folder the way a
// running wizard holds what it uses: an open of it, locked with flock(2).
// The process says on a pipe when it holds it and keeps it until the object
// goes (then it is killed and reaped), so a test can show that a sweep
// passes over what a live peer holds, and that the same entry is swept
// once the peer is gone.

#include <sys/types.h>

#include <filesystem>

namespace veltaro::testing {

class HeldByPeer {
  public:
    // Forks the peer and returns once it holds `path` (a folder or a
    // regular file, not followed when it is a link). Throws
    // std::runtime_error saying what failed.
    explicit HeldByPeer(const std::filesystem::path& path);
    ~HeldByPeer();
    HeldByPeer(const HeldByPeer&) = delete;
    HeldByPeer& operator=(const HeldByPeer&) = delete;

    // Kills the peer, as a crash would end it, and waits until it is gone:
    // its hold goes with it.
    void kill();

  private:
    pid_t pid_ = -1;
};

}  // namespace veltaro::testing
