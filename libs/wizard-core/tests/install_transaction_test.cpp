// The record of the folders a run writes is input, not truth: what the next
// run obeys of it, under which locks, and what it then records itself.

#include "veltaro/wizard_core/install_transaction.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltaro/base/hex.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/setup_core/staging.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

namespace veltaro::install_transaction {
namespace {

namespace fs = std::filesystem;
using veltaro::testing::names_in;

class InstallTransaction : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "tmp");
        env.set("TMPDIR", (tmp / "tmp").string());
        for (const char* f : {"root", "bin", "config", "data"})
            fs::create_directories(tmp / f);
    }

    // This run's folders, recording them in `record()`.
    Folders own() const {
        return {staging::staging_area(), tmp / "root", tmp / "bin", tmp / "config", record()};
    }
    fs::path record() const { return tmp / "data" / std::string(kRecordName); }

    // An abandoned run folder in `folder`, as a run killed before its first
    // move leaves it; its recovery removes it.
    static void plant_run_folder(const fs::path& folder) {
        const fs::path run = folder / ".veltaro-setup-Stopped1";
        fs::create_directories(run / "new");
        fs::create_directories(run / "aside");
        veltaro::testing::write_bytes(run / "journal", "veltaro-setup run 1\n");
        ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
    }

    // Locks the run's folders and those the record names, then recovers:
    // false when the locks were refused.
    bool lock_and_recover() {
        auto locks = lock_folders(own());
        EXPECT_TRUE(locks.ok()) << locks.error().chain_text();
        if (!locks.ok() || !*locks)
            return false;
        auto recovered = recover(**locks);
        EXPECT_TRUE(recovered.ok()) << recovered.error().chain_text();
        return true;
    }

    veltaro::testing::TempDir tmp;
    veltaro::testing::ScopedEnv env;
};

std::string line(const std::string& kind, const std::string& path) {
    return kind + " " + hex::encode(path) + "\n";
}

// A record names the folders of a stopped run; the next run recovers there
// only what the record says in its exact form, and a WARN names the file
// and the line from which it says nothing more.
TEST_F(InstallTransaction, ARecordIsObeyedOnlyUpToItsFirstLineNotOfItsForm) {
    const fs::path stopped = tmp / "stopped-root";
    const std::string at = stopped.string();
    const std::string header = "veltaro-setup folders 1\n";
    const struct {
        const char* name;
        std::string text;
        bool obeyed;
        std::optional<int> warned_at = {};  // the line a WARN names
    } cases[] = {
        {"a root", header + line("root", at), true},
        {"a link's folder and a configuration folder beside it",
         header + line("link", at) + line("config", (tmp / "config").string()), true},
        {"the configuration folder's kind is not a root's", header + line("config", at), false},
        {"another header", "veltaro-setup folders 2\n" + line("root", at), false, 1},
        {"no header", line("root", at), false, 1},
        {"an unknown kind first", header + line("staging", at) + line("root", at), false, 2},
        {"a root named twice", header + line("root", (tmp / "root").string()) + line("root", at),
         false, 3},
        {"a relative path", header + line("root", "stopped-root"), false, 2},
        {"\"..\" in the path", header + line("root", at + "/../stopped-root"), false, 2},
        {"\".\" in the path", header + line("root", (tmp / "." / "stopped-root").string()), false,
         2},
        {"a trailing \"/\"", header + line("root", at + "/"), false, 2},
        {"an empty name", header + line("root", tmp.path().string() + "//stopped-root"), false, 2},
        {"a NUL in the path", header + line("root", at + std::string(1, '\0')), false, 2},
        {"upper-case digits",
         header + "root " +
             [&] {
                 std::string digits = hex::encode(at);
                 for (char& c : digits)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return digits;
             }() +
             "\n",
         false, 2},
        {"two spaces", header + "root  " + hex::encode(at) + "\n", false, 2},
        {"a line without its end", header + "root " + hex::encode(at), false, 2},
        {"garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stopped);
        fs::create_directories(stopped);
        plant_run_folder(stopped);
        veltaro::testing::write_bytes(record(), c.text);

        log::Capture logs;
        ASSERT_TRUE(lock_and_recover());
        EXPECT_EQ(names_in(stopped, run_folder::kPrefix).empty(), c.obeyed);
        std::vector<std::string> warned;
        for (const auto& e : logs.events()) {
            if (e.level == log::Level::Warn &&
                e.message == "a record of a run's folders is not obeyed from this line on")
                warned.push_back(e.field_text("path").value_or("?") + ":" +
                                 e.field_text("line").value_or("?"));
        }
        EXPECT_EQ(warned, c.warned_at ? std::vector<std::string>{record().string() + ":" +
                                                                 std::to_string(*c.warned_at)}
                                      : std::vector<std::string>{});
    }
}

// What a run records: its own folders by their real paths, whatever names
// reached them, in the record's one form.
TEST_F(InstallTransaction, ARunRecordsTheRealPathsOfItsFoldersBeforeItChangesAnything) {
    fs::create_directory_symlink(tmp / "root", tmp / "root-link");
    Folders folders = own();
    folders.install_root = tmp / "root-link";
    folders.link_folder = tmp / "new" / "bin";  // made by the lock
    auto locks = lock_folders(folders);
    ASSERT_TRUE(locks.ok()) << locks.error().chain_text();
    ASSERT_TRUE(locks->has_value());
    ASSERT_TRUE(recover(**locks).ok());
    const fs::path real = fs::canonical(tmp.path());
    EXPECT_EQ(veltaro::testing::read_file(record()),
              "veltaro-setup folders 1\n" + line("link", (real / "new" / "bin").string()) +
                  line("root", (real / "root").string()) +
                  line("config", (real / "config").string()));
    EXPECT_EQ(names_in(tmp / "data"), std::vector<std::string>{std::string(kRecordName)});
}

// The folders a stopped run recorded are recovered under their locks: while
// a live run holds one, this run doesn't start; once it is gone, it starts
// and recovers there. A recorded folder that is gone is passed over.
TEST_F(InstallTransaction, AFolderAStoppedRunRecordedIsRecoveredUnderItsLock) {
    const fs::path stopped = tmp / "stopped-root";
    fs::create_directories(stopped);
    plant_run_folder(stopped);
    veltaro::testing::write_bytes(record(), "veltaro-setup folders 1\n" +
                                                line("root", stopped.string()) +
                                                line("link", (tmp / "gone").string()));
    {
        veltaro::testing::HeldByPeer live(stopped);
        EXPECT_FALSE(lock_and_recover());
        EXPECT_EQ(names_in(stopped, run_folder::kPrefix).size(), 1u);
    }
    ASSERT_TRUE(lock_and_recover());
    EXPECT_EQ(names_in(stopped, run_folder::kPrefix), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}

}  // namespace
}  // namespace veltaro::install_transaction
