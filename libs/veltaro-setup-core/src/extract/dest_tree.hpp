#pragma once
// The writing side of extraction, confined to one destination folder.
//
// Every operation works on a list of name components below the destination
// and walks them with openat(O_NOFOLLOW | O_DIRECTORY) from a descriptor of
// the destination, so nothing is ever created or written through a symbolic
// link, including links that were already in the destination. Files are
// created with O_NOFOLLOW; an existing link, FIFO, socket or device at a
// file's place, and a regular file without its owner's write bit (left
// read-only by an earlier extraction), are replaced rather than opened.
//
// Each file's write-back to the disk is started as its data is written
// (every MiB, and the rest once the file is whole, while the tree holds no
// more than `kFlushedOneByOne` files and folders), without waiting for
// it; `flush` then waits until all of it, and every folder written into,
// is on the disk.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace veltaro::extract::detail {

// One piece of an entry's data, placed at `offset` in the file.
struct DataBlock {
    const void* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
};

// Yields the next block, or nullopt at the end of the data; a failure is the
// reader's error (wrapped in "extract → {}" by the writer).
using DataSource = std::function<Result<std::optional<DataBlock>>()>;

// What to write for a file entry.
struct FileSpec {
    // The entry's path as stored, for the messages of the caps.
    std::string entry;
    // Permission bits applied after the data, ignoring failure (already
    // cleared of what a file must not get from an archive).
    std::optional<mode_t> mode;
    // Size the data announces, checked against the byte cap before writing.
    std::optional<std::uint64_t> declared_size;
    // Final size of a sparse entry whose data ends in a hole.
    std::optional<std::uint64_t> sparse_size;
};

// Past this many files and folders to flush, `DestTree::flush` flushes the
// whole file system at once.
inline constexpr std::size_t kFlushedOneByOne = 64;

class DestTree {
  public:
    // Writes into `dest`, which is made when missing; or, when `place` is a
    // folder descriptor (which the caller keeps open), into that folder,
    // whose entries are to be moved into `dest` once the extraction is done.
    // Either way messages and the containment checks name the paths in
    // `dest`.
    DestTree(std::filesystem::path dest, Limits limits, int place = -1);
    ~DestTree();
    DestTree(const DestTree&) = delete;
    DestTree& operator=(const DestTree&) = delete;

    const std::filesystem::path& dest() const { return dest_; }
    const Limits& limits() const { return limits_; }

    // Counts one more entry, `entry` (its path as stored); fails once the
    // entry cap is passed: "archive entry {entry} is entry {n}, over the
    // limit of {max} entries". This, and each block of a file's data,
    // first fails with `check_cancel`'s error once the cancel flag is set.
    Result<void> count_entry(std::string_view entry);

    // Creates the folder `names` (and missing parents). Context "mkdir {}" (`out`).
    Result<void> make_dir(const std::vector<std::string_view>& names,
                          const std::filesystem::path& out);

    // Writes a regular file from `source`. Contexts "mkdir parent {}",
    // "create {}", "extract → {}"; or a byte-cap error, before anything is
    // written when the declared size is over the cap ("archive entry {} declares
    // {n} bytes, over the limit of {cap} unpacked", " with the {m} bytes before
    // it" added once earlier entries count), or once the data runs past it
    // ("archive entry {} holds more than {n} bytes, over the limit of ...").
    Result<void> write_file(const std::vector<std::string_view>& names,
                            const std::filesystem::path& out, const DataSource& source,
                            const FileSpec& shape);

    // Creates the symbolic link `names` -> `target` (stored text, unchanged),
    // after checking that the target stays under the destination both
    // lexically (from `out`'s parent) and physically (each ".." steps out of a
    // real folder inside the destination). Existing non-folders at the place
    // are removed first. Errors: the containment error, context "symlink → {}".
    Result<void> make_symlink(const std::vector<std::string_view>& names,
                              const std::filesystem::path& out, std::string_view target);

    // Writes a file holding the data of the file `target_names`, when this
    // extraction wrote that file earlier; otherwise from `own_data` (the
    // entry's own data). Contexts as `write_file`.
    Result<void> write_hard_link(const std::vector<std::string_view>& names,
                                 const std::filesystem::path& out,
                                 const std::vector<std::string_view>& target_names,
                                 const DataSource& own_data, const FileSpec& shape);

    // Puts what this tree wrote on the disk: once it returns, every regular
    // file it wrote and every folder it made or wrote an entry into (its
    // own folder included) is there, whatever happens to the machine next.
    // Up to `kFlushedOneByOne` of them, each is flushed (fsync), reached as
    // the writes reached it, never through a link; past that, the folder's
    // whole file system is (syncfs), since each flush costs the disk a
    // cache flush of its own. Fails at the first that fails, with
    // "flushing {path} to the disk" (context; the path in `dest`, or `dest`
    // itself for the whole file system) over the system's reason; a
    // write-back that failed meanwhile fails it too.
    Result<void> flush();

  private:
    Result<int> dest_fd(bool create);
    Result<void> flush_one(const std::vector<std::string_view>& names, bool folder);
    // Records the folders that hold `names` (and, for a folder, `names`
    // itself) for `flush`.
    void note_folders(const std::vector<std::string_view>& names, bool folder);
    Result<int> open_parent(const std::vector<std::string_view>& names, bool create);
    Result<int> open_dir_at(int parent, std::string_view name, std::size_t depth,
                            const std::vector<std::string_view>& names, bool create);
    Result<int> open_for_write(int parent, std::string_view name);
    Result<void> copy_into(int fd, const std::filesystem::path& out, const DataSource& source,
                           const FileSpec& shape);
    Result<void> check_target_physically(const std::vector<std::string_view>& parent_names,
                                         std::string_view target,
                                         const std::filesystem::path& candidate);
    std::filesystem::path display_path(const std::vector<std::string_view>& names,
                                       std::size_t count) const;

    std::filesystem::path dest_;
    Limits limits_;
    int place_fd_ = -1;  // not owned
    int dest_fd_ = -1;
    // A reading descriptor of the folder written into, opened before any
    // write, for the flush of its file system (which then sees every
    // write-back error since).
    int sync_fd_ = -1;
    // The last parent folder opened, by its names joined with "/".
    std::string cached_parent_key_;
    int cached_parent_fd_ = -1;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    // Regular files written by this extraction (names joined with "/").
    std::unordered_set<std::string> written_;
    // Folders it made or wrote into (names joined with "/"; "" for its own).
    std::set<std::string> folders_;
};

// The error text of an errno value.
Error os_error(int err);

// "over the limit of {max} unpacked" (the cap as a whole number of GiB, MiB
// or KiB when it is one, else "{n} bytes"), with " with the {before} bytes
// before it" when `before` is not 0.
std::string over_the_limit(std::uint64_t max, std::uint64_t before);

// "install cancelled by operator" once `limits.cancel` is given and reads
// true.
Result<void> check_cancel(const Limits& limits);

}  // namespace veltaro::extract::detail
