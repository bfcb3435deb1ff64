#pragma once
// Putting a new entry (a file, a folder, a link) in the place of an old one
// without ever leaving the place empty, and taking it back: what extraction
// and the command link both do when they replace what an earlier install
// left.
//
// Entries are named by a folder descriptor and one name in it, so no link
// is ever followed on the way; the folders of one swap are on one file
// system (renames only).

#include "veltaro/base/error.hpp"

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

// How `put` placed a new entry, and so how `undo` takes it back.
struct Swap {
    enum class Kind {
        Added,      // nothing stood at `to`
        Exchanged,  // swapped atomically: `from` now holds the old entry
        SetAside,   // no atomic swap on this file system: the old entry went to `aside` first
    };
    Kind kind = Kind::Added;
    Place from;
    Place to;
    Place aside;
};

// Moves the entry at `from` to `to`, where nothing stands: never over an
// entry that appeared there meanwhile (where the file system can't tell,
// it looks first). Fails with the system's reason ("File exists" when
// something stands there).
Result<void> move_to_free(const Place& from, const Place& to);

// Moves the entry at `from` to `to`. When nothing stands at `to`, the move
// never replaces anything that appears there meanwhile. When something
// does, the two are exchanged in one step (renameat2 RENAME_EXCHANGE), so
// the path `to` never stands empty; only where the file system can't
// exchange is the old entry first moved to `aside` (a name that must be
// free). Fails with the system's reason; then nothing has moved.
Result<Swap> put(const Place& from, const Place& to, const Place& aside);

// Takes `swap` back: the old entry at `to` again (nothing there after an
// Added), the new one at `from`. Fails with the system's reason.
Result<void> undo(const Swap& swap);

// Where the entry that `swap` replaced stands now, if there was one.
std::optional<Place> replaced(const Swap& swap);

// Removes the entry at `place` and, for a folder, everything under it,
// never following a link (a link is removed itself). Folders without the
// owner's permissions are opened up first. Best effort: what can't be
// removed stays.
void remove_entry(const Place& place);

// Removes every entry in `dir` whose name begins with `prefix` and that
// belongs to the effective user, as `remove_entry` does.
void remove_leftovers(int dir, std::string_view prefix);

// `prefix` followed by eight random letters and digits.
std::string fresh_name(std::string_view prefix);

// Makes an entry at a fresh name (`make` creates it, answering 0 or -1
// with errno set, and fails with EEXIST when the name is taken), trying
// other names while they are taken. Answers the name; fails with the
// system's reason.
Result<std::string> make_fresh(std::string_view prefix,
                               const std::function<int(const char* name)>& make);

}  // namespace veltaro::entry_swap
