#pragma once
// Unpacking the tunnel client's release archive (.zip, .tar.gz or .tgz) into
// an install folder, and finding the client executable in it.
//
// Every entry path is checked lexically (no root, no "..", the result under
// the destination) and the writing itself is confined physically: nothing is
// ever created or written through a symbolic link, whether the link came from
// the archive or was already in the destination, files are opened with
// O_NOFOLLOW, and a link entry's target may only step out ("..") of real
// folders inside the destination.
//
// An extraction into a destination that already holds a release never
// destroys it (`extract_archive`, `PendingExtraction`): the archive is
// unpacked into a run folder of the extraction's own inside the destination
// (run_folder.hpp), and only once all of it is unpacked (a compressed stream
// read to its end, so its checksum is checked) and on the disk (each
// file's write-back started as it is written, then each file and folder
// flushed, or, past a few dozen, their whole file system at once) is each
// top-level entry moved into place by rename, each move recorded before it
// is made. So neither the change kept nor a take-back ever stands on data
// that a power cut can still empty. What
// stood at that name is swapped aside atomically, so its path never stands
// empty, and is removed once the change is kept; a failure, or an undo,
// puts it back and removes what the extraction brought; what a stop in
// between (a killed process, a power cut) left is taken back by
// run_folder::recover_abandoned, which the extraction never calls itself
// (the caller recovers, holding the locks of its folders). Entries of the
// destination that the archive does not bring are left alone, and the
// destination is never emptied first. New files are new inodes: a running
// client is never written to. The two format branches (`extract_zip`,
// `extract_tar_gz`) write straight into the folder they are given, as it
// stands; what they wrote before a failure stays.
//
// Modes: folders are made 0755 before the file-creation mask (the
// destination and its missing parents by file_io::make_dirs) and never get
// an entry's mode. A file (of any entry kind, a ZIP link written as a file
// included) is created 0644 before the mask, so neither is ever writable by
// group or others, whatever the umask. When a file's entry carries a mode,
// that mode is applied after the data without the set-user-id, set-group-id
// and sticky bits and without write access for group and others, so the
// install root never holds a setuid program or a file anyone may change:
// 0755 stays 0755, 0777 and 4777 give 0755, 0666 gives 0644, 0444 stays
// 0444. An entry whose permission bits are all zero (which is also how a
// mode field that does not parse reads) carries no mode.
//
// Messages show paths in their display form (invalid UTF-8 replaced).
//
// Where the archive reader decides, its reading is kept:
// - ZIP entries are walked in the order of their local headers (in an
//   ordinary archive the central-directory order); indexes count that way.
// - The central directory is read together with the first entry's local
//   header, so a damaged first local header fails as "parsing zip {}".
// - A backslash in a ZIP name separates folders ("a\b" is b in a, "..\x" an
//   unsafe path), and a name holding a NUL byte ends at the NUL.
// - A ZIP entry whose attributes say folder (a Unix folder mode, the DOS
//   folder bit) is a folder without a trailing "/"; an entry without a
//   usable mode (attributes 0, another host) reads as mode 0664, and so
//   its file ends with 0644.
// - A tar entry of type "0" whose name ends in "/" is a folder; a pax global
//   header is consumed and writes nothing.
// - A gzip stream that holds no data at all is not a tar archive ("reading
//   tar entry").
//
// Checksums: a tar.gz's gzip stream is decompressed by zlib and read to its
// very end, past the tar archive's end marker: each member's CRC-32
// (computed by libdeflate over the inflated bytes) and length are checked
// (a header's optional CRC-16 is not), members that follow one another are
// one stream, and bytes after the last member that do not begin another
// one are ignored, as gzip does. Every ZIP file entry's data is read to its
// end, so the reader checks its CRC-32; the reader gives no data for a
// folder entry and checks no CRC-32 over an empty file or over a link
// entry's text.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/setup_core/run_folder.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::extract {

