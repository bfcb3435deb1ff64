/*
 * Writes archive entries into a destination folder through directory descriptors. It reaches the
 * destination itself normally but every name below it without following links, counting entries
 * and unpacked bytes against Limits and stopping once the cancel flag is set. Callers count each
 * entry with count_entry, hand it to make_dir, write_file, make_symlink or write_hard_link, and
 * end with flush. The parent folder of the last entry stays open, keyed by its joined names, so
 * entries of one folder share one walk. Written files and their folders are recorded, so flush can
 * fsync each, or sync the whole file system once they exceed kFlushedOneByOne.
 */
#include "extract/dest_tree.hpp"

#include "extract/components.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace veltaro::extract::detail {

namespace fs = std::filesystem;

namespace {

// Joins the first `count` names, so {a,b,f} with count 2 gives "a/b". Count 0 gives "", the key
// that stands for the destination itself.
std::string join_names(const std::vector<std::string_view>& names, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            key += '/';
        key += names[i];
    }
    return key;
}

std::string to_string(std::string_view s) {
    return std::string(s);
}

// -1 marks a descriptor slot that is not open, so closing it is skipped.
void close_fd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

Error escape_error(const fs::path& candidate, const fs::path& dest) {
    return make_error("archive entry escapes dest dir: {} not under {}", display(candidate),
                      display(dest));
}

// A byte count as a person reads a limit: "4 GiB", "8 MiB", "1000 bytes".
std::string size_text(std::uint64_t bytes) {
    // Tries the largest unit first and takes the first that divides exactly. 4<<30 gives "4 GiB",
    // 2048 gives "2 KiB" and 1536 gives "1536 bytes", while 0 skips the units to give "0 bytes".
    static constexpr struct {
        std::uint64_t unit;
        const char* name;
    } units[] = {{std::uint64_t{1} << 30, "GiB"}, {1 << 20, "MiB"}, {1 << 10, "KiB"}};
    for (const auto& u : units) {
        if (bytes != 0 && bytes % u.unit == 0)
            return fmt::format("{} {}", bytes / u.unit, u.name);
    }
    return fmt::format("{} bytes", bytes);
}

// How much of a file's data is written before its write-back is started
// while the rest is still being written.
constexpr std::uint64_t kWritebackStep = std::uint64_t{1} << 20;

// Starts writing the `size` bytes at `offset` of the file `fd` (up to its
// end when `size` is 0) back to the disk, without waiting for it.
Result<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
    // SYNC_FILE_RANGE_WRITE only queues the dirty pages of the range, and a size of 0 reaches to
    // the end of the file.
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                          SYNC_FILE_RANGE_WRITE) != 0)
        return os_error(errno);
    return {};
}

