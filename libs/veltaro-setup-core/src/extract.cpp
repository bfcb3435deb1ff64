#include "veltaro/setup_core/extract.hpp"

#include "extract/branches.hpp"
#include "extract/components.hpp"
#include "extract/dest_tree.hpp"
#include "extract/gzip_stream.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro::extract {

namespace fs = std::filesystem;
using detail::Component;
using detail::ComponentKind;
using detail::DataBlock;
using detail::DataSource;
using detail::DestTree;
using detail::display;
using detail::FileSpec;
using detail::GzipStream;
using detail::os_error;

namespace {

constexpr std::size_t kReadBlockSize = 128 * 1024;

// Names inside archives are decoded as UTF-8 whatever the process locale, so
// a UTF-8-flagged ZIP name or a pax path reads the same in every locale.
class Utf8CtypeScope {
  public:
    Utf8CtypeScope() {
        locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (locale_ != static_cast<locale_t>(nullptr))
            previous_ = ::uselocale(locale_);
    }
    ~Utf8CtypeScope() {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            ::uselocale(previous_);
            ::freelocale(locale_);
        }
    }
    Utf8CtypeScope(const Utf8CtypeScope&) = delete;
    Utf8CtypeScope& operator=(const Utf8CtypeScope&) = delete;

  private:
    locale_t locale_ = static_cast<locale_t>(nullptr);
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

  private:
    int fd_;
};

Error archive_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return Error(text != nullptr && *text != '\0' ? text : "archive reader failed");
}

// The name components of an already checked entry path.
std::vector<std::string_view> names_of(std::string_view path) {
    std::vector<std::string_view> names;
    for (const Component& c : detail::split_components(path)) {
        if (c.kind == ComponentKind::Name)
            names.push_back(c.name);
    }
    return names;
}

// Adds the first of `names` to `written` when it is new there, after
// refusing a name of extraction's own private folders.
Result<void> note_top_level(std::string_view path, const std::vector<std::string_view>& names,
                            std::vector<std::string>* written) {
    if (names.empty())
        return {};
    if (names.front().starts_with(kWorkPrefix)) {
        return make_error("archive entry {} uses a name kept for the installer's own folders ({}…)",
                          utf8::lossy(path), kWorkPrefix);
    }
    if (written != nullptr &&
        std::find(written->begin(), written->end(), names.front()) == written->end())
        written->emplace_back(names.front());
    return {};
}

// The ZIP reader's own rule for a usable name: no NUL, not from the root, and
// its ".." never climb above the archive's top (counting left to right).
bool zip_name_is_enclosed(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    long depth = 0;
    for (const Component& c : detail::split_components(name)) {
        switch (c.kind) {
            case ComponentKind::Root:
                return false;
            case ComponentKind::ParentDir:
                if (--depth < 0)
                    return false;
                break;
            case ComponentKind::Name:
                ++depth;
                break;
            case ComponentKind::CurDir:
                break;
        }
    }
    return true;
}

// Data of the current entry as the reader delivers it. A warning on a read
// (a checksum or size mismatch) fails the entry once its block is written.
class EntryData {
  public:
    explicit EntryData(struct archive* a) : a_(a) {}

    // Reads one block ahead. The entry can't be opened when the reader
    // refuses its data outright (an unsupported method, a missing password);
    // data that fails to decompress is reported later, while it is copied.
    Result<void> peek() {
        peeked_ = true;
        int code = ARCHIVE_OK;
        first_ = next_from_reader(&code);
        if (!first_ && code == ARCHIVE_FAILED)
            return first_.error();
        return {};
    }

    DataSource source() {
        return [this]() -> Result<std::optional<DataBlock>> {
            if (peeked_) {
                peeked_ = false;
                return std::move(first_);
            }
            if (!pending_.empty()) {
                Error e(pending_);
                pending_.clear();
                return e;
            }
            return next_from_reader();
        };
    }

  private:
    Result<std::optional<DataBlock>> next_from_reader(int* code = nullptr) {
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a_, &buf, &size, &offset);
        if (code != nullptr)
            *code = r;
        if (r == ARCHIVE_EOF)
            return std::optional<DataBlock>();
        if (r == ARCHIVE_WARN) {
            pending_ = archive_error(a_).text();
        } else if (r != ARCHIVE_OK) {  // failed, fatal, or a retry the walk does not do
            return archive_error(a_);
        }
        return std::optional<DataBlock>(DataBlock{buf, size, offset});
    }

    struct archive* a_;
    bool peeked_ = false;
    Result<std::optional<DataBlock>> first_ = std::optional<DataBlock>();
    std::string pending_;
};

