#pragma once
// Abandoned run folders of the wizard's exact form and shape (a name of the
// run folder's form, mode 0700, holding only `journal`, `new/` and
// `aside/`), planted by a test with a journal of its own making: a damaged
// one, or one that names what it must never move.

#include <filesystem>
#include <string>
#include <string_view>

namespace veltaro::testing {

// The first line of every journal.
inline constexpr std::string_view kJournalHeader = "veltaro-setup run 1\n";

// Makes `folder`/`name` (".veltaro-setup-" and eight letters or digits
// unless given) as a stopped run leaves it, its journal holding `journal`
// as given; answers its path. Throws std::runtime_error saying what failed.
std::filesystem::path plant_run_folder(const std::filesystem::path& folder,
                                       std::string_view journal, std::string name = {});

// The journal line that says the run put the entry now at `entry` (its
// device, inode and kind, not followed) in place under the name `name`:
// "put {device} {inode} {kind} {hex name} -".
std::string put_line(const std::filesystem::path& entry, std::string_view name);

}  // namespace veltaro::testing