// The names of a key joined with "/" (none for "").
std::vector<std::string_view> names_of_key(std::string_view key) {
    // The views point into `key`, which must outlive them; "a/b" gives {a, b}.
    std::vector<std::string_view> names;
    while (!key.empty()) {
        const std::size_t slash = key.find('/');
        names.push_back(key.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        key.remove_prefix(slash + 1);
    }
    return names;
}

// Opens the regular file `name` in `dir` with `flags`, when its entry's mode
// left its owner no read access, by lending it that access for the
// opening; the mode is given back through the new descriptor, so a flush
// of it keeps that too. -1 with errno set when it fails.
int open_lending_read(int dir, const std::string& name, int flags) {
    struct stat st {};
    // The stat does not follow links, so a link standing under `name` is refused below instead of
    // having its target's mode changed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const mode_t mode = st.st_mode & 07777;
    // Lending only helps a regular file whose owner read bit is clear; anything else keeps the
    // EACCES the caller's open already met.
    if (!S_ISREG(st.st_mode) || (mode & S_IRUSR) != 0) {
        errno = EACCES;
        return -1;
    }
    if (::fchmodat(dir, name.c_str(), mode | S_IRUSR, 0) != 0)
        return -1;
    const int fd = ::openat(dir, name.c_str(), flags);
    const int err = errno;
    // The original mode is put back through the descriptor when the open worked, and by name when
    // it did not, so the lent bit never outlives this call.
    if ((fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(dir, name.c_str(), mode, 0)) != 0) {
        const int restore_err = errno;
        close_fd(fd);
        errno = restore_err;
        return -1;
    }
    // The errno of the open itself, saved before the chmod calls could change it.
    errno = err;
    return fd;
}

Result<void> write_all_at(int fd, const char* data, std::size_t size, std::int64_t offset) {
    // Retries on EINTR and carries on after short writes at the advanced offset. A write of 0
    // bytes is an error instead of an endless loop.
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (n == 0)
            return make_error("write made no progress");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

}  // namespace

std::string over_the_limit(std::uint64_t max, std::uint64_t before) {
    // E.g. max 4 GiB and before 100 gives "over the limit of 4 GiB unpacked with the 100 bytes
    // before it".
    std::string text = fmt::format("over the limit of {} unpacked", size_text(max));
    if (before > 0)
        text += fmt::format(" with the {} bytes before it", before);
    return text;
}

Result<void> check_cancel(const Limits& limits) {
    // A null cancel pointer means the install cannot be cancelled.
    if (limits.cancel != nullptr && limits.cancel->load())
        return Error("install cancelled by operator");
    return {};
}

Error os_error(int err) {
    return make_error("{} (os error {})", std::system_category().message(err), err);
}

DestTree::DestTree(fs::path dest, Limits limits, int place)
    : dest_(std::move(dest)), limits_(limits), place_fd_(place) {
    // A given place becomes the root of every walk, and a readable descriptor of it is also opened
    // and kept for the syncfs in flush.
    if (place_fd_ >= 0)
        sync_fd_ = ::openat(place_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

DestTree::~DestTree() {
    // The place descriptor is not closed here; only descriptors this tree opened itself are.
    close_fd(cached_parent_fd_);
    close_fd(dest_fd_);
    close_fd(sync_fd_);
}

Result<void> DestTree::count_entry(std::string_view entry) {
    VELTARO_TRY_VOID(check_cancel(limits_));
    // Counts first, so with max_entries 1000 the 1001st entry is the one refused, and it is named
    // as entry 1001.
    if (++entries_ > limits_.max_entries) {
        return make_error("archive entry {} is entry {}, over the limit of {} entries",
                          utf8::lossy(entry), entries_, limits_.max_entries);
    }
    return {};
}

fs::path DestTree::display_path(const std::vector<std::string_view>& names,
                                std::size_t count) const {
    // Built from dest_ even when a place descriptor is set, so messages show destination paths.
    fs::path p = dest_;
    for (std::size_t i = 0; i < count; ++i)
        p /= to_string(names[i]);
    return p;
}

Result<int> DestTree::dest_fd(bool create) {
    // The place, when given, is the root. Otherwise the destination is opened once and kept, and
    // its folders are created only when `create` is set.
    if (place_fd_ >= 0)
        return place_fd_;
    if (dest_fd_ >= 0)
        return dest_fd_;
    if (create)
        VELTARO_TRY_VOID(file_io::make_dirs(dest_));
    // The destination itself may be reached through links; everything below
    // it is walked without following any.
    int fd = ::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    dest_fd_ = fd;
    return fd;
}

Result<int> DestTree::open_dir_at(int parent, std::string_view name, std::size_t depth,
                                  const std::vector<std::string_view>& names, bool create) {
    const std::string n = to_string(name);
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder under `name` fail the open instead
    // of being walked through.
    int fd = ::openat(parent, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    int err = errno;
    if (err == ENOENT && create) {
        // No write bit for group or others, whatever the umask.
        if (::mkdirat(parent, n.c_str(), 0755) != 0 && errno != EEXIST)
            return os_error(errno);
        // An EEXIST from mkdirat means something appeared meanwhile, and this reopen decides
        // whether it is a usable folder.
        fd = ::openat(parent, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        err = errno;
    }
    // After a failed open, a stat without following links turns the bare error into "is a symbolic
    // link" or "is not a folder", naming the path up to this component (depth + 1 names). Other
    // failures keep the open's errno.
    struct stat st {};
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return make_error("{} is a symbolic link", display(display_path(names, depth + 1)));
        }
        if (!S_ISDIR(st.st_mode)) {
            return make_error("{} is not a folder", display(display_path(names, depth + 1)));
        }
    }
    return os_error(err);
}

Result<int> DestTree::open_parent(const std::vector<std::string_view>& names, bool create) {
    VELTARO_TRY(int root, dest_fd(create));
    // Every name but the last names the parent. A single name lives directly in the root, which is
    // returned without caching.
    const std::size_t depth = names.empty() ? 0 : names.size() - 1;
    if (depth == 0)
        return root;
    std::string key = join_names(names, depth);
    // Entries of one folder usually follow each other, so the last parent reached is reused when
    // its joined names match, e.g. "a/b" for both a/b/x and a/b/y.
    if (cached_parent_fd_ >= 0 && key == cached_parent_key_)
        return cached_parent_fd_;

    int cur = root;
    for (std::size_t i = 0; i < depth; ++i) {
        auto next = open_dir_at(cur, names[i], i, names, create);
        // Each intermediate descriptor is closed once the next is open, but never the root, which
        // the tree keeps.
        if (cur != root)
            close_fd(cur);
        if (!next)
            return std::move(next).error();
        cur = *next;
    }
    // The returned descriptor belongs to the cache, so callers must not close it. The next
    // open_parent for another folder closes it.
    close_fd(cached_parent_fd_);
    cached_parent_fd_ = cur;
    cached_parent_key_ = std::move(key);
    return cur;
}

Result<void> DestTree::make_dir(const std::vector<std::string_view>& names, const fs::path& out) {
    // No names means the destination itself, recorded under the key "".
    if (names.empty()) {
        auto root = dest_fd(true);
        if (!root)
            return std::move(root).error().context("mkdir {}", display(out));
        note_folders(names, true);
        return {};
    }
    auto parent = open_parent(names, true);
    if (!parent)
        return std::move(parent).error().context("mkdir {}", display(out));
    auto fd = open_dir_at(*parent, names.back(), names.size() - 1, names, true);
    if (!fd)
        return std::move(fd).error().context("mkdir {}", display(out));
    // The folder only had to exist, so its descriptor is not kept.
    close_fd(*fd);
    note_folders(names, true);
    return {};
}

Result<int> DestTree::open_for_write(int parent, std::string_view name) {
    const std::string n = to_string(name);
    struct stat st {};
    // The existing entry is looked at without following links, to decide whether to reuse, replace
    // or refuse it.
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return os_error(EISDIR);
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0) {
            // O_NONBLOCK keeps a FIFO swapped in after the stat from blocking the open, and the
            // fstat then rejects anything no longer a regular file.
            int fd = ::openat(parent, n.c_str(),
                              O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat now {};
                if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode))
                    return fd;
                ::close(fd);
                return make_error("{} is not a regular file", n);
            }
            // Only a permission refusal falls through to removal and recreation; any other failure
            // is reported.
            if (errno != EACCES && errno != EPERM)
                return os_error(errno);
        }
        // A link, a FIFO, a socket, a device or a read-only file: replace it.
        if (::unlinkat(parent, n.c_str(), 0) != 0 && errno != ENOENT)
            return os_error(errno);
    } else if (errno != ENOENT) {
        return os_error(errno);
    }
    // An entry without a mode keeps this one (less the umask): never
    // writable by group or others.
    int fd =
        ::openat(parent, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL makes the creation fail if anything, a link included, took the name after the unlink,
    // instead of writing through it.
    if (fd < 0)
        return os_error(errno);
    return fd;
}