// Caps that stop an archive bomb, and the flag that stops an extraction
// midway. A release archive is a few hundred MiB in a few thousand entries;
// the caps leave a wide margin. Passing one fails with a message naming the
// entry (its path as stored), or the gzip stream:
//  - "archive entry {path} is entry {n}, over the limit of {max} entries";
//  - "archive entry {path} declares {n} bytes, over the limit of 4 GiB
//    unpacked", before anything of it is written, " with the {m} bytes
//    before it" added when earlier entries took part of the cap;
//  - "archive entry {path} holds more than {n} bytes, over the limit of ...",
//    when its data runs on past what the cap has left for it;
//  - "the gzip stream inflates to more than {max} bytes, over the limit of
//    4 GiB unpacked", once a tar.gz's gzip stream has inflated more bytes
//    than the cap: the tar's headers and padding count as its entries' data
//    do, and so does every member read after the tar's end marker.
// The cap reads as a whole number of GiB, MiB or KiB when it is one, else
// as "{n} bytes". Each of these, and the cancel's text, is the outermost
// message of the extraction's error, whatever step met it.
struct Limits {
    // Entries of every kind (folders and links included).
    std::uint64_t max_entries = 100'000;
    // Bytes written to files (holes of sparse entries and hard-link copies
    // count), and, on its own account, the bytes a tar.gz's gzip stream
    // inflates.
    std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;  // 4 GiB
    // When given (it is not owned), read as the extraction goes: at each
    // entry, before each block of a file's data and before each piece of a
    // gzip stream is inflated (at most 256 KiB each). Once it reads true the
    // extraction stops with "install cancelled by operator", the text of
    // any other cancel of the install.
    const std::atomic<bool>* cancel = nullptr;
};

// One ZIP entry as the ZIP reader describes it.
struct ZipEntry {
    // The entry's name as stored (as the reader gives it).
    std::string name;
    bool is_directory = false;
    // Permission bits (low twelve bits) when the entry carries a mode, as
    // stored (before they are cleared for the file).
    std::optional<std::uint32_t> mode;
};

// The names in a destination that belong to extraction's own private
// folders (run_folder::kPrefix, ".veltaro-setup-", and eight random letters
// or digits). An archive entry whose first name begins so is refused:
// "archive entry {path} uses a name kept for the installer's own folders
// (.veltaro-setup-…)".
inline constexpr std::string_view kWorkPrefix = run_folder::kPrefix;

// An extraction into `dest` whose entries stand in place while the entries
// they replaced are kept aside, until the caller keeps the change or undoes
// it. So a caller whose later steps fail (linking, enrolling) can still
// leave the destination exactly as it was. One extraction into one
// destination at a time.
class PendingExtraction {
  public:
    // Creates `dest` (and missing parents), picks the format from the ASCII-
    // lower-cased final component of `archive` (".zip", else ".tar.gz" or
    // ".tgz"), makes a run folder of its own there, unpacks the archive into
    // it, and moves each top-level entry into place. Run folders that
    // earlier extractions left in `dest` are left as they are (hidden, and
    // never taken for an entry of the release). Messages name the paths in
    // `dest` the entries are unpacked for.
    //
    // Fails with "creating dest dir {}" (context), "unexpected archive
    // extension on {} (want .zip / .tar.gz / .tgz)", "creating a private
    // folder in {dest}" (context), the branch's errors, "flushing {path} to
    // the disk" (context; the path in `dest` of the file or folder that
    // could not be flushed, or `dest` itself when their file system could
    // not be; a write-back that failed meanwhile counts), before any move,
    // or "moving {path} into place" (context; the path in `dest`). On
    // failure `dest` is as it was: what was moved is moved back and the
    // private folder is removed.
    static Result<PendingExtraction> start(const std::filesystem::path& archive,
                                           const std::filesystem::path& dest,
                                           const Limits& limits = {});

    PendingExtraction(PendingExtraction&& other) noexcept;
    PendingExtraction& operator=(PendingExtraction&&) = delete;
    PendingExtraction(const PendingExtraction&) = delete;
    PendingExtraction& operator=(const PendingExtraction&) = delete;
    // Undoes the extraction unless it was kept.
    ~PendingExtraction();

    // The names of the top-level entries (the first name of each entry path
    // below `dest`) that the archive brought, each once, in the order first
    // written, so that a caller can tell what this archive brought from what
    // an earlier one left.
    const std::vector<std::string>& written() const;

    // Records that the change is kept once the file at `file` (not
    // followed) is the file `id`, so that a stop after
    // that file was put in place and before `keep` keeps the change too.
    // Fails with the system's reason.
    Result<void> keep_once_in_place(const std::filesystem::path& file, file_io::FileId id);

