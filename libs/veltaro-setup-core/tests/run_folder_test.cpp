// A run stopped at any moment (a real SIGKILL of a real process, just
// before one of its moves) leaves a mix of two releases; the next run takes
// it back to the release before, whole, and only then removes what the
// stopped run left. A sweep removes only what nobody holds and only what
// has the exact form of the wizard's own.

#include "veltaro/setup_core/run_folder.hpp"

#include "extract_sandbox.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/path_integration.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/scoped_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace veltaro::run_folder {
namespace {

namespace fs = std::filesystem;
using extract::testing::Sandbox;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveKind;
using veltaro::testing::describe_one;
using veltaro::testing::describe_tree;
using veltaro::testing::names_in;
using veltaro::testing::Tree;

// The child's seam: a real SIGKILL just before its `g_kill_at`-th move.
std::atomic<std::size_t> g_kill_at{0};
std::atomic<std::size_t> g_seen{0};

void kill_before_move(std::size_t) {
    if (g_seen.fetch_add(1) + 1 == g_kill_at.load())
        ::raise(SIGKILL);
}

// A release: in `folder` ("" for the top of the archive), the client, two
// folders and a README of `version`, and, in the second release, one more
// entry.
std::string release(const std::string& folder, const std::string& version) {
    const std::string p = folder.empty() ? "" : folder + "/";
    ArchiveBuilder b(ArchiveKind::TarGz);
    if (!folder.empty())
        b.dir(folder);
    b.file(p + "veltaro", "client " + version, 0755)
        .file(p + "share/doc", "doc " + version)
        .file(p + "lib/libclient.so", "lib " + version)
        .file(p + "README", "readme " + version);
    if (version == "2")
        b.file(p + "NEWS", "news 2");
    return b.bytes();
}

class RunFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (box.root() / "home").string());
        bin = box.root() / "home" / ".local" / "bin";
    }

    // Unpacks `archive` into the install root and links its client, kept.
    void install(const fs::path& archive, const std::string& client) {
        auto files = extract::PendingExtraction::start(archive, box.dest());
        ASSERT_TRUE(files.ok()) << files.error().chain_text();
        auto link = path_integration::integrate_path(box.dest(), box.dest() / client);
        ASSERT_TRUE(link.ok()) << link.error().chain_text();
        link->keep();
        files->keep();
    }

    // The same in a child process that is killed just before its
    // `kill_at`-th move, or after its last one, before it keeps anything:
    // true when it died so.
    bool install_killed(const fs::path& archive, const std::string& client, std::size_t kill_at) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            g_kill_at = kill_at;
            g_seen = 0;
            set_move_seam(kill_before_move);
            auto files = extract::PendingExtraction::start(archive, box.dest());
            if (files) {
                auto link = path_integration::integrate_path(box.dest(), box.dest() / client);
                if (link)
                    ::raise(SIGKILL);  // every move made, nothing kept
            }
            ::_exit(3);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // What the next run does first: the link's folder, then the install
    // root.
    void recover() {
        recover_abandoned(bin);
        recover_abandoned(box.dest());
    }

    struct Installed {
        Tree root;
        std::string link;
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    Installed installed() const {
        return {describe_tree(box.dest()), describe_one(bin / "veltaro")};
    }

    Sandbox box;
    veltaro::testing::ScopedEnv env;
    fs::path bin;
};

TEST_F(RunFolder, AStopBeforeAnyMoveIsTakenBackToTheReleaseBeforeWhole) {
    const struct {
        const char* name;
        const char* v1_folder;
        const char* v2_folder;
        std::size_t moves;  // the entries' puts, then the link's exchange
    } cases[] = {
        {"a flat archive over a flat one", "", "", 6},
        {"a release folder over another", "veltaro-1", "veltaro-2", 2},
        {"one release folder over itself", "veltaro", "veltaro", 2},
    };
    for (const auto& c : cases) {
        for (std::size_t k = 1; k <= c.moves + 1; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", killed " +
                         (k <= c.moves ? "before move " + std::to_string(k) : "after the last"));
            fs::remove_all(box.dest());
            fs::remove_all(box.root() / "home");
            const std::string v1_client =
                std::string(c.v1_folder) + (*c.v1_folder ? "/" : "") + "veltaro";
            const std::string v2_client =
                std::string(c.v2_folder) + (*c.v2_folder ? "/" : "") + "veltaro";
            install(box.archive("v1.tgz", release(c.v1_folder, "1")), v1_client);
            const Installed v1 = installed();
            const fs::path v2 = box.archive("v2.tgz", release(c.v2_folder, "2"));

            ASSERT_TRUE(install_killed(v2, v2_client, k));

            recover();
            EXPECT_EQ(installed(), v1);
            EXPECT_TRUE(names_in(box.dest(), kPrefix).empty());
            EXPECT_TRUE(names_in(bin, kPrefix).empty());

            // And the run after it puts the second release in place whole.
            install(v2, v2_client);
            EXPECT_EQ(describe_one(box.dest() / v2_client), "file 0755 client 2");
            EXPECT_EQ(describe_one(bin / "veltaro"),
                      "link -> " + (box.dest() / v2_client).string());
            EXPECT_TRUE(names_in(box.dest(), kPrefix).empty());
            EXPECT_TRUE(names_in(bin, kPrefix).empty());
        }
    }
}