Result<void> DestTree::copy_into(int fd, const fs::path& out, const DataSource& source,
                                 const FileSpec& shape) {
    // `end` is the highest offset+size seen. Only growth past it is charged to bytes_, so blocks
    // rewritten or filled in below it cost nothing.
    std::uint64_t end = 0;
    // The data up to here is on its way to the disk.
    std::uint64_t started = 0;
    const std::uint64_t before = bytes_;
    auto grow_to = [&](std::uint64_t new_end) -> Result<void> {
        if (new_end <= end)
            return {};
        std::uint64_t growth = new_end - end;
        // Written as a subtraction so it cannot overflow, with bytes_ never above the maximum.
        // E.g. with max 10 MiB, 9 MiB used before and a first block of 2 MiB at offset 0, the
        // growth of 2 MiB exceeds the 1 MiB left, and the error reports 1048576 bytes.
        if (growth > limits_.max_unpacked_bytes - bytes_) {
            return make_error("archive entry {} holds more than {} bytes, {}",
                              utf8::lossy(shape.entry), limits_.max_unpacked_bytes - before,
                              over_the_limit(limits_.max_unpacked_bytes, before));
        }
        bytes_ += growth;
        end = new_end;
        return {};
    };
    for (;;) {
        VELTARO_TRY_VOID(check_cancel(limits_));
        auto block = source();
        if (!block)
            return std::move(block).error().context("extract → {}", display(out));
        // An empty optional from the source ends the data.
        if (!block->has_value())
            break;
        const DataBlock& b = **block;
        if (b.offset < 0)
            return make_error("negative data offset").context("extract → {}", display(out));
        VELTARO_TRY_VOID(grow_to(static_cast<std::uint64_t>(b.offset) + b.size));
        auto written = write_all_at(fd, static_cast<const char*>(b.data), b.size, b.offset);
        // Each time the data reaches 1 MiB past `started`, write-back of that range begins while
        // later blocks are still being written. A failed write skips this and is reported below.
        if (written && end >= started + kWritebackStep) {
            written = start_writeback(fd, started, end - started);
            started = end;
        }
        if (!written)
            return std::move(written).error().context("extract → {}", display(out));
    }
    // A sparse size past the data extends the file with a hole through ftruncate, charged against
    // the limit like written data.
    if (shape.sparse_size && *shape.sparse_size > end) {
        VELTARO_TRY_VOID(grow_to(*shape.sparse_size));
        if (::ftruncate(fd, static_cast<off_t>(*shape.sparse_size)) != 0) {
            return os_error(errno).context("extract → {}", display(out));
        }
    }
    // The rest, and whatever of the file was written out of order; but
    // once the tree holds more than are flushed one by one, the flush of
    // their file system writes them back together, for less than each
    // started on its own.
    if (written_.size() + folders_.size() <= kFlushedOneByOne) {
        // The count leaves out this file, matching the test flush uses to choose per-name fsync.
        if (auto begun = start_writeback(fd, 0, 0); !begun)
            return std::move(begun).error().context("extract → {}", display(out));
    }
    return {};
}

