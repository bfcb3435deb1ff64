#pragma once
// An ext4 file system of one test's own, to stand for a power cut: an image
// file formatted with mkfs.ext4's defaults, on a loop device, mounted with
// the default options (data=ordered, delayed allocation) in a private mount
// namespace of the test process.
//
// The loop device writes what the file system sends it into the image
// file, so a copy of the image taken while the file system is mounted holds
// what a disk would hold after a power cut at that moment: what the file
// system wrote and flushed, none of what it still held in memory. Mounted,
// the copy replays its journal, as the disk would on the next boot.
//
// Only root may attach a loop device and mount an ext4 file system. For any
// other account, and where root can have no loop device or mount (no loop
// driver, a container without the right to), the running test is skipped
// with the reason ("ext4 image: no loop device can be had here: …") and the
// image stands unmounted: an image made in a fixture's member keeps the
// test from running; in a test body, end the test when `mounted()` is
// false.
//
// The mount namespace is the process's own from the first image on: the
// file system is seen by this process and the programs it starts
// afterwards, never outside. Make the first image before starting any
// server or worker thread (a thread started before it keeps the machine's
// mounts). Where "/" is no mount point (a chroot), the folder the image is
// mounted on is first bound onto itself and that mount made private.

#include <cstdint>
#include <filesystem>

namespace veltaro::testing {

class Ext4Image {
  public:
    // Makes a sparse image of `bytes` in a folder of its own under the
    // temporary folder (or under `image_folder` when given: the image then
    // takes room there as the file system writes), formats it and mounts it
    // on `at` (made when missing). Throws std::runtime_error saying what
    // failed.
    Ext4Image(std::filesystem::path at, std::uint64_t bytes,
              const std::filesystem::path& image_folder = {});
    ~Ext4Image();
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    // False when no loop device could be had (the test is skipped).
    bool mounted() const { return mounted_; }

    // Where it is mounted; throws std::logic_error when it is not.
    const std::filesystem::path& path() const;
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path() / name;
    }

    // Puts a new, empty file system in place of the mounted one.
    void reformat();

    // Flushes everything the file system holds to its device (syncfs), as a
    // user's `sync` would. Throws std::runtime_error.
    void sync() const;

    // Makes the image take room in its folder for exactly the blocks the
    // file system uses: every block of the image is given room, then the
    // free ones are trimmed (the loop device punches them out of the
    // image). On a folder that is then full, the file system's first write
    // of any block it did not use fails at the device, as a failing disk
    // fails it, while what it rewrites in place (its journal, the blocks
    // of files already written) still succeeds. Throws std::runtime_error.
    void shrink_to_what_is_used() const;

    // A power cut and the boot after it: copies the image as its device
    // holds it now, with no sync before; takes the running file system down
    // (what it held only in memory is lost with it); and mounts the copy in
    // its place, which replays its journal. Throws std::runtime_error.
    void cut_power();

  private:
    void make_image();
    void mount_image();
    void unmount();
    void take_down();

    std::filesystem::path at_;
    std::uint64_t bytes_ = 0;
    std::filesystem::path folder_;  // holds the images; ours to remove
    std::filesystem::path image_;   // the image mounted
    std::filesystem::path device_;  // its loop device
    int images_ = 0;                // made so far, for their names
    int binds_ = 0;                 // the bind of `at_` onto itself, in a chroot
    bool mounted_ = false;
};

}  // namespace veltaro::testing
