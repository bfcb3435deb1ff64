#pragma once
// One run folder (veltaro/setup_core/run_folder.hpp) from the inside: made,
// held, its moves recorded before they are made, and kept or taken back.
// Extraction and the command link each keep one in the folder whose
// entries they replace.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/setup_core/run_folder.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace veltaro::run_folder {

using file_io::FileId;

class RunFolder {
  public:
    // Makes a run folder in the folder `parent` (a descriptor the caller
    // keeps open; `parent_path` names it in log lines): a fresh name, mode
    // 0700 whatever the umask, never reached through a link; holds it; and
    // starts its journal, all flushed to the disk. Fails with the system's
    // reason; then nothing of it is left.
    static Result<RunFolder> make(int parent, std::filesystem::path parent_path);

    RunFolder(RunFolder&&) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    // Takes back and removes the folder unless it was kept or taken back.
    ~RunFolder();

    // The folder "new", where the run puts what it brings (open; the
    // object keeps it).
    int new_fd() const;
    int parent() const;
    const std::filesystem::path& parent_path() const;
    // The folder's own path.
    std::filesystem::path path() const;

    // Flushes the folder "new" itself to the disk (fsync), so that an entry
    // the run made there (the command link) is on the disk before a move
    // of it is recorded: call it before the first `put`. What lies deeper
    // (an unpacked release's files and folders) is the caller's to flush.
    // Fails with the system's reason.
    Result<void> flush_new();

    // Moves the entry `name` of "new" to `name` in the parent. What stood
    // there is exchanged into "new" in one step, or first moved to "aside"
    // where the file system can't exchange. The move is recorded and the
    // record flushed to the disk first. Fails with the system's reason;
    // then nothing has moved.
    Result<void> put(const std::string& name);

    // Moves the entry `name` of the parent to "aside", recorded first as
    // `put` does. Fails with the system's reason.
    Result<void> retire(const std::string& name);

    // Records that the run is kept once the file at `path` (not followed)
    // is `file`: should the run stop after that file was put in place and
    // before `keep`, the next run keeps the change instead of taking it
    // back. Fails with the system's reason.
    Result<void> keep_once_in_place(const std::filesystem::path& path, FileId file);

    // The change stands: recorded so, then the folder is removed with what
    // the moves replaced. Failures are logged at WARN.
    void keep();

    // Takes every move back, newest first, then removes the folder with
    // what the run brought. A move is taken back only while the entry it
    // placed (its device and inode) stands where it put it. Every step that
    // fails, or is passed over, is logged at WARN with its path and the
    // system's reason.
    void take_back();

  private:
    struct State;
    explicit RunFolder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Takes back what the journal of the held, abandoned run folder `fd` (at
// `path`) records, as `take_back` does, unless it records that the run was
// kept. The journal is obeyed up to its first line that is not of the form
// a run writes (a name that is not one plain entry of `parent` among
// them), which is logged at WARN with `path` and the line's number. Leaves
// the folder for the caller to remove.
void recover(int parent, const std::filesystem::path& parent_path, int fd,
             const std::filesystem::path& path);

}  // namespace veltaro::run_folder