Result<void> DestTree::write_file(const std::vector<std::string_view>& names, const fs::path& out,
                                  const DataSource& source, const FileSpec& shape) {
    if (names.empty())
        return os_error(EISDIR).context("create {}", display(out));
    // The declared size is checked before anything on disk is touched; the bytes actually written
    // are still counted in copy_into.
    if (shape.declared_size && *shape.declared_size > limits_.max_unpacked_bytes - bytes_) {
        return make_error("archive entry {} declares {} bytes, {}", utf8::lossy(shape.entry),
                          *shape.declared_size, over_the_limit(limits_.max_unpacked_bytes, bytes_));
    }
    auto parent = open_parent(names, true);
    if (!parent) {
        return std::move(parent).error().context("mkdir parent {}", display(out.parent_path()));
    }
    auto opened = open_for_write(*parent, names.back());
    if (!opened)
        return std::move(opened).error().context("create {}", display(out));
    const int fd = *opened;

    auto copied = copy_into(fd, out, source, shape);
    if (!copied) {
        ::close(fd);
        return copied;
    }
    // The mode goes on after the data, through the open descriptor, so a mode without owner write
    // does not stop the writing. The & 07777 keeps the permission, setuid, setgid and sticky bits.
    if (shape.mode)
        (void)::fchmod(fd, *shape.mode & 07777);  // best effort
    // Close is checked because errors of delayed writes can surface there.
    if (::close(fd) != 0)
        return os_error(errno).context("extract → {}", display(out));
    // written_ is a set, so a name written twice is flushed once. It also lets a later hard link
    // copy from this file.
    written_.insert(join_names(names, names.size()));
    note_folders(names, false);
    return {};
}

