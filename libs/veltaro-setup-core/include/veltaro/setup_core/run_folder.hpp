#pragma once
// The private folders an install run keeps beside what it changes, and the
// recovery of those that a run stopped before it was done (killed, a power
// cut) left behind.
//
// A run that replaces entries of a folder (the release's top-level entries
// in the install root, the command link in its bin folder) does so through
// a run folder of its own in that folder:
//
//   {folder}/.veltaro-setup-XXXXXXXX/   mode 0700, held while the run uses it
//       journal                        the run's moves, each one written and
//                                      flushed to the disk before it is made
//       new/                           what the run brings; after an
//                                      exchange, what it replaced
//       aside/                         what it replaced without an exchange,
//                                      or took away
//
// What the run brings is flushed to the disk before its first move, and
// every move is a rename inside one file system, so a move recorded never
// stands on data a power cut can still empty. What the
// run replaced stays in its run folder until the run is kept; taken back,
// every entry the run placed (known by its device and inode) moves back
// into the run folder and what it replaced back into place, newest move
// first.
//
// The next run first recovers the run folders nobody holds: it takes back
// what the journal records, as the stopped run would have, unless the
// journal says the run was kept, then removes the folder
// (sweep::remove_abandoned, with this module's form: the exact name form,
// a folder of this user, mode 0700, holding nothing but the three entries
// above). So after a stop at any moment, the folder holds one whole
// release again: the one before the run, or the run's own once it was
// kept.
//
// A journal is read as input, not as truth: its lines are obeyed only up
// to the first one that is not of the exact form a run writes, every name
// in it one plain entry of the folder (not empty, ".", "..", no "/", no
// NUL, never a run folder's own name). That line ends the journal as a
// line cut by a stop does, with a WARN naming the run folder and the
// line's number. So no take-back reaches outside the run folder and the
// entries of the folder it stands in.

#include "veltaro/base/sweep.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace veltaro::run_folder {

// The name of a run folder: this prefix and eight ASCII letters or digits.
// An archive entry whose first name begins with it is refused.
inline constexpr std::string_view kPrefix = ".veltaro-setup-";

// True for a name of that exact form.
bool is_run_folder_name(std::string_view name);

// The sweep's form of a run folder.
sweep::Form form();

// Recovers the abandoned run folders in `folder` (links in its path
// followed) and removes them, newest first. Every step that fails is
// logged at WARN with its path and the system's reason; nothing fails.
void recover_abandoned(const std::filesystem::path& folder);

// A test's seam at three moments of a run folder, called on the mover's
// thread: just before each move it makes (put in place or taken away, not
// the moves that take them back; once its journal line is on the disk),
// just after that move was made, and just before a run folder is kept
// (before its journal records so). `number` is the move's number in this
// process counted from 1, or the keep's. None by default; set it before
// any run starts.
enum class Moment { BeforeMove, AfterMove, BeforeKeep };
using Seam = void (*)(Moment moment, std::size_t number);
void set_seam(Seam seam);

}  // namespace veltaro::run_folder