// Data held in memory (a ZIP link's text).
DataSource text_source(const std::string& text) {
    auto done = std::make_shared<bool>(false);
    return [&text, done]() -> Result<std::optional<DataBlock>> {
        if (*done || text.empty())
            return std::optional<DataBlock>();
        *done = true;
        return std::optional<DataBlock>(DataBlock{text.data(), text.size(), 0});
    };
}

// The entry's permission bits, or nothing when it carries none: the reader
// gives a mode field that does not parse as 0000, which is never a mode an
// archive means to give.
std::optional<std::uint32_t> entry_mode(struct archive_entry* entry) {
    const std::uint32_t perm = archive_entry_perm(entry) & 07777;
    if (perm == 0)
        return std::nullopt;
    return perm;
}

// The mode a file is given from its entry's mode: without set-user-id,
// set-group-id and sticky bits, and without write access for group and
// others. Read and execute bits stay, so 0777 gives 0755 and 0666 gives
// 0644.
std::optional<mode_t> file_mode(std::optional<std::uint32_t> entry) {
    if (!entry)
        return std::nullopt;
    return static_cast<mode_t>(*entry &
                               ~std::uint32_t{S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH});
}

std::optional<std::uint64_t> declared_size(struct archive_entry* entry) {
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(archive_entry_size(entry));
}

Result<ArchivePtr> new_reader(bool zip) {
    ArchivePtr a(archive_read_new());
    if (!a)
        return make_error("cannot allocate the archive reader");
    // The tar reader gets the stream decompressed (GzipStream).
    int r = zip ? archive_read_support_format_zip_seekable(a.get())
                : archive_read_support_format_tar(a.get());
    if (r != ARCHIVE_OK)
        return archive_error(a.get());
    return a;
}

// True when the file is a ZIP archive without entries: only its end-of-
// central-directory record (and a comment), announcing zero entries.
bool is_empty_zip(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22 || st.st_size > 22 + 65535)
        return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    auto le16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    return bytes.compare(0, 4, "PK\x05\x06") == 0 && le16(8) == 0 && le16(10) == 0 &&
           22 + le16(20) == bytes.size();
}

// The tar reader's source: the decompressed stream, piece by piece.
la_ssize_t read_decompressed(struct archive* a, void* stream, const void** buffer) {
    auto piece = static_cast<GzipStream*>(stream)->next();
    if (!piece) {
        archive_set_error(a, EIO, "%s", piece.error().text().c_str());
        return ARCHIVE_FATAL;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
}

// The tar archive in `stream`, entry by entry, then the rest of the stream.
Result<void> walk_tar(GzipStream& stream, DestTree& tree, std::vector<std::string>* written) {
    const fs::path& dest = tree.dest();
    auto reader = new_reader(false);
    if (!reader)
        return std::move(reader).error().context("reading tar entries");
    ArchivePtr a = std::move(*reader);
    // The tar reader reads the decompressed stream; opening reads the gzip
    // header and the first tar header to recognise them.
    if (archive_read_open(a.get(), &stream, nullptr, read_decompressed, nullptr) != ARCHIVE_OK) {
        return archive_error(a.get()).context("reading tar entry");
    }

    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            return archive_error(a.get()).context("reading tar entry");
        }
        const char* raw_path = archive_entry_pathname(entry);
        VELTARO_TRY_VOID(tree.count_entry(raw_path != nullptr ? raw_path : ""));
        if (raw_path == nullptr) {
            return make_error("entry has no readable path").context("reading tar entry path");
        }
        const std::string path = raw_path;
        VELTARO_TRY(fs::path out, safe_join(dest, fs::path(path)));
        const auto names = names_of(path);
        VELTARO_TRY_VOID(note_top_level(path, names, written));

        const mode_t type = archive_entry_filetype(entry);
        const char* hard_target = archive_entry_hardlink(entry);
        if (type == AE_IFDIR) {
            VELTARO_TRY_VOID(tree.make_dir(names, out));
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '\0') {
                return make_error("symlink entry missing link_name");
            }
            VELTARO_TRY_VOID(tree.make_symlink(names, out, target));
            continue;
        }

        FileSpec shape;
        shape.entry = path;
        shape.mode = file_mode(entry_mode(entry));
        shape.declared_size = declared_size(entry);
        if (archive_entry_sparse_count(entry) > 0)
            shape.sparse_size = shape.declared_size;
        EntryData data(a.get());
        if (hard_target != nullptr) {
            const std::string target = hard_target;
            if (auto checked = safe_join(dest, fs::path(target)); !checked) {
                // The target is what is refused; say whose it is.
                return make_error("hard link {} → {}: {}", utf8::lossy(path), utf8::lossy(target),
                                  checked.error().text());
            }
            VELTARO_TRY_VOID(
                tree.write_hard_link(names, out, names_of(target), data.source(), shape));
            continue;
        }
        VELTARO_TRY_VOID(tree.write_file(names, out, data.source(), shape));
    }
    // The tar reader stops at the end marker; the stream's checksums are
    // at its very end.
    return stream.finish().context("reading tar entry");
}

}  // namespace

