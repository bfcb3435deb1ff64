#pragma once
// Removing what runs that ended before they were done left behind: the
// private folders and temporary files the wizard makes beside what it
// changes (an install root, the command link's folder, a configuration
// folder). One rule serves every such place. An entry is removed only when
//  - its name is of the exact form the wizard gives such entries,
//  - the entry itself (a link is never followed) is of the kind the wizard
//    makes there, a folder or a regular file, and of its shape (`Form`),
//  - it belongs to the effective user,
//  - and nobody holds it.
// A run holds each private folder and temporary file it uses, for as long
// as it uses it, by the lock of an open of it (file_lock::try_lock_open;
// file_io::PrivateTempFile holds itself). A sweep takes that lock without
// waiting, on an open of its own, and passes over an entry it can't take:
// so it never removes what a live run uses, its own run's included (two
// opens exclude each other within one process too). What it removes it
// holds until it is gone.
//
// Failures never stop a sweep: what can't be removed stays, with a WARN
// line naming its path and the system's reason.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace veltaro::sweep {

struct Form {
    enum class Kind { Folder, File };
    Kind kind = Kind::File;
    // True for a name of the form.
    std::function<bool(std::string_view name)> name;
    // For a folder: true when the open folder `fd` has the shape the wizard
    // gives it (what it may hold, its mode). None: any shape.
    std::function<bool(int fd)> shape = {};
};

// Called for each abandoned folder, held, before it is removed: `dir` is
// the swept folder, `fd` an open of the abandoned one, `path` its path for
// log lines.
using Recover = std::function<void(int dir, int fd, const std::filesystem::path& path)>;

// Sweeps the folder `dir` (a descriptor the caller keeps open; `dir_path`
// names it in log lines). Abandoned folders are handed to `recover` newest
// first (by their modification time), all of them held, then removed with
// everything in them; files are removed as found.
void remove_abandoned(int dir, const std::filesystem::path& dir_path, const Form& form,
                      const Recover& recover = {});

// The same for the folder at `dir` (links in the path followed); nothing
// when it can't be opened.
void remove_abandoned(const std::filesystem::path& dir, const Form& form,
                      const Recover& recover = {});

// True when `name` is `prefix` followed by a process id as the wizard writes
// one, and nothing else: decimal digits, no sign, no leading zero, at most
// ten of them ("config.toml.tmp.1234").
bool is_prefix_and_process_id(std::string_view name, std::string_view prefix);

}  // namespace veltaro::sweep