Result<void> DestTree::check_target_physically(const std::vector<std::string_view>& parent_names,
                                               std::string_view target, const fs::path& candidate) {
    // Follows the target's components from the link's folder. Names are pushed, and each ".." pops
    // one only after every not yet verified name on the stack is shown to be a real folder now.
    const std::vector<Component> comps = split_components(target);
    std::vector<std::string_view> stack = parent_names;
    std::size_t verified = stack.size();  // the walk showed these are real folders
    std::size_t start = 0;

    if (!comps.empty() && comps.front().kind == ComponentKind::Root) {
        // An absolute target must spell out the destination itself before
        // anything else; it then continues from the destination.
        std::vector<Component> dest_comps;
        // Only Root and the names of the destination must match. For dest "/opt/app",
        // "/opt/app/lib" matches with start 3, "/opt/other" is refused at "other", and "/opt" is
        // refused because k stops at 2.
        for (const Component& c : split_components(dest_.native())) {
            if (c.kind != ComponentKind::CurDir)
                dest_comps.push_back(c);
        }
        std::size_t k = 0;
        for (std::size_t i = 0; i < comps.size() && k < dest_comps.size(); ++i) {
            if (comps[i].kind == ComponentKind::CurDir)
                continue;
            if (!(comps[i] == dest_comps[k]))
                return escape_error(candidate, dest_);
            ++k;
            start = i + 1;
        }
        if (k < dest_comps.size())
            return escape_error(candidate, dest_);
        // After the destination's own components, the walk starts from the root with nothing
        // verified.
        stack.clear();
        verified = 0;
    }

    VELTARO_TRY(int root, dest_fd(false));
    for (std::size_t i = start; i < comps.size(); ++i) {
        const Component& c = comps[i];
        if (c.kind == ComponentKind::Name) {
            stack.push_back(c.name);
        } else if (c.kind == ComponentKind::ParentDir) {
            // ".." may only leave a real folder: after a link (or a name not
            // there yet, which a later entry could make a link) it would land
            // somewhere the text does not show.
            if (stack.empty())
                return escape_error(candidate, dest_);
            for (; verified < stack.size(); ++verified) {
                // Each prefix is stat'ed from the root without following links. E.g. a link in
                // folder a with target "b/../c" checks only "a/b", since a was already walked.
                std::string rel = join_names(stack, verified + 1);
                struct stat st {};
                if (::fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    return escape_error(candidate, dest_);
                }
            }
            // The remaining names were all verified, so a following ".." needs no new checks.
            stack.pop_back();
            verified = stack.size();
        }
    }
    return {};
}

Result<void> DestTree::make_symlink(const std::vector<std::string_view>& names, const fs::path& out,
                                    std::string_view target) {
    const fs::path target_path{std::string(target)};
    // A relative target is taken from the link's own folder, and the joined candidate is checked
    // with ensure_under_dest before any disk access.
    const fs::path base = out.has_parent_path() ? out.parent_path() : dest_;
    const fs::path candidate = base / target_path;
    VELTARO_TRY_VOID(ensure_under_dest(dest_, candidate));

    // No names means the destination itself, which a link cannot replace.
    if (names.empty())
        return os_error(EEXIST).context("symlink → {}", display(out));
    // Parent folders are not created for a link; they must already be there.
    auto parent = open_parent(names, false);
    if (!parent)
        return std::move(parent).error().context("symlink → {}", display(out));
    const int parent_fd = *parent;
    std::vector<std::string_view> parent_names(names.begin(), names.end() - 1);
    VELTARO_TRY_VOID(check_target_physically(parent_names, target, candidate));

    const std::string name = to_string(names.back());
    (void)::unlinkat(parent_fd, name.c_str(), 0);  // best effort; a folder stays
    const std::string text(target);
    if (::symlinkat(text.c_str(), parent_fd, name.c_str()) != 0) {
        return os_error(errno).context("symlink → {}", display(out));
    }
    // The name is no longer a written file, so a later hard link does not copy from it and flush
    // does not fsync it.
    written_.erase(join_names(names, names.size()));
    note_folders(names, false);
    return {};
}

