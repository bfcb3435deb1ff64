#pragma once
// The renames that put a new entry (a file, a folder, a link) in the place
// of an old one without ever leaving the place empty, and take it back.
//
// Entries are named by a folder descriptor and one name in it, so no link
// is ever followed on the way; the folders of one swap are on one file
// system (renames only).

#include "veltaro/base/error.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::entry_swap {

// One entry: a folder (a descriptor the caller keeps open) and a name in it.
struct Place {
    int dir = -1;
    std::string name;
};

// How `put` placed a new entry.
enum class Kind {
    Added,      // nothing stood at `to`
    Exchanged,  // swapped atomically: `from` now holds the old entry
    SetAside,   // no atomic swap on this file system: the old entry went to `aside` first
};

// Moves the entry at `from` to `to`, where nothing stands: never over an
// entry that appeared there meanwhile (where the file system can't tell,
// it looks first). Fails with the system's reason ("File exists" when
// something stands there).
Result<void> move_to_free(const Place& from, const Place& to);

// Swaps the entries at `a` and `b` in one step (renameat2
// RENAME_EXCHANGE). Fails with the system's reason ("Invalid argument"
// where the file system can't).
Result<void> exchange(const Place& a, const Place& b);

// Moves the entry at `from` to `to`. When nothing stands at `to`, the move
// never replaces anything that appears there meanwhile. When something
// does, the two are exchanged in one step, so the path `to` never stands
// empty; only where the file system can't exchange is the old entry first
// moved to `aside` (a name that must be free). Fails with the system's
// reason; then nothing has moved (a put-back that fails is logged at WARN
// with `to_path`, the path of `to`).
Result<Kind> put(const Place& from, const Place& to, const Place& aside,
                 const std::filesystem::path& to_path);

// The entry at `place`, not followed; none when nothing stands there.
std::optional<struct stat> entry_at(const Place& place);

// True when `st` is the entry of device `device` and inode `inode`.
bool is_entry(const struct stat& st, dev_t device, ino_t inode);

// `prefix` followed by eight random letters and digits.
std::string fresh_name(std::string_view prefix);

// Makes an entry at a fresh name (`make` creates it, answering 0 or -1
// with errno set, and fails with EEXIST when the name is taken), trying
// other names while they are taken. Answers the name; fails with the
// system's reason.
Result<std::string> make_fresh(std::string_view prefix,
                               const std::function<int(const char* name)>& make);

}  // namespace veltaro::entry_swap
