/*
 * Tests remove_tree, which deletes one named entry of a folder given by descriptor, together with
 * everything beneath it, without following links. Folders builds each test's layout: a base folder
 * holding a file that must stay, and an outside tree with read-only modes. That tree is recorded
 * once built, so every test can check that only the entry went. The cases cover kinds of entry,
 * folders with their owner's permissions removed, depth beyond the descriptor limit, names that
 * are not a single component, failures that leave part of the tree, and changes made mid-removal
 * through the step callback of detail::remove_tree.
 */
#include "veltaro/base/tree_removal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tree_removal_steps.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/testing/deep_tree.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/small_disk.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

namespace veltaro::tree_removal {
namespace {

namespace fs = std::filesystem;
using testing::describe_tree;
using testing::mode_of;
using testing::names_in;
using testing::TempDir;
using testing::Tree;

std::string error_text(const Result<void>& r) {
    // chain_text joins the error and its causes. "<ok>" stands for success, so one EXPECT_EQ
    // covers both outcomes.
    return r.ok() ? "<ok>" : r.error().chain_text();
}

file_io::UniqueFd open_folder(const fs::path& path) {
    // O_PATH gives a handle for use as the folder argument of *at calls, without needing read
    // permission. O_DIRECTORY makes the open fail if the path is not a folder.
    file_io::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

// A test's folders: `base` to remove `entry` from, beside a file that must
// stay, and `outside` with a read-only folder and a file that links inside
// the entry point to.
class Folders {
  public:
    // Files are written before the modes are lowered, because a 0555 folder accepts no new
    // entries. The snapshot is taken last, so it records the finished state.
    Folders() {
        fs::create_directories(base());
        tmp_.write("base/beside", "stays");
        tmp_.write("outside/folder/file", "precious");
        tmp_.write("outside/file", "precious too");
        ::chmod((outside() / "folder" / "file").c_str(), 0444);
        ::chmod((outside() / "folder").c_str(), 0555);
        outside_before_ = describe_tree(outside());
    }

    fs::path base() const { return tmp_ / "base"; }
    fs::path entry() const { return base() / "entry"; }
    fs::path outside() const { return tmp_ / "outside"; }
    const fs::path& root() const { return tmp_.path(); }

    // Nothing outside `entry` changed.
    void expect_only_entry_gone() const {
        EXPECT_EQ(names_in(base()), std::vector<std::string>{"beside"});
        expect_outside_whole();
    }
    void expect_outside_whole() const {
        EXPECT_EQ(describe_tree(outside()), outside_before_);
        // The modes are checked directly as well, so a removal that raised an outside folder's
        // permissions to get into it would be caught.
        EXPECT_EQ(mode_of(outside() / "folder"), 0555u);
        EXPECT_EQ(mode_of(outside() / "folder" / "file"), 0444u);
    }

  private:
    TempDir tmp_;
    Tree outside_before_;
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream writes the text unchanged in binary mode and is closed at the end of
    // the statement.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(TreeRemoval, RemovesTheEntryAndEverythingUnderItWithoutFollowingLinks) {
    const struct {
        const char* name;
        std::function<void(const Folders&)> make;
    } cases[] = {
        {"a file", [](const Folders& f) { write(f.entry(), "x"); }},
        {"a link to a folder outside",
         [](const Folders& f) { fs::create_symlink(f.outside() / "folder", f.entry()); }},
        {"a link to a file outside",
         [](const Folders& f) { fs::create_symlink(f.outside() / "file", f.entry()); }},
        {"a dangling link", [](const Folders& f) { fs::create_symlink("nowhere", f.entry()); }},
        {"a FIFO", [](const Folders& f) { ASSERT_EQ(::mkfifo(f.entry().c_str(), 0600), 0); }},
        {"nothing at all", [](const Folders&) {}},
        {"an empty folder", [](const Folders& f) { fs::create_directory(f.entry()); }},
        {"a folder of files, links and folders",
         [](const Folders& f) {
             write(f.entry() / "a" / "b" / "c" / "file", "deep");
             write(f.entry() / "top", "top");
             fs::create_directories(f.entry() / "a" / "empty");
             fs::create_directory_symlink(f.outside() / "folder", f.entry() / "a" / "to-folder");
             fs::create_symlink(f.outside() / "file", f.entry() / "a" / "b" / "to-file");
             // The hard link shares the outside file's data. Removing it must drop only this name
             // and leave the outside file intact.
             fs::create_hard_link(f.outside() / "file", f.entry() / "hard");
             // This link resolves back to entry/a/b, so following it would lead into the tree
             // being removed.
             fs::create_symlink("..", f.entry() / "a" / "b" / "c" / "up");
         }},
        {"folders without their owner's permissions",
         [](const Folders& f) {
             for (const char* sub : {"none", "read", "write", "search", "read-search"})
                 write(f.entry() / sub / "inner" / "file", sub);
             fs::create_directory_symlink(f.outside() / "folder", f.entry() / "none" / "link");
             // none/inner and none both get mode 0, and the entry itself is then set to 0. For an
             // ordinary account to succeed, the removal must regain access to each of these
             // folders before it can list or delete their contents.
             const std::pair<const char*, mode_t> modes[] = {
                 {"none/inner", 0}, {"none", 0},      {"read", 0400},
                 {"write", 0200},   {"search", 0100}, {"read-search", 0500},
             };
             for (const auto& [sub, mode] : modes)
                 ASSERT_EQ(::chmod((f.entry() / sub).c_str(), mode), 0) << sub;
             ASSERT_EQ(::chmod(f.entry().c_str(), 0), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders folders;
        c.make(folders);
        const auto base = open_folder(folders.base());
        // A missing entry, the "nothing at all" case, also counts as success.
        EXPECT_EQ(error_text(remove_tree(base.get(), "entry")), "<ok>");
        folders.expect_only_entry_gone();
    }
}

// Each level is held only while the removal is in it: far more levels
// than the process may hold descriptors (and few enough for the test's
// folder to be removed without it, should it fail).
TEST(TreeRemoval, ATreeDeeperThanTheDescriptorLimitIsRemovedWhole) {
    Folders folders;
    veltaro::testing::make_folder_chain(folders.entry(), 600, folders.outside() / "folder");
    const auto base = open_folder(folders.base());
    {
        // The lower limit lasts only for this block and is gone before the checks, which open
        // folders of their own.
        veltaro::testing::DescriptorLimit limit(32);
        EXPECT_EQ(error_text(remove_tree(base.get(), "entry")), "<ok>");
    }
    folders.expect_only_entry_gone();
}

TEST(TreeRemoval, ANameThatIsNotOneNameInTheFolderIsRefused) {
    Folders folders;
    // "link/file" would reach outside through the link.
    fs::create_directory_symlink(folders.outside() / "folder", folders.base() / "link");
    const auto base = open_folder(folders.base());
    // "", "." and ".." name no removable entry, and a slash reaches past one name. Each is refused
    // before anything is touched.
    for (const char* name : {"", ".", "..", "link/file", "link/"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text(remove_tree(base.get(), name)),
                  std::string("removing ") + name + ": Invalid argument");
    }
    // Explicit lengths keep the NUL: the name is 8 bytes, and the expected text is "removing " (9
    // bytes) plus those 8, making 17. Without them, both strings would end at "beside", the name
    // of a file that exists.
    EXPECT_EQ(error_text(remove_tree(base.get(), std::string_view("beside\0x", 8))),
              std::string("removing beside\0x", 17) + ": Invalid argument");
    EXPECT_EQ(names_in(folders.base()), (std::vector<std::string>{"beside", "link"}));
    folders.expect_outside_whole();
}

// What can't be removed stays, the rest goes, and the answer names the
// first entry that stayed.
TEST(TreeRemoval, TheFirstFailureIsAnsweredAndTheRestIsRemoved) {
    struct Planted {
        fs::path dir;                // the folder the entry is removed from
        std::string first;           // the path the answer names
        std::string reason;          // and why
        Tree left;                   // what stays in `dir`, under the entry
        fs::path skip;               // left out of `left`
        std::shared_ptr<void> keep;  // kept while the removal runs
    };
    const struct {
        const char* name;
        bool ordinary_account_only;  // root passes every permission check
        std::function<std::optional<Planted>(const Folders&)> plant;
    } cases[] = {
        {"in a folder it can't be removed from", true,
         [](const Folders& f) -> std::optional<Planted> {
             write(f.entry() / "a" / "file", "a");
             write(f.entry() / "b" / "c" / "file", "c");
             fs::create_directory_symlink(f.outside() / "folder", f.entry() / "link");
             ::chmod(f.base().c_str(), 0500);
             return Planted{f.base(),
                            "entry",
                            "Permission denied",
                            {{"beside", "file 0644 stays"}, {"entry", "dir"}},
                            {},
                            {}};
         }},
        {"a mount point deep inside", false,
         [](const Folders& f) -> std::optional<Planted> {
             write(f.entry() / "a" / "b" / "file", "b");
             write(f.entry() / "z" / "file", "z");
             // The variable is set only while this lambda runs. The expected paths show the disk's
             // mount point landing inside entry/a/b.
             veltaro::testing::ScopedEnv env;
             env.set("TMPDIR", (f.entry() / "a" / "b").string());
             auto disk = std::make_shared<veltaro::testing::SmallDisk>(1 << 20);
             // Without a mountable disk the case returns nothing, and the loop skips it.
             if (!disk->mounted())
                 return std::nullopt;
             write(*disk / "on-the-disk", "x");
             const std::string mount = disk->path().filename();
             // The busy mount point and the folders above it stay, while entry/z and
             // entry/a/b/file go. skip keeps the disk's contents out of the comparison, and keep
             // holds the disk mounted while the removal runs.
             return Planted{f.base(),
                            "entry/a/b/" + mount,
                            "Device or resource busy",
                            {{"beside", "file 0644 stays"},
                             {"entry", "dir"},
                             {"entry/a", "dir"},
                             {"entry/a/b", "dir"}},
                            disk->path(),
                            disk};
         }},
        {"a folder that can't be opened up for its owner", false,
         [](const Folders& f) -> std::optional<Planted> {
             write(f.entry() / "a" / "file", "a");
             veltaro::testing::ScopedEnv env;
             env.set("TMPDIR", (f.entry() / "a").string());
             auto disk = std::make_shared<veltaro::testing::SmallDisk>(1 << 20);
             if (!disk->mounted())
                 return std::nullopt;
             // A 0500 folder on a disk made read-only can neither be emptied nor have its mode
             // raised, so the answer names this folder rather than the mount above it.
             write(*disk / "locked" / "file", "x");
             ::chmod((*disk / "locked").c_str(), 0500);
             disk->make_read_only();
             const std::string mount = disk->path().filename();
             return Planted{f.base(),
                            "entry/a/" + mount + "/locked",
                            "Read-only file system",
                            {{"beside", "file 0644 stays"}, {"entry", "dir"}, {"entry/a", "dir"}},
                            disk->path(),
                            disk};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ordinary_account_only && ::geteuid() == 0)
            continue;
        Folders folders;
        const auto planted = c.plant(folders);
        if (!planted)
            continue;  // skipped, with the reason
        const auto dir = open_folder(planted->dir);
        const auto removed = remove_tree(dir.get(), "entry");
        ASSERT_FALSE(removed.ok());
        // chain() keeps the context and its cause as separate items: "removing <path>" and then
        // the system's message.
        EXPECT_EQ(removed.error().chain(),
                  (std::vector<std::string>{"removing " + planted->first, planted->reason}));
        EXPECT_EQ(describe_tree(planted->dir, planted->skip), planted->left);
        ::chmod(folders.base().c_str(), 0700);
        folders.expect_outside_whole();
    }
}

// The tree changed while it is being removed: a folder swapped for a link
// is removed as a link, and a folder moved out is not climbed out of into
// the folder it was moved to.
TEST(TreeRemoval, ChangesMadeMeanwhileReachNothingOutside) {
    using detail::Step;
    const struct {
        const char* name;
        std::function<void(const Folders&)> make;
        // Changes the tree at `step` of `path`; answers the failure it brings.
        std::function<std::string(const Folders&, Step step, const std::string& path)> change;
    } cases[] = {
        {"a folder swapped for a link to a folder outside before it is entered",
         [](const Folders& f) { write(f.entry() / "a" / "file", "a"); },
         [](const Folders& f, Step step, const std::string& path) -> std::string {
             // The swap happens as the removal reports entering entry/a, so the removal must deal
             // with whatever the name holds by then. Success with outside unchanged shows the link
             // was removed without reaching outside/folder. "moved-away" lands in the temporary
             // root, outside both base and outside.
             if (step == Step::Entering && path == "entry/a") {
                 fs::rename(f.entry() / "a", f.root() / "moved-away");
                 fs::create_directory_symlink(f.outside() / "folder", f.entry() / "a");
             }
             return "<ok>";
         }},
        {"a folder moved out while it is being emptied",
         [](const Folders& f) {
             write(f.entry() / "a" / "b" / "file", "b");
             write(f.entry() / "a" / "c" / "file", "c");
             // Beside where it goes, folders named as the one's siblings.
             write(f.outside() / "b" / "keep", "b");
             write(f.outside() / "c" / "keep", "c");
         },
         [first = std::string()](const Folders& f, Step step,
                                 const std::string& path) mutable -> std::string {
             // first stays empty until the first folder under entry/a is left, so the move happens
             // only once.
             if (first.empty() && step == Step::Leaving && path.starts_with("entry/a/")) {
                 first = path;
                 // The folder is moved into outside while still being emptied. Climbing out of it
                 // through ".." would reach outside and meet b and c, whose keep files must
                 // survive.
                 fs::rename(f.root() / "base" / path, f.outside() / "moved");
             }
             // This is returned on every call, so expected holds the last value; first no longer
             // changes once it is set.
             return "removing " + first + ": moved elsewhere while it was being removed";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders folders;
        c.make(folders);
        const Tree outside_before = describe_tree(folders.outside());
        // The copy is taken because the case is const and the mutable lambda keeps state. c.change
        // itself is never called, so each run starts with first empty.
        auto change = c.change;
        std::string expected;
        const auto base = open_folder(folders.base());
        const auto removed = detail::remove_tree(
            base.get(), "entry",
            [&](Step step, const std::string& path) { expected = change(folders, step, path); });
        EXPECT_EQ(error_text(removed), expected);
        Tree outside = describe_tree(folders.outside());
        outside.erase("moved");  // emptied when it was moved, and left there
        EXPECT_EQ(outside, outside_before);
    }
}

}  // namespace
}  // namespace veltaro::tree_removal