Error unsafe_zip_path_error(const ZipEntry& entry, std::size_t index) {
    return make_error("zip entry {} has unsafe path {}", index, utf8::lossy(entry.name));
}

Result<void> ensure_under_dest(const fs::path& dest, const fs::path& candidate) {
    const auto d = detail::resolve_lexically(detail::split_components(dest.native()));
    const auto c = detail::resolve_lexically(detail::split_components(candidate.native()));
    bool under = c.size() >= d.size();
    for (std::size_t i = 0; under && i < d.size(); ++i)
        under = c[i] == d[i];
    if (!under) {
        return make_error("archive entry escapes dest dir: {} not under {}", display(candidate),
                          display(dest));
    }
    return {};
}

Result<fs::path> safe_join(const fs::path& dest, const fs::path& entry) {
    fs::path joined = dest;
    bool any = false;
    for (const Component& c : detail::split_components(entry.native())) {
        switch (c.kind) {
            case ComponentKind::CurDir:
                break;
            case ComponentKind::ParentDir:
                return make_error("archive entry contains '..' component: {}", display(entry));
            case ComponentKind::Root:
                return make_error("archive entry is absolute: {}", display(entry));
            case ComponentKind::Name:
                joined /= std::string(c.name);
                any = true;
                break;
        }
    }
    if (!any)
        joined = dest;
    VELTARO_TRY_VOID(ensure_under_dest(dest, joined));
    return joined;
}

namespace detail {

Result<void> zip_into(const fs::path& archive, DestTree& tree, std::vector<std::string>* written) {
    const fs::path& dest = tree.dest();
    Utf8CtypeScope utf8_names;
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno).context("opening zip {}", display(archive));
    FdCloser closer(fd);

    VELTARO_TRY(ArchivePtr a, new_reader(true));
    if (archive_read_open_fd(a.get(), fd, kReadBlockSize) != ARCHIVE_OK) {
        // The reader does not recognise an archive without entries.
        if (is_empty_zip(fd))
            return {};
        return archive_error(a.get()).context("parsing zip {}", display(archive));
    }

    for (std::size_t index = 0;; ++index) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // The central directory is read with the first header.
            if (index == 0)
                return archive_error(a.get()).context("parsing zip {}", display(archive));
            return archive_error(a.get()).context("zip entry {}", index);
        }
        const char* raw_name = archive_entry_pathname(entry);
        VELTARO_TRY_VOID(tree.count_entry(raw_name != nullptr ? raw_name : ""));
        if (archive_entry_is_encrypted(entry)) {
            return make_error("encrypted entry; no password is given")
                .context("zip entry {}", index);
        }
        EntryData data(a.get());
        if (auto peeked = data.peek(); !peeked) {
            return std::move(peeked).error().context("zip entry {}", index);
        }
        if (raw_name == nullptr) {
            return make_error("entry name is not readable text").context("zip entry {}", index);
        }

        ZipEntry zip_entry;
        zip_entry.name = raw_name;
        zip_entry.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
        zip_entry.mode = entry_mode(entry);
        if (!zip_name_is_enclosed(zip_entry.name))
            return unsafe_zip_path_error(zip_entry, index);
        VELTARO_TRY(fs::path out, safe_join(dest, fs::path(zip_entry.name)));
        const auto names = names_of(zip_entry.name);
        VELTARO_TRY_VOID(note_top_level(zip_entry.name, names, written));

        if (zip_entry.is_directory) {
            VELTARO_TRY_VOID(tree.make_dir(names, out));
            continue;
        }
        FileSpec shape;
        shape.entry = zip_entry.name;
        shape.mode = file_mode(zip_entry.mode);
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A recorded link is written as a file holding the link text.
            const char* link = archive_entry_symlink(entry);
            const std::string text = link != nullptr ? link : "";
            shape.declared_size = text.size();
            VELTARO_TRY_VOID(tree.write_file(names, out, text_source(text), shape));
            continue;
        }
        shape.declared_size = declared_size(entry);
        VELTARO_TRY_VOID(tree.write_file(names, out, data.source(), shape));
    }
    return {};
}