Result<void> DestTree::write_hard_link(const std::vector<std::string_view>& names,
                                       const fs::path& out,
                                       const std::vector<std::string_view>& target_names,
                                       const DataSource& own_data, const FileSpec& shape) {
    const std::string target_key = join_names(target_names, target_names.size());
    // The link is made as a copy. It falls back to the entry's own data when that data is present,
    // when the target is not a file this tree wrote, or when the entry names itself, since opening
    // it for write would truncate the source.
    const bool carries_data = shape.declared_size && *shape.declared_size > 0;
    if (carries_data || target_names.empty() || !written_.contains(target_key) ||
        target_key == join_names(names, names.size())) {
        return write_file(names, out, own_data, shape);
    }

    auto parent = open_parent(target_names, false);
    if (!parent)
        return std::move(parent).error().context("extract → {}", display(out));
    const std::string last = to_string(target_names.back());
    // The target is opened before write_file, whose open_parent may close the cached parent found
    // here.
    int src = ::openat(*parent, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (src < 0)
        return os_error(errno).context("extract → {}", display(out));
    struct stat st {};
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(src);
        return make_error("hard link target {} is not a regular file",
                          display(display_path(target_names, target_names.size())))
            .context("extract → {}", display(out));
    }

    std::vector<char> buffer(1 << 16);
    std::int64_t offset = 0;
    // Hands out the target in 64 KiB blocks at increasing offsets, retrying on EINTR, until read
    // returns 0.
    DataSource from_target = [&]() -> Result<std::optional<DataBlock>> {
        for (;;) {
            ssize_t n = ::read(src, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return os_error(errno);
            if (n == 0)
                return std::optional<DataBlock>();
            DataBlock b{buffer.data(), static_cast<std::size_t>(n), offset};
            offset += n;
            return std::optional<DataBlock>(b);
        }
    };
    FileSpec copy_spec = shape;
    // The target's size becomes the declared size, so the limit is checked before the copy starts.
    copy_spec.declared_size = static_cast<std::uint64_t>(st.st_size);
    auto result = write_file(names, out, from_target, copy_spec);
    ::close(src);
    return result;
}

void DestTree::note_folders(const std::vector<std::string_view>& names, bool folder) {
    // A file records only its folders. Each prefix from "" up is added, so file {a,b,f} adds "",
    // "a" and "a/b", and folder {a,b} adds the same.
    const std::size_t count = folder ? names.size() : names.size() - 1;
    for (std::size_t i = 0; i <= count; ++i)
        folders_.insert(join_names(names, i));
}

Result<void> DestTree::flush_one(const std::vector<std::string_view>& names, bool folder) {
    const auto flushing = [&](Error cause) {
        return std::move(cause).context("flushing {} to the disk",
                                        display(display_path(names, names.size())));
    };
    // The destination itself is reopened as "." inside its own descriptor.
    auto parent = names.empty() ? dest_fd(false) : open_parent(names, false);
    if (!parent)
        return flushing(std::move(parent).error());
    const std::string name = names.empty() ? std::string(".") : to_string(names.back());
    // A readable descriptor is opened for fsync instead of reusing the walk's descriptors.
    // O_NONBLOCK keeps a FIFO from blocking the open of a file.
    const int flags =
        (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(*parent, name.c_str(), flags);
    // A file whose mode denies its owner read is opened by briefly lending that bit.
    if (fd < 0 && errno == EACCES && !folder)
        fd = open_lending_read(*parent, name, flags);
    if (fd < 0)
        return flushing(os_error(errno));
    const int synced = ::fsync(fd);
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    if (synced != 0)
        return flushing(os_error(err));
    return {};
}

Result<void> DestTree::flush() {
    // Past kFlushedOneByOne recorded names, a single syncfs of the file system holding the
    // destination replaces the per-name fsyncs.
    if (written_.size() + folders_.size() > kFlushedOneByOne) {
        if (sync_fd_ < 0) {
            VELTARO_TRY(int root,
                        dest_fd(false).context("flushing {} to the disk", display(dest_)));
            sync_fd_ = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (sync_fd_ < 0 || ::syncfs(sync_fd_) != 0)
            return os_error(errno).context("flushing {} to the disk", display(dest_));
        return {};
    }
    // In name order, so that the files of one folder share its opening.
    std::vector<std::string> files(written_.begin(), written_.end());
    std::sort(files.begin(), files.end());
    for (const std::string& key : files)
        VELTARO_TRY_VOID(flush_one(names_of_key(key), false));
    // Folders, the destination among them under "", are flushed after the files, so the new names
    // in them reach the disk.
    for (const std::string& key : folders_)
        VELTARO_TRY_VOID(flush_one(names_of_key(key), true));
    return {};
}

}  // namespace veltaro::extract::detail
