// A run stopped at any moment (a real SIGKILL of a real process, just
// before one of its moves) leaves a mix of two releases; the next run takes
// it back to the release before, whole, and only then removes what the
// stopped run left. A sweep removes only what nobody holds and only what
// has the exact form of the wizard's own.

#include "veltaro/setup_core/run_folder.hpp"

#include "extract_sandbox.hpp"
#include "run_folder.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/path_integration.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/planted_run_folder.hpp"
#include "veltaro/testing/scoped_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "veltaro/base/hex.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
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
using veltaro::testing::put_line;
using veltaro::testing::Tree;

// The child's seam: a real SIGKILL just before, or just after, its
// `g_kill_at`-th move.
std::atomic<std::size_t> g_kill_at{0};
std::atomic<Moment> g_kill_moment{Moment::BeforeMove};
std::atomic<std::size_t> g_seen{0};

void kill_at_move(Moment moment, std::size_t) {
    if (moment == Moment::BeforeMove)
        ++g_seen;
    if (moment == g_kill_moment.load() && g_seen.load() == g_kill_at.load())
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

    // The same in a child process that is killed just before (or, `after`,
    // just after) its `kill_at`-th move, or after its last one, before it
    // keeps anything: true when it died so.
    bool install_killed(const fs::path& archive, const std::string& client, std::size_t kill_at,
                        Moment moment = Moment::BeforeMove) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            g_kill_at = kill_at;
            g_kill_moment = moment;
            g_seen = 0;
            set_seam(kill_at_move);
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

TEST_F(RunFolder, AStopAtAnyMoveIsTakenBackToTheReleaseBeforeWhole) {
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
    // Killed just before each move (its line on the disk) and just after it.
    struct Stop {
        Moment moment;
        std::size_t move;
    };
    for (const auto& c : cases) {
        std::vector<Stop> stops;
        for (const Moment moment : {Moment::BeforeMove, Moment::AfterMove}) {
            for (std::size_t k = 1; k <= c.moves; ++k)
                stops.push_back({moment, k});
        }
        for (const Stop& stop : stops) {
            const std::size_t k = stop.move;
            SCOPED_TRACE(std::string(c.name) + ", killed " +
                         (stop.moment == Moment::BeforeMove ? "before" : "after") + " move " +
                         std::to_string(k));
            fs::remove_all(box.dest());
            fs::remove_all(box.root() / "home");
            const std::string v1_client =
                std::string(c.v1_folder) + (*c.v1_folder ? "/" : "") + "veltaro";
            const std::string v2_client =
                std::string(c.v2_folder) + (*c.v2_folder ? "/" : "") + "veltaro";
            install(box.archive("v1.tgz", release(c.v1_folder, "1")), v1_client);
            const Installed v1 = installed();
            const fs::path v2 = box.archive("v2.tgz", release(c.v2_folder, "2"));

            ASSERT_TRUE(install_killed(v2, v2_client, k, stop.moment));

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

// The journal of a stopped run (killed just before its third move, its
// first two made) with a damage of its own, or with a line after its own
// that is not one the wizard writes. Its lines are obeyed only up to the
// first line not of the wizard's exact form, which is logged with the run
// folder and the line's number; nothing a line names outside the run
// folder and the entries of its own folder moves, and the user's entries
// stay where they are, byte for byte. A damage that leaves the run's own
// lines whole leaves the release before whole too.
TEST_F(RunFolder, AJournalIsObeyedOnlyAsFarAsItsLinesAreTheWizardsOwnForm) {
    // The user's entries beside the install root, and in it.
    const fs::path other_app = box.root() / "other-app";
    const fs::path notes = box.root() / "notes.txt";
    const fs::path mine = box.dest() / "mine.txt";
    const fs::path personal = box.dest() / ".veltaro-setup-Personal";
    const auto kept_if = [](const fs::path& entry, std::string_view path) {
        struct stat st {};
        EXPECT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
        return fmt::format("kept-if {} {} {}\n", st.st_dev, st.st_ino, hex::encode(path));
    };
    const auto appended = [](std::function<std::string()> line) {
        return [line](const std::string& journal) { return journal + line(); };
    };
    using Damage = std::function<std::string(const std::string& journal)>;
    struct Row {
        const char* name;
        Damage damage;
        std::vector<std::size_t> warned;  // the lines said not to be ours
        bool whole = true;                // the run's own lines are whole
    };
    const std::string header(veltaro::testing::kJournalHeader);
    std::mt19937 random(36);
    const Row rows[] = {
        // Lines that name what is not one plain entry of the folder.
        {"put ../other-app", appended([&] { return put_line(other_app, "../other-app"); }), {5}},
        {"put ../notes.txt", appended([&] { return put_line(notes, "../notes.txt"); }), {5}},
        {"retire ../journal",
         appended([] { return "retire " + hex::encode("../journal") + "\n"; }),
         {5}},
        {"put .", appended([&] { return put_line(box.dest(), "."); }), {5}},
        {"put ..", appended([&] { return put_line(box.root(), ".."); }), {5}},
        {"put of an empty name",
         appended([&] {
             std::string line = put_line(mine, "x");
             return line.replace(line.find(" 78 "), 4, "  ");
         }),
         {5}},
        {"put with a slash",
         appended([&] { return put_line(other_app, "veltaro/../../other-app"); }),
         {5}},
        {"put with a NUL",
         appended([&] { return put_line(mine, std::string("mine.txt\0.old", 13)); }),
         {5}},
        {"retire with a NUL",
         appended([] {
             return "retire " + hex::encode({"mine.txt\0", 9}) + "\n";
         }),
         {5}},
        {"put of a run folder's name",
         appended([&] { return put_line(personal, ".veltaro-setup-Personal"); }),
         {5}},
        // Lines not written as the wizard writes them.
        {"put of a name in upper-case hexadecimal",
         appended([&] {
             std::string line = put_line(mine, "mine.txt");
             const std::string lower = hex::encode("mine.txt");
             std::string upper = lower;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return line.replace(line.find(lower), lower.size(), upper);
         }),
         {5}},
        {"put with a leading zero",
         appended([&] { return put_line(mine, "mine.txt").insert(4, "0"); }),
         {5}},
        {"put of a kind that is no file type",
         appended([&] {
             struct stat st {};
             ::lstat(mine.c_str(), &st);
             return fmt::format("put {} {} {} {} -\n", st.st_dev, st.st_ino, st.st_mode,
                                hex::encode("mine.txt"));
         }),
         {5}},
        {"put of a file with a link's text",
         appended([&] {
             std::string line = put_line(mine, "mine.txt");
             return line.replace(line.size() - 2, 1, hex::encode("elsewhere"));
         }),
         {5}},
        {"kept-if with a NUL in its path",
         appended([&] { return kept_if(notes, notes.string() + std::string("\0.old", 5)); }),
         {5}},
        {"a line after one that is not ours",
         appended([&] {
             return "retire " + hex::encode("../journal") + "\n" + put_line(mine, "mine.txt");
         }),
         {5}},
        // Damaged journals.
        {"cut within its first line",
         [](const std::string& j) { return j.substr(0, 7); },
         {},
         false},
        {"cut within the line of the move not made",
         [](const std::string& j) { return j.substr(0, j.size() - 5); },
         {}},
        {"cut within the line of a move made",
         [&](const std::string& j) {
             const std::size_t third = j.find('\n', j.find('\n', header.size()) + 1);
             return j.substr(0, third - 5);
         },
         {},
         false},
        {"another first line",
         [&](const std::string& j) { return "veltaro-setup run 2\n" + j.substr(header.size()); },
         {1},
         false},
        {"a byte flipped in the line of the move not made",
         [](std::string j) {
             j[j.size() - 4] ^= 0x40;
             return j;
         },
         {4}},
        {"a byte flipped in the line of a move made",
         [&](std::string j) {
             j[header.size() + 1] ^= 0x01;
             return j;
         },
         {2},
         false},
        {"garbage after its lines",
         [&](const std::string& j) {
             std::string garbage;
             for (int i = 0; i < 4096; ++i)
                 garbage += static_cast<char>(random() & 0xff);
             return j + garbage;
         },
         {5}},
        {"garbage in place of all of it",
         [&](const std::string&) {
             std::string garbage;
             for (int i = 0; i < 4096; ++i)
                 garbage += static_cast<char>(random() & 0xff);
             return garbage;
         },
         {1},
         false},
        {"20,000 lines of ours after its own",
         [&](const std::string& j) {
             std::string more = j;
             for (int i = 0; i < 20'000; ++i)
                 more += "retire " + hex::encode(fmt::format("gone-{}", i)) + "\n";
             return more;
         },
         {}},
        {"16 MiB of lines of ours after its own",
         [&](const std::string& j) {
             std::string more = j;
             const std::string line = "retire " + hex::encode("gone") + "\n";
             while (more.size() < (16u << 20))
                 more += line;
             return more;
         },
         {}},
    };
    const fs::path v1 = box.archive("v1.tgz", release("", "1"));
    const fs::path v2 = box.archive("v2.tgz", release("", "2"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(box.dest());
        fs::remove_all(box.root() / "home");
        fs::remove_all(other_app);
        install(v1, "veltaro");
        veltaro::testing::write_bytes(notes, "my notes");
        fs::create_directories(other_app / "bin");
        veltaro::testing::write_bytes(other_app / "bin" / "tool", "the other app");
        veltaro::testing::write_bytes(mine, "mine");
        fs::create_directories(personal);
        ::chmod(personal.c_str(), 0700);
        veltaro::testing::write_bytes(personal / "diary", "mine too");
        const Tree outside = describe_tree(box.root(), box.dest());
        const Tree before = describe_tree(box.dest());

        ASSERT_TRUE(install_killed(v2, "veltaro", 3));
        auto left = names_in(box.dest(), kPrefix);
        left.erase(std::remove(left.begin(), left.end(), personal.filename()), left.end());
        ASSERT_EQ(left.size(), 1u);
        const fs::path stopped = box.dest() / left[0];
        const std::string journal = veltaro::testing::read_file(stopped / "journal");
        ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4);
        veltaro::testing::write_bytes(stopped / "journal", row.damage(journal));

        log::Capture logs;
        recover_abandoned(box.dest());

        EXPECT_EQ(describe_tree(box.root(), box.dest()), outside);
        EXPECT_EQ(describe_one(mine), "file 0644 mine");
        EXPECT_EQ(describe_one(personal / "diary"), "file 0644 mine too");
        EXPECT_EQ(names_in(box.dest(), kPrefix),
                  std::vector<std::string>{personal.filename().string()});
        if (row.whole) {
            EXPECT_EQ(describe_tree(box.dest()), before);
        }
        std::vector<std::size_t> warned;
        for (const auto& e : logs.events()) {
            if (e.level == log::Level::Warn) {
                EXPECT_EQ(e.message,
                          "a journal line is not one of ours: it and every line after it are "
                          "passed over");
                EXPECT_EQ(e.field_text("path"), stopped.string());
                warned.push_back(std::stoul(e.field_text("line").value_or("0")));
            }
        }
        EXPECT_EQ(warned, row.warned);
    }
}

// A run folder that moves one name twice (puts its own entry in place over
// the user's, then takes it away): taken back newest move first, the name
// holds the user's entry again, whether the run takes itself back or the
// next run does after a real SIGKILL. Oldest first, the first take-back
// would find its entry gone and bring back the run's own.
TEST_F(RunFolder, MovesOfOneNameAreTakenBackNewestFirst) {
    // Puts "entry" over the user's and then takes it away.
    const auto put_then_retire = [](int dir, const fs::path& path) {
        auto folder = veltaro::run_folder::RunFolder::make(dir, path);
        EXPECT_TRUE(folder.ok()) << folder.error().chain_text();
        const int fd = ::openat(folder->new_fd(), "entry", O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_TRUE(fd >= 0 && ::write(fd, "the run's", 9) == 9);
        ::close(fd);
        EXPECT_TRUE(folder->put("entry").ok());
        EXPECT_TRUE(folder->retire("entry").ok());
        return std::move(*folder);
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed, then recovered" : "taken back by the run");
        fs::remove_all(box.dest());
        fs::create_directories(box.dest());
        veltaro::testing::write_bytes(box.dest() / "entry", "the user's");
        const file_io::UniqueFd dir(::open(box.dest().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        log::Capture logs;
        if (killed) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                auto folder = put_then_retire(dir.get(), box.dest());
                ::raise(SIGKILL);
            }
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ASSERT_TRUE(WIFSIGNALED(status));
            recover_abandoned(box.dest());
        } else {
            put_then_retire(dir.get(), box.dest()).take_back();
        }
        EXPECT_EQ(describe_one(box.dest() / "entry"), "file 0644 the user's");
        EXPECT_EQ(names_in(box.dest()), std::vector<std::string>{"entry"});
        EXPECT_TRUE(logs.events().empty());
    }
}

// A folder of the run folder's very shape (0700, holding only a journal,
// new/ and aside/) whose name only comes near the wizard's form is the
// user's: no sweep takes it for an abandoned run folder. The one of the
// exact form beside them is swept.
TEST_F(RunFolder, AFolderOfTheRunFoldersShapeWithANearMissNameIsNeverSwept) {
    const struct {
        const char* name;
        std::string folder;
    } near_misses[] = {
        {"five characters", ".veltaro-setup-notes"},
        {"seven", ".veltaro-setup-Notes12"},
        {"nine", ".veltaro-setup-Notes1234"},
        {"an underscore", ".veltaro-setup-Note_123"},
        {"a dash", ".veltaro-setup-Note-123"},
        {"a letter beyond ASCII", ".veltaro-setup-Not\xc3\xa9s12"},
        {"another case", ".Veltaro-setup-Notes123"},
        {"no dot", "veltaro-setup-Notes1234"},
    };
    fs::create_directories(box.dest());
    const std::string journal(veltaro::testing::kJournalHeader);
    for (const auto& n : near_misses)
        veltaro::testing::plant_run_folder(box.dest(), journal, n.folder);
    veltaro::testing::plant_run_folder(box.dest(), journal, ".veltaro-setup-Notes123");
    const Tree before = describe_tree(box.dest());

    recover_abandoned(box.dest());

    for (const auto& n : near_misses) {
        SCOPED_TRACE(n.name);
        for (const char* entry : {"", "/journal", "/new", "/aside"}) {
            const std::string path = n.folder + entry;
            EXPECT_EQ(describe_one(box.dest() / path), before.at(path)) << path;
        }
    }
    EXPECT_EQ(describe_one(box.dest() / ".veltaro-setup-Notes123"), "missing");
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