// A run that kept its change (its configuration was put in place) and was
// stopped before it removed what it replaced is not taken back.
TEST_F(RunFolder, AStopAfterTheRunWasKeptKeepsItsRelease) {
    install(box.archive("v1.tgz", release("", "1")), "veltaro");
    const fs::path config = box.root() / "config.toml";
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto files =
            extract::PendingExtraction::start(box.archive("v2.tgz", release("", "2")), box.dest());
        const int fd = ::open((box.root() / "config.tmp").c_str(), O_WRONLY | O_CREAT, 0600);
        struct stat st {};
        if (!files || fd < 0 || ::fstat(fd, &st) != 0 ||
            !files->keep_once_in_place(config, {st.st_dev, st.st_ino}) ||
            ::rename((box.root() / "config.tmp").c_str(), config.c_str()) != 0)
            ::_exit(3);
        ::raise(SIGKILL);  // between the rename and the keep
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status));

    recover();
    EXPECT_EQ(describe_one(box.dest() / "veltaro"), "file 0755 client 2");
    EXPECT_EQ(describe_one(box.dest() / "NEWS"), "file 0644 news 2");
    EXPECT_TRUE(names_in(box.dest(), kPrefix).empty());
}

// Beside the wizard's own run folders a folder may hold anything of the
// user's; a sweep removes what a stopped run left and nothing else.
TEST_F(RunFolder, ASweepRemovesOnlyWhatNobodyHoldsOfTheWizardsOwnForm) {
    fs::create_directories(box.dest());
    const fs::path archive = box.archive("v1.tgz", release("", "1"));
    // A run folder a live run holds, and one a stopped run left beside it.
    ASSERT_TRUE(install_killed(archive, "veltaro", 1));
    const auto first = names_in(box.dest(), kPrefix);
    ASSERT_EQ(first.size(), 1u);
    veltaro::testing::HeldByPeer live(box.dest() / first[0]);
    ASSERT_TRUE(install_killed(archive, "veltaro", 1));
    ASSERT_EQ(names_in(box.dest(), kPrefix).size(), 2u);
    // The user's own entries with names near the wizard's.
    veltaro::testing::write_bytes(box.dest() / ".veltaro-setup-notes", "mine");
    fs::create_directories(box.dest() / ".veltaro-setup-Personal");
    ::chmod((box.dest() / ".veltaro-setup-Personal").c_str(), 0700);
    veltaro::testing::write_bytes(box.dest() / ".veltaro-setup-Personal" / "diary", "mine");
    fs::create_directories(box.dest() / ".veltaro-setup-Empty123");  // mode 0755: not one of ours
    fs::create_symlink(box.outside(), box.dest() / ".veltaro-setup-LinkOut1");
    const Tree outside = describe_tree(box.outside());
    // This process's own run, under way.
    auto own = extract::PendingExtraction::start(archive, box.root() / "own");
    ASSERT_TRUE(own.ok()) << own.error().chain_text();
    const auto own_folders = names_in(box.root() / "own", kPrefix);
    ASSERT_EQ(own_folders.size(), 1u);

    recover_abandoned(box.dest());
    recover_abandoned(box.root() / "own");

    std::vector<std::string> kept = {first[0], ".veltaro-setup-Empty123", ".veltaro-setup-LinkOut1",
                                     ".veltaro-setup-Personal", ".veltaro-setup-notes"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(box.dest(), kPrefix), kept);
    EXPECT_EQ(describe_one(box.dest() / ".veltaro-setup-Personal" / "diary"), "file 0644 mine");
    EXPECT_EQ(describe_tree(box.outside()), outside);
    EXPECT_EQ(names_in(box.root() / "own", kPrefix), own_folders);

    // Once the live run is gone, its folder is the next sweep's.
    live.kill();
    recover_abandoned(box.dest());
    EXPECT_EQ(names_in(box.dest(), kPrefix).size(), 4u);
}

}  // namespace
}  // namespace veltaro::run_folder