Result<void> tar_gz_into(const fs::path& archive, DestTree& tree,
                         std::vector<std::string>* written) {
    Utf8CtypeScope utf8_names;
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno).context("opening tar.gz {}", display(archive));
    FdCloser closer(fd);
    GzipStream stream(fd, tree.limits());
    auto walked = walk_tar(stream, tree, written);
    // The cap on inflated bytes and a cancel reach the tar reader as a read
    // that failed; they stand as they are, whichever of its steps met them.
    if (!walked && stream.stopped())
        return *stream.stopped();
    return walked;
}

Result<Branch> branch_for(const fs::path& archive) {
    const auto comps = detail::split_components(archive.native());
    if (!comps.empty() && comps.back().kind == ComponentKind::Name &&
        utf8::is_valid(comps.back().name)) {
        const std::string name = utf8::ascii_lower(comps.back().name);
        if (name.ends_with(".zip"))
            return &zip_into;
        if (name.ends_with(".tar.gz") || name.ends_with(".tgz"))
            return &tar_gz_into;
    }
    return make_error("unexpected archive extension on {} (want .zip / .tar.gz / .tgz)",
                      display(archive));
}

}  // namespace detail

Result<void> extract_zip(const fs::path& archive, const fs::path& dest, const Limits& limits,
                         std::vector<std::string>* written) {
    DestTree tree(dest, limits);
    return detail::zip_into(archive, tree, written);
}

Result<void> extract_tar_gz(const fs::path& archive, const fs::path& dest, const Limits& limits,
                            std::vector<std::string>* written) {
    DestTree tree(dest, limits);
    return detail::tar_gz_into(archive, tree, written);
}

Result<void> extract_archive(const fs::path& archive, const fs::path& dest, const Limits& limits,
                             std::vector<std::string>* written) {
    VELTARO_TRY(PendingExtraction pending, PendingExtraction::start(archive, dest, limits));
    if (written != nullptr)
        *written = pending.written();
    pending.keep();
    return {};
}

namespace {

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr const char* kClientName = "veltaro";
constexpr const char* kLegacyClientName = "veltaro-tunnel";

}  // namespace

Result<fs::path> locate_tunnel_binary(const fs::path& dest,
                                      const std::vector<std::string>& written) {
    for (const char* name : {kClientName, kLegacyClientName}) {
        if (std::find(written.begin(), written.end(), name) != written.end() &&
            regular_file_at(dest / name))
            return dest / name;
    }
    for (const std::string& entry : written) {
        for (const char* name : {kClientName, kLegacyClientName}) {
            const fs::path candidate = dest / entry / name;
            if (regular_file_at(candidate))
                return candidate;
        }
    }
    return locate_tunnel_binary(dest);
}

Result<fs::path> locate_tunnel_binary(const fs::path& dest) {
    for (const char* name : {kClientName, kLegacyClientName}) {
        fs::path candidate = dest / name;
        if (regular_file_at(candidate))
            return candidate;
    }

    DIR* dir = ::opendir(dest.c_str());
    if (dir == nullptr)
        return os_error(errno).context("readdir {}", display(dest));
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0)
                return os_error(errno).context("reading dir entry");
            break;
        }
        std::string_view entry_name = ent->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        const fs::path entry_path = dest / std::string(entry_name);
        for (const char* name : {kClientName, kLegacyClientName}) {
            fs::path candidate = entry_path / name;
            if (regular_file_at(candidate))
                return candidate;
        }
    }
    return make_error("could not locate {} (or legacy {}) under {}", kClientName, kLegacyClientName,
                      display(dest));
}

}  // namespace veltaro::extract