    // The change stands: recorded so, then the entries it replaced are
    // removed with the private folder (failures logged at WARN).
    void keep();
    // Puts back every entry it replaced and removes what it brought, newest
    // move first, an entry only while the one it put there stands there;
    // then removes the private folder. Each step that fails is logged at
    // WARN with its path and the system's reason.
    void undo();

  private:
    struct State;
    explicit PendingExtraction(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// `PendingExtraction::start`, kept at once. When `written` is given, it
// receives `PendingExtraction::written`.
Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& dest, const Limits& limits = {},
                             std::vector<std::string>* written = nullptr);

// Extracts a ZIP archive entry by entry in the reader's order. Folders are
// created without a mode; files get the entry's mode (cleared as above)
// after their data; a link recorded in the archive becomes a file holding
// the link text.
// Fails with "opening zip {}", "parsing zip {}", "zip entry {}" (contexts),
// "zip entry {} has unsafe path {}", the `safe_join` errors, the error for a
// name of `kWorkPrefix`, "mkdir {}", "mkdir parent {}", "create {}",
// "extract → {}" (contexts), a limit error or the cancel's text.
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                         const Limits& limits = {}, std::vector<std::string>* written = nullptr);

// Extracts a gzip-compressed tar archive front to back. Link entries are
// created verbatim once their target is shown to stay inside `dest`; hard
// links get the data of the earlier entry they name (a target outside `dest`
// is refused as "hard link {entry} → {target}: {why}", the reason being the
// `safe_join` error of the target); every other kind becomes a regular file
// holding the entry's data. After the end marker the rest of the gzip
// stream is read and checked, within the cap. Fails with "opening tar.gz {}",
// "reading tar entries", "reading tar entry" (also for a damaged gzip
// stream, a wrong CRC-32 or length at a member's end included),
// "reading tar entry path" (contexts), the `safe_join` / `ensure_under_dest`
// errors, the error for a name of `kWorkPrefix`, "symlink entry
// missing link_name", "symlink → {}", the file-writing contexts of
// `extract_zip`, a limit error or the cancel's text.
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const Limits& limits = {}, std::vector<std::string>* written = nullptr);

// `dest` joined with the name components of `entry` ("." skipped; an empty
// result is `dest` itself), then checked with `ensure_under_dest`. Fails with
// "archive entry contains '..' component: {}" or "archive entry is absolute:
// {}" (the whole entry path; the first offending component decides).
Result<std::filesystem::path> safe_join(const std::filesystem::path& dest,
                                        const std::filesystem::path& entry);

// Lexical containment: after resolving "." and ".." in both paths (without
// the file system), `candidate`'s components start with all of `dest`'s.
// Fails with "archive entry escapes dest dir: {} not under {}" (candidate as
// given, dest).
Result<void> ensure_under_dest(const std::filesystem::path& dest,
                               const std::filesystem::path& candidate);

// The error for a ZIP entry whose name the reader refuses:
// "zip entry {} has unsafe path {}" (index in decimal, name as stored).
Error unsafe_zip_path_error(const ZipEntry& entry, std::size_t index);

// The client executable under `dest`: `dest`/"veltaro", else `dest`/"veltaro-
// tunnel", else the same two names in each entry of `dest` in listing order.
// A candidate counts when it is a regular file after following links. Fails
// with "readdir {}", "reading dir entry" (contexts) or "could not locate
// veltaro (or legacy veltaro-tunnel) under {}".
Result<std::filesystem::path> locate_tunnel_binary(const std::filesystem::path& dest);

// The client executable that an extraction brought, among the top-level
// entries it wrote (`written`, as `extract_archive` reports them): `dest`/
// "veltaro" or `dest`/"veltaro-tunnel" when the archive wrote that file,
// else the same two names in each written folder, in the order written.
// When none of them is a regular file, the search of
// `locate_tunnel_binary(dest)`. So after an upgrade the new release's client
// is found, not one an earlier release left in another folder.
Result<std::filesystem::path> locate_tunnel_binary(const std::filesystem::path& dest,
                                                   const std::vector<std::string>& written);

}  // namespace veltaro::extract
