/*
 * Drives the installer through detail::install_package_on, with fake package tools on PATH and a
 * private destination root. This lets the root and non-root routes run whatever account runs the
 * tests, and nothing reaches the real system. stage_package lays out each package the way the
 * download does. install_as checks the fakes' guards before it calls the installer. log::Capture
 * with updater_events turns the installer's events into lines that can be compared. The tests
 * cover the route choice, how the package path is passed, the Debian candidates, the ownership
 * check, the tarball install, and single payload files.
 */
#include "veltaro/dirodazi/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater_internal.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/testing/fake_programs.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace dirodazi::updater {
namespace {

namespace fs = std::filesystem;
using veltaro::log::Level;
using veltaro::testing::FakePrograms;
using veltaro::testing::read_file;
using veltaro::testing::TempDir;

// Must match the installer's log target, or updater_events finds nothing.
constexpr const char* kTarget = "dirodazi::updater";

// A user id other than root for the elevated routes. The staged files stay
// owned by the account the test runs as.
std::uint32_t non_root_uid() {
    // As root, the tests still need a non-zero id for the pkexec and sudo route. The staged files
    // stay root's there, which the ownership check accepts.
    return ::geteuid() != 0 ? ::geteuid() : 1000;
}

// Creates a folder private to its owner, like the download's staging folders.
void private_dir(const fs::path& path) {
    fs::create_directories(path);
    // Set explicitly because create_directories applies the umask; a umask of 002 would leave a
    // group write bit that the ownership check refuses.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
}

// {work}/veltaro-setup/v1/{name}: the file 0600, its two folders 0700, as
// the download leaves a staged package.
fs::path stage_package(const TempDir& work, const std::string& name) {
    // With work at /w, the package lands at /w/veltaro-setup/v1/{name}: the file and the two
    // folders check_staged_package inspects.
    const fs::path folder = work / "veltaro-setup/v1";
    private_dir(work / "veltaro-setup");
    private_dir(folder);
    const fs::path package = work.write("veltaro-setup/v1/" + name, "package bytes");
    // Set explicitly too, so the file's mode does not depend on the umask.
    EXPECT_EQ(::chmod(package.c_str(), 0600), 0);
    return package;
}

fs::path stage_of(const fs::path& package) {
    // Must name the stage the way install_tarball does: daemon.tar.gz gives daemon.tar.stage
    // beside it.
    return fs::path(package).replace_extension("stage");
}

// Runs the installer as `euid` with the fakes, installing into the fakes' root.
veltaro::Result<std::uint32_t> install_as(const FakePrograms& fakes, const fs::path& package,
                                          std::uint32_t euid) {
    // Both guards throw before the installer runs when PATH reaches beyond the fakes or the root
    // lies outside the fixture, so no real tool runs and nothing lands outside.
    fakes.guard_path();
    fakes.guard_root(fakes.root());
    return detail::install_package_on(
        package, {euid, static_cast<std::uint32_t>(::geteuid()), fakes.root()});
}

// The events of the installer's target, as "LEVEL message name=value ...".
std::vector<std::string> updater_events(const veltaro::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
        // Events of other targets are skipped, so only the installer's own events are compared.
        if (event.target != kTarget)
            continue;
        std::string line = std::string(veltaro::log::level_name(event.level)) + " " + event.message;
        for (const auto& field : event.fields)
            line += " " + field.name + "=" + field.text();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> programs_of(const std::vector<FakePrograms::Call>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(call.program);
    return out;
}

// The installer's Debian failure message, rebuilt by hand, so any change to its wording fails the
// Debian tests.
std::string deb_failure(std::uint32_t uid, const std::string& tried, const fs::path& package) {
    return "no usable way to install the .deb as uid " + std::to_string(uid) + " (tried " + tried +
           "). Run the daemon as root via the packaged `dirodazi.service` system unit, or "
           "install manually: sudo dpkg -i " +
           package.string();
}

// Every name is installed as root, and exactly one fake runs on either route: tar for the tarball,
// apt-get for everything else.
TEST(UpdaterRoute, ChosenByACaseSensitiveTarGzEnding) {
    struct Case {
        const char* name;
        bool tarball;
    } cases[] = {
        {"daemon.tar.gz", true}, {"daemon.TAR.GZ", false},     {"daemon.tgz", false},
        {"daemon.deb", false},   {"daemon.tar.gz.deb", false}, {"daemon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        FakePrograms fakes;
        const fs::path package = stage_package(work, c.name);
        auto result = install_as(fakes, package, 0);
        const auto calls = fakes.calls();
        // The tarball run stops after tar, because the default fake unpacks nothing and no payload
        // folder is found; so the result is checked only on the Debian route.
        ASSERT_EQ(calls.size(), 1u);
        if (c.tarball) {
            EXPECT_EQ(calls[0].program, "tar");
            EXPECT_EQ(calls[0].args,
                      (std::vector<std::string>{"-xzf", package, "-C", stage_of(package)}));
        } else {
            EXPECT_EQ(calls[0].program, "apt-get");
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", "-y", package}));
            ASSERT_TRUE(result.ok()) << result.error().chain_text();
            EXPECT_EQ(*result, static_cast<std::uint32_t>(calls[0].pid));
        }
    }
}

// A relative path, even one that looks like an option, reaches the tools as
// an absolute path to the same file.
TEST(UpdaterRoute, PackageToolsGetAnAbsolutePath) {
    struct Case {
        const char* given;      // relative to the package's folder
        const char* file;       // the staged file's name
        const char* as_handed;  // what follows the package's folder in the argument
    } cases[] = {
        {"-daemon.deb", "-daemon.deb", "/-daemon.deb"},
        {"./daemon.deb", "daemon.deb", "/daemon.deb"},
        {"../v1/--help.deb", "--help.deb", "/../v1/--help.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        TempDir work;
        FakePrograms fakes;
        const fs::path package = stage_package(work, c.file);
        // From the package's folder, the relative names below resolve to the staged file.
        ASSERT_EQ(::chdir(package.parent_path().c_str()), 0);
        auto result = install_as(fakes, c.given, 0);
        // Back to "/" before any assertion can end the test, so the working folder never stays
        // inside a temporary folder about to be removed.
        ASSERT_EQ(::chdir("/"), 0);
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        const auto calls = fakes.calls();
        ASSERT_EQ(calls.size(), 1u);
        // With the folder /w/veltaro-setup/v1, "./daemon.deb" arrives as
        // /w/veltaro-setup/v1/daemon.deb, and "../v1/--help.deb" as
        // /w/veltaro-setup/v1/../v1/--help.deb, with its ".." kept.
        EXPECT_EQ(calls[0].args,
                  (std::vector<std::string>{"install", "-y",
                                            package.parent_path().string() + c.as_handed}));
    }
}

// The package path is one argument of the tool's own, never a text a shell
// reads: whatever its name holds, it arrives whole and nothing in it runs.
// Run through a shell, each of these names would write the file "ran" in
// the working folder (with built-ins only, so even on the fakes' PATH).
TEST(UpdaterRoute, APackagePathReachesTheToolsWholeAndNoShellReadsIt) {
    // The first four would write "ran" through command substitution, backquotes, a separator or a
    // pipe if a shell read them; the last would be split into words and globbed.
    const char* stems[] = {
        "$(echo >ran)",
        "`echo >ran`",
        "x; echo >ran;",
        "x | echo >ran &",
        "two words 'and' \"quotes\" *",
    };
    struct Route {
        const char* ending;
        bool root;
    } routes[] = {{".deb", true}, {".deb", false}, {".tar.gz", true}};
    for (const char* stem : stems) {
        for (const auto& route : routes) {
            const std::string name = std::string(stem) + route.ending;
            SCOPED_TRACE(name + (route.root ? " as root" : ""));
            TempDir work;
            FakePrograms fakes;
            const fs::path package = stage_package(work, name);
            const fs::path folder = package.parent_path();
            // Running from the package's folder puts any "ran" file where the check below looks.
            ASSERT_EQ(::chdir(folder.c_str()), 0);
            (void)install_as(fakes, package, route.root ? 0 : non_root_uid());
            ASSERT_EQ(::chdir("/"), 0);

            const auto calls = fakes.calls();
            ASSERT_FALSE(calls.empty());
            const bool tarball = std::string(route.ending) == ".tar.gz";
            // The first call must be the route's first candidate, or tar.
            EXPECT_EQ(calls[0].program, tarball ? "tar" : route.root ? "apt-get" : "pkexec");
            const std::vector<std::string> expected =
                tarball      ? std::vector<std::string>{"-xzf", package, "-C", stage_of(package)}
                : route.root ? std::vector<std::string>{"install", "-y", package}
                             : apt_get_argv({}, package);
            EXPECT_EQ(calls[0].args, expected);
            // symlink_status makes even a dangling link named ran count as present.
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "ran")));
        }
    }
}

// Each Debian-package run: how the fakes behave, which of them run, what the
// call answers (the pid of the winning run, or the error) and what is logged.
TEST(UpdaterDeb, CandidatesInOrderUntilOneSucceeds) {
    struct Case {
        const char* name;
        bool root;
        // Shapes the fakes before the run: exit codes, signals or removal.
        std::function<void(FakePrograms&)> setup;
        std::vector<std::string> ran;
        std::optional<std::size_t> winner;  // index into `ran`
        std::string tried;                  // the error's tried list when no winner
        std::vector<std::string> events;
    } cases[] = {
        {"root: apt-get succeeds, dpkg never starts",
         true,
         [](FakePrograms&) {},
         {"apt-get"},
         0,
         "",
         {"info update install: package installed bin=apt-get euid=0"}},
        {"root: apt-get fails, dpkg succeeds",
         true,
         [](FakePrograms& f) { f.exit_with("apt-get", 100); },
         {"apt-get", "dpkg"},
         1,
         "",
         {"warn update install: candidate failed bin=apt-get code=100",
          "info update install: package installed bin=dpkg euid=0"}},
        {"root: apt-get missing, dpkg exits 1",
         true,
         [](FakePrograms& f) {
             // A removed fake can't be spawned, so it appears in the tried list but not among the
             // calls.
             f.remove("apt-get");
             f.exit_with("dpkg", 1);
         },
         {"dpkg"},
         std::nullopt,
         "apt-get: not spawnable (No such file or directory); dpkg: exit Some(1)",
         {"debug update install: candidate not spawnable bin=apt-get error=No such file or "
          "directory",
          "warn update install: candidate failed bin=dpkg code=1"}},
        {"user: pkexec succeeds, sudo never starts",
         false,
         [](FakePrograms&) {},
         {"pkexec"},
         0,
         "",
         {"info update install: package installed bin=pkexec euid=" +
          std::to_string(non_root_uid())}},
        {"user: pkexec killed by a signal, sudo succeeds",
         false,
         [](FakePrograms& f) { f.kill_with("pkexec", SIGTERM); },
         {"pkexec", "sudo"},
         1,
         "",
         {"warn update install: candidate failed bin=pkexec",
          "info update install: package installed bin=sudo euid=" +
              std::to_string(non_root_uid())}},
        {"user: pkexec killed, sudo exits 1",
         false,
         [](FakePrograms& f) {
             // A killed tool has no exit code, so its event carries no code field and its note
             // reads "exit None".
             f.kill_with("pkexec", SIGKILL);
             f.exit_with("sudo", 1);
         },
         {"pkexec", "sudo"},
         std::nullopt,
         "pkexec: exit None; sudo: exit Some(1)",
         {"warn update install: candidate failed bin=pkexec",
          "warn update install: candidate failed bin=sudo code=1"}},
        {"user: neither elevation helper installed",
         false,
         [](FakePrograms& f) {
             // With both helpers gone nothing runs, and the error lists two not-spawnable notes.
             f.remove("pkexec");
             f.remove("sudo");
         },
         {},
         std::nullopt,
         "pkexec: not spawnable (No such file or directory); sudo: not spawnable (No such file "
         "or directory)",
         {"debug update install: candidate not spawnable bin=pkexec error=No such file or "
          "directory",
          "debug update install: candidate not spawnable bin=sudo error=No such file or "
          "directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        FakePrograms fakes;
        c.setup(fakes);
        veltaro::log::Capture capture;
        const fs::path package = stage_package(work, "daemon.deb");
        // Root cases pass euid 0, the others a non-zero id, even when the tests run as root.
        const std::uint32_t uid = c.root ? 0 : non_root_uid();

        auto result = install_as(fakes, package, uid);

        const auto calls = fakes.calls();
        // The programs that started, in order; a candidate after the winner must not appear.
        EXPECT_EQ(programs_of(calls), c.ran);
        for (const auto& call : calls) {
            // Each program's own arguments, always ending with the absolute package path.
            const std::vector<std::string> expected =
                call.program == "apt-get" ? std::vector<std::string>{"install", "-y", package}
                : call.program == "dpkg"  ? std::vector<std::string>{"--install", package}
                : call.program == "pkexec"
                    ? std::vector<std::string>{"apt-get", "install", "-y", package}
                    : std::vector<std::string>{"-n", "apt-get", "install", "-y", package};
            EXPECT_EQ(call.args, expected) << call.program;
        }
        if (c.winner) {
            ASSERT_TRUE(result.ok()) << result.error().chain_text();
            ASSERT_LT(*c.winner, calls.size());
            // The answer is the pid of the winning run.
            EXPECT_EQ(*result, static_cast<std::uint32_t>(calls[*c.winner].pid));
        } else {
            ASSERT_FALSE(result.ok());
            // deb_failure rebuilds the whole message for the euid used.
            EXPECT_EQ(result.error().text(), deb_failure(uid, c.tried, package));
        }
        EXPECT_EQ(updater_events(capture), c.events);
    }
}

TEST(UpdaterDeb, FailedWaitIsNotedAndTheNextCandidateTried) {
    TempDir work;
    FakePrograms fakes;
    veltaro::log::Capture capture;
    const fs::path package = stage_package(work, "daemon.deb");
    // With SIGCHLD ignored the children reap themselves, so waiting for them fails.
    ASSERT_NE(::signal(SIGCHLD, SIG_IGN), SIG_ERR);
    // Both candidates hit a wait failure, so both are tried and the run fails.
    auto result = install_as(fakes, package, 0);
    ::signal(SIGCHLD, SIG_DFL);

    // The handler was restored before this first assertion, so a failure here cannot leave later
    // tests with children that reap themselves.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), deb_failure(0,
                                                 "apt-get: wait failed (No child processes); "
                                                 "dpkg: wait failed (No child processes)",
                                                 package));
    // A failed wait does not stop the search; dpkg still starts.
    EXPECT_EQ(programs_of(fakes.calls()), (std::vector<std::string>{"apt-get", "dpkg"}));
    EXPECT_EQ(updater_events(capture),
              (std::vector<std::string>{
                  "warn update install: wait failed bin=apt-get error=No child processes",
                  "warn update install: wait failed bin=dpkg error=No child processes"}));
}

TEST(UpdaterDeb, PublicEntryUsesTheEffectiveUserAndIgnoresTheInstallerOptions) {
    TempDir work;
    FakePrograms fakes;
    // install_package bypasses install_as, so the PATH guard is checked here directly; the Debian
    // route writes no files itself.
    fakes.guard_path();
    const fs::path package = stage_package(work, "daemon.deb");
    // per_machine and the properties are passed only to show they change nothing.
    auto result = install_package(package, true, {{"ENABLE_SYSTEM_CONTEXT", "1"}});
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    const auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The route follows the real effective user of the test process.
    EXPECT_EQ(calls[0].program, ::geteuid() == 0 ? "apt-get" : "pkexec");
    EXPECT_EQ(calls[0].args.back(), package.string());
    EXPECT_EQ(*result, static_cast<std::uint32_t>(calls[0].pid));
}

// The staged package and the two folders above it must be this user's (or
// root's) alone before any package tool runs elevated or as root.
TEST(UpdaterSafety, RefusesAPackageOthersCouldChange) {
    struct Case {
        const char* name;
        bool needs_root;  // chown needs root
        // Spoils the staged package; answers the path the refusal names and its problem.
        std::function<std::pair<fs::path, std::string>(const fs::path&)> spoil;
    } cases[] = {
        {"package writable by others", false,
         [](const fs::path& p) {
             // Writable by others; 0620 below gives the group the write bit instead, and either is
             // refused.
             EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
             return std::pair{p, std::string("is writable by group or others")};
         }},
        {"package writable by its group", false,
         [](const fs::path& p) {
             EXPECT_EQ(::chmod(p.c_str(), 0620), 0);
             return std::pair{p, std::string("is writable by group or others")};
         }},
        {"release folder writable by others", false,
         [](const fs::path& p) {
             // The release folder is the package's own folder, the second path checked.
             EXPECT_EQ(::chmod(p.parent_path().c_str(), 0777), 0);
             return std::pair{p.parent_path(), std::string("is writable by group or others")};
         }},
        {"staging root writable by its group", false,
         [](const fs::path& p) {
             // The staging root, two folders up, is the last path the check inspects.
             const fs::path top = p.parent_path().parent_path();
             EXPECT_EQ(::chmod(top.c_str(), 0770), 0);
             return std::pair{top, std::string("is writable by group or others")};
         }},
        {"package is a symbolic link", false,
         [](const fs::path& p) {
             const fs::path real = p.parent_path() / "real";
             // The link keeps the package's name and points at the real file, which would pass on
             // its own; lstat still sees the link.
             fs::rename(p, real);
             fs::create_symlink(real, p);
             return std::pair{p, std::string("is a symbolic link")};
         }},
        {"package is a folder", false,
         [](const fs::path& p) {
             fs::remove(p);
             // A folder in the package's place is refused even though its mode passes.
             fs::create_directory(p);
             EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
             return std::pair{p, std::string("is not a regular file")};
         }},
        {"package missing", false,
         [](const fs::path& p) {
             fs::remove(p);
             // Marks the case whose expected text is built differently below, with the system's
             // reason appended.
             return std::pair{p, std::string("cannot inspect")};
         }},
        {"package owned by another user", true,
         [](const fs::path& p) {
             // chown to another account needs root; as root file_owner is 0, so the message names
             // only root.
             EXPECT_EQ(::chown(p.c_str(), 4242, 4242), 0);
             return std::pair{p, std::string("is owned by uid 4242, not by root")};
         }},
        {"release folder owned by another user", true,
         [](const fs::path& p) {
             EXPECT_EQ(::chown(p.parent_path().c_str(), 4242, 4242), 0);
             return std::pair{p.parent_path(), std::string("is owned by uid 4242, not by root")};
         }},
    };
    struct Route {
        const char* file;
        bool root;
    } routes[] = {{"daemon.deb", true}, {"daemon.deb", false}, {"daemon.tar.gz", true}};
    for (const auto& c : cases) {
        // The chown cases are skipped unless the tests run as root.
        if (c.needs_root && ::geteuid() != 0)
            continue;
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(c.name) + " / " + route.file + (route.root ? " as root" : ""));
            TempDir work;
            FakePrograms fakes;
            const fs::path package = stage_package(work, route.file);
            const auto [named, problem] = c.spoil(package);

            auto result = install_as(fakes, package, route.root ? 0 : non_root_uid());

            ASSERT_FALSE(result.ok());
            // The refusal names the package first, then the spoiled path and its problem.
            const std::string head =
                "refusing to install " + package.string() + ": " +
                (problem == "cannot inspect"
                     ? "cannot inspect " + named.string() + " (No such file or directory)"
                     : named.string() + " " + problem);
            EXPECT_EQ(result.error().text(), head);
            // Refused before any package tool starts.
            EXPECT_TRUE(fakes.calls().empty());
            // And before the stage is created.
            EXPECT_FALSE(fs::exists(fs::symlink_status(stage_of(package))));
        }
    }
}

// A payload tree to unpack, written under `work`/"tree"/"payload".
struct Payload {
    // Declared before tree, so it is initialised first and tree's default can use it.
    const TempDir& work;
    // The fake tar copies this folder into the stage, so "payload" becomes the stage's only
    // folder.
    fs::path tree = work / "tree";

    fs::path file(const std::string& relative, const std::string& contents, mode_t mode = 0644) {
        const fs::path path = work.write("tree/payload/" + relative, contents);
        // Applied after writing, so the mode is exactly the one asked for, set-id bits included.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // The two programs without which the tarball install refuses the payload.
    void programs() {
        file("usr/bin/dirodazi", "new daemon", 0755);
        file("usr/bin/veltaro", "new client", 0755);
    }
};

// The entries of `folder`, recursively, relative to it; "<none>" when missing.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder))
        return {"<none>"};
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(entry.path().lexically_relative(folder).string());
    // Sorted, since the iteration order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdaterTarball, NeedsRootAndTouchesNothingOtherwise) {
    TempDir work;
    FakePrograms fakes;
    const fs::path package = stage_package(work, "daemon.tar.gz");
    // As a non-root euid, which the tarball route refuses.
    auto result = install_as(fakes, package, non_root_uid());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "the tarball install needs root (euid " +
                                         std::to_string(non_root_uid()) +
                                         "); run the agent as a system service, or install " +
                                         package.string() + " manually");
    EXPECT_TRUE(fakes.calls().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage_of(package))));
    // The root exists but stays empty.
    EXPECT_EQ(tree_of(fakes.root()), std::vector<std::string>{});
}

TEST(UpdaterTarball, InstallsThePayloadUnderTheRoot) {
    TempDir work;
    FakePrograms fakes;
    veltaro::log::Capture capture;
    const fs::path package = stage_package(work, "daemon.tar.gz");
    const fs::path stage = stage_of(package);
    const fs::path& root = fakes.root();

    Payload payload{work};
    // Set-user-id and set-group-id modes, to show the installed copies keep them.
    payload.file("usr/bin/dirodazi", "new daemon", 04755);
    payload.file("usr/bin/veltaro", "new client", 02750);
    payload.file("usr/lib/veltaro-agent/libfoo.so", "foo", 0644);
    // In a subfolder of the library folder, so it is not installed: only direct entries are.
    payload.file("usr/lib/veltaro-agent/sub/libbar.so", "bar", 0644);
    // A relative link to libfoo.so, expected to arrive as a regular copy.
    fs::create_symlink("libfoo.so", payload.tree / "payload/usr/lib/veltaro-agent/libfoo.so.1");
    payload.file("usr/lib/systemd/system/dirodazi.service", "new system unit");
    payload.file("usr/lib/systemd/user/veltaro.service", "new user unit");
    payload.file("usr/share/doc/veltaro-agent/README.Debian", "readme");
    // Not in the installer's fixed list, so it must not arrive.
    payload.file("usr/share/other/ignored.txt", "not in the list");

    // What a previous install and a failed earlier run left behind.
    fakes.guard_root(root);
    auto put = [&](const std::string& relative, const std::string& contents) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << contents;
    };
    // An old daemon, expected to become dirodazi.prev.
    put("usr/bin/dirodazi", "old daemon");
    // An edited unit, which a kept entry must not replace.
    put("usr/lib/systemd/system/dirodazi.service", "admin's unit");
    // An old library, replaced without a .prev copy.
    put("usr/lib/veltaro-agent/libfoo.so", "old foo");
    // A stale stage, which must be gone before tar runs.
    fs::create_directories(stage / "leftover");
    std::ofstream(stage / "leftover/usr-bin-dirodazi") << "stale";

    // The fake tar notes what the staging folder held when it ran, then unpacks.
    const fs::path seen = work / "seen";
    // The unmatched glob stays literal and fails -e, so seen is written only when the stage held
    // something; "<missing>" from read_file then means it held nothing.
    fakes.act("tar", "for f in " + FakePrograms::shell_quote(stage.native()) +
                         "/*; do [ -e \"$f\" ] && printf '%s\\n' \"$f\" >> " +
                         FakePrograms::shell_quote(seen.native()) + "; done\n" +
                         FakePrograms::copy_tree_action(payload.tree));

    auto result = install_as(fakes, package, 0);

    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(*result, static_cast<std::uint32_t>(::getpid()));
    const auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-xzf", package, "-C", stage}));
    EXPECT_EQ(read_file(seen), "<missing>") << "the stale staging folder was not removed";

    EXPECT_EQ(read_file(root / "usr/bin/dirodazi"), "new daemon");
    EXPECT_EQ(read_file(root / "usr/bin/dirodazi.prev"), "old daemon");
    EXPECT_EQ(read_file(root / "usr/bin/veltaro"), "new client");
    // Replaced in place; "old foo" is gone.
    EXPECT_EQ(read_file(root / "usr/lib/veltaro-agent/libfoo.so"), "foo");
    EXPECT_EQ(read_file(root / "usr/lib/veltaro-agent/libfoo.so.1"), "foo");
    // Copied through the link, not recreated as a link.
    EXPECT_FALSE(fs::is_symlink(root / "usr/lib/veltaro-agent/libfoo.so.1"));
    // The existing unit is kept as it was.
    EXPECT_EQ(read_file(root / "usr/lib/systemd/system/dirodazi.service"), "admin's unit");
    EXPECT_EQ(read_file(root / "usr/lib/systemd/user/veltaro.service"), "new user unit");
    EXPECT_EQ(read_file(root / "usr/share/doc/veltaro-agent/README.Debian"), "readme");
    // Nothing else: no sub/libbar.so, no ignored.txt, no .new file left, and no .prev beside the
    // library.
    EXPECT_EQ(tree_of(root), (std::vector<std::string>{
                                 "usr",
                                 "usr/bin",
                                 "usr/bin/dirodazi",
                                 "usr/bin/dirodazi.prev",
                                 "usr/bin/veltaro",
                                 "usr/lib",
                                 "usr/lib/systemd",
                                 "usr/lib/systemd/system",
                                 "usr/lib/systemd/system/dirodazi.service",
                                 "usr/lib/systemd/user",
                                 "usr/lib/systemd/user/veltaro.service",
                                 "usr/lib/veltaro-agent",
                                 "usr/lib/veltaro-agent/libfoo.so",
                                 "usr/lib/veltaro-agent/libfoo.so.1",
                                 "usr/share",
                                 "usr/share/doc",
                                 "usr/share/doc/veltaro-agent",
                                 "usr/share/doc/veltaro-agent/README.Debian",
                             }));
    struct stat st {};
    ASSERT_EQ(::stat((root / "usr/bin/dirodazi").c_str(), &st), 0);
    // The set-id bits survive because the copy is given the source's mode masked with 07777.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::stat((root / "usr/bin/veltaro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02750u);

    // The stage is gone after success; the package itself stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    EXPECT_TRUE(fs::exists(package));
    // installed=6 counts both programs, libfoo.so, libfoo.so.1, the user unit and the readme; the
    // existing system unit is only logged.
    EXPECT_EQ(updater_events(capture),
              (std::vector<std::string>{
                  "info update: keeping the existing file path=" +
                      (root / "usr/lib/systemd/system/dirodazi.service").string(),
                  "info update install: tarball installed installed=6 tarball=" + package.string(),
              }));
}

TEST(UpdaterTarball, StaleStagingLinkIsRemovedNotFollowed) {
    TempDir work;
    FakePrograms fakes;
    const fs::path package = stage_package(work, "daemon.tar.gz");
    const fs::path elsewhere = work / "elsewhere";
    private_dir(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep";
    // The stage's name is a link to another private folder holding a file.
    fs::create_directory_symlink(elsewhere, stage_of(package));
    Payload payload{work};
    payload.programs();
    fakes.act("tar", FakePrograms::copy_tree_action(payload.tree));

    auto result = install_as(fakes, package, 0);

    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    // The link was removed and a real stage made in its place, so elsewhere keeps only its own
    // file.
    EXPECT_EQ(tree_of(elsewhere), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(fakes.root() / "usr/bin/veltaro"), "new client");
}

TEST(UpdaterTarball, RefusesAPartialPayloadBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::function<void(Payload&)> build;
        // The required file the error must name.
        const char* missing;
    } cases[] = {
        {"no daemon", [](Payload& p) { p.file("usr/bin/veltaro", "client", 0755); },
         "usr/bin/dirodazi"},
        {"no client",
         [](Payload& p) {
             p.file("usr/bin/dirodazi", "daemon", 0755);
             // Other payload files don't help: nothing is written before both programs pass.
             p.file("usr/lib/systemd/system/dirodazi.service", "unit");
         },
         "usr/bin/veltaro"},
        {"client is a folder",
         [](Payload& p) {
             p.file("usr/bin/dirodazi", "daemon", 0755);
             // A folder where the client belongs fails the regular-file test.
             p.file("usr/bin/veltaro/inside", "x");
         },
         "usr/bin/veltaro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        FakePrograms fakes;
        const fs::path package = stage_package(work, "daemon.tar.gz");
        Payload payload{work};
        c.build(payload);
        fakes.act("tar", FakePrograms::copy_tree_action(payload.tree));

        auto result = install_as(fakes, package, 0);

        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text(), std::string("tarball is missing ") + c.missing +
                                             " \u2014 refusing to install a partial payload "
                                             "from " +
                                             package.string());
        // Nothing reached the root.
        EXPECT_EQ(tree_of(fakes.root()), std::vector<std::string>{});
        // The staging folder stays for the next run to clear.
        EXPECT_TRUE(fs::is_directory(stage_of(package) / "payload"));
    }
}

TEST(UpdaterTarball, UnpackingFailures) {
    struct Case {
        const char* name;
        std::function<void(FakePrograms&, const fs::path& stage)> setup;
        std::function<std::string(const fs::path& package)> text;
        std::string cause;  // last message of the chain, when checked
    } cases[] = {
        {"tar exits 2", [](FakePrograms& f, const fs::path&) { f.exit_with("tar", 2); },
         [](const fs::path& p) { return "tar exited Some(2) extracting " + p.string(); }, ""},
        {"tar killed by a signal",
         [](FakePrograms& f, const fs::path&) { f.kill_with("tar", SIGKILL); },
         [](const fs::path& p) { return "tar exited None extracting " + p.string(); }, ""},
        {"tar not installed", [](FakePrograms& f, const fs::path&) { f.remove("tar"); },
         [](const fs::path&) { return std::string("spawning tar (is it installed?)"); },
         "No such file or directory"},
        {"staging folder holds only files",
         [](FakePrograms& f, const fs::path& stage) {
             // The fake tar writes only a file into the stage, so no folder is found.
             f.act("tar", ": > " + FakePrograms::shell_quote((stage / "only-a-file").native()));
         },
         [](const fs::path& p) { return p.string() + " contained no payload dir"; }, ""},
        {"staging folder left empty", [](FakePrograms&, const fs::path&) {},
         [](const fs::path& p) { return p.string() + " contained no payload dir"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        FakePrograms fakes;
        const fs::path package = stage_package(work, "daemon.tar.gz");
        // The setup gets the stage path because a fake tar's action may write into it.
        c.setup(fakes, stage_of(package));

        auto result = install_as(fakes, package, 0);

        ASSERT_FALSE(result.ok());
        // text() is the outermost message; the cause, when given, is the innermost.
        EXPECT_EQ(result.error().text(), c.text(package));
        if (!c.cause.empty()) {
            EXPECT_EQ(result.error().chain().back(), c.cause);
        }
        // Every unpacking failure leaves the root empty.
        EXPECT_EQ(tree_of(fakes.root()), std::vector<std::string>{});
    }
}

TEST(UpdaterTarball, PayloadWithoutBundledLibsInstalls) {
    TempDir work;
    FakePrograms fakes;
    veltaro::log::Capture capture;
    const fs::path package = stage_package(work, "daemon.tar.gz");
    Payload payload{work};
    payload.programs();
    fakes.act("tar", FakePrograms::copy_tree_action(payload.tree));

    auto result = install_as(fakes, package, 0);

    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    // Neither libraries nor kept files are in this payload, so only the two programs are written
    // and nothing is logged as kept.
    EXPECT_EQ(tree_of(fakes.root()),
              (std::vector<std::string>{"usr", "usr/bin", "usr/bin/dirodazi", "usr/bin/veltaro"}));
    EXPECT_EQ(updater_events(capture),
              std::vector<std::string>{"info update install: tarball installed installed=2 "
                                       "tarball=" +
                                       package.string()});
}

// One payload file into a private root: what is written, kept or refused.
TEST(UpdaterPayloadFile, WritesKeepsOrSkips) {
    struct Case {
        const char* name;
        std::string relative;
        bool keep_existing;
        std::function<void(const fs::path& payload, const fs::path& root)> setup;
        bool written;
        std::vector<std::string> root_after;
        std::vector<std::string> events;
    } cases[] = {
        {"source missing",
         "usr/bin/dirodazi",
         false,
         [](const fs::path&, const fs::path&) {},
         false,
         {},
         {}},
        {"source is a folder",
         "usr/bin/dirodazi",
         false,
         [](const fs::path& payload, const fs::path&) {
             // A folder at the source is not a regular file, so nothing is written.
             fs::create_directories(payload / "usr/bin/dirodazi");
         },
         false,
         {},
         {}},
        {"kept file exists",
         "usr/lib/systemd/system/dirodazi.service",
         true,
         [](const fs::path& payload, const fs::path& root) {
             fs::create_directories(payload / "usr/lib/systemd/system");
             std::ofstream(payload / "usr/lib/systemd/system/dirodazi.service") << "new";
             fs::create_directories(root / "usr/lib/systemd/system");
             // An existing destination with keep_existing set: the answer is false, the file is
             // untouched, and one info event is logged.
             std::ofstream(root / "usr/lib/systemd/system/dirodazi.service") << "mine";
         },
         false,
         {"usr", "usr/lib", "usr/lib/systemd", "usr/lib/systemd/system",
          "usr/lib/systemd/system/dirodazi.service"},
         {"info update: keeping the existing file path=<root>/usr/lib/systemd/system/"
          "dirodazi.service"}},
        {"kept file missing",
         "usr/lib/systemd/user/veltaro.service",
         true,
         [](const fs::path& payload, const fs::path&) {
             fs::create_directories(payload / "usr/lib/systemd/user");
             // With keep_existing set but no destination yet, the file is written as usual.
             std::ofstream(payload / "usr/lib/systemd/user/veltaro.service") << "new";
         },
         true,
         {"usr", "usr/lib", "usr/lib/systemd", "usr/lib/systemd/user",
          "usr/lib/systemd/user/veltaro.service"},
         {}},
        {"library replaced without a previous copy",
         "usr/lib/veltaro-agent/libfoo.so",
         false,
         [](const fs::path& payload, const fs::path& root) {
             fs::create_directories(payload / "usr/lib/veltaro-agent");
             std::ofstream(payload / "usr/lib/veltaro-agent/libfoo.so") << "new";
             fs::create_directories(root / "usr/lib/veltaro-agent");
             // Outside usr/bin/ the old file is overwritten and no .prev appears.
             std::ofstream(root / "usr/lib/veltaro-agent/libfoo.so") << "old";
         },
         true,
         {"usr", "usr/lib", "usr/lib/veltaro-agent", "usr/lib/veltaro-agent/libfoo.so"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path payload = work / "payload";
        const fs::path root = work / "root";
        fs::create_directories(payload);
        fs::create_directories(root);
        c.setup(payload, root);
        veltaro::log::Capture capture;

        auto result = detail::install_payload_file_into(root, payload, c.relative, c.keep_existing);

        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        EXPECT_EQ(*result, c.written);
        EXPECT_EQ(tree_of(root), c.root_after);
        if (c.written) {
            // A written file matches its source byte for byte.
            EXPECT_EQ(read_file(root / c.relative), read_file(payload / c.relative));
        }
        std::vector<std::string> events;
        for (std::string line : c.events) {
            // Every event listed here contains "<root>", which is replaced by the actual root.
            line.replace(line.find("<root>"), 6, root.string());
            events.push_back(line);
        }
        EXPECT_EQ(updater_events(capture), events);
    }
}

TEST(UpdaterPayloadFile, FoldersMadeUnderAnOpenUmaskAreNotWritableByOthers) {
    TempDir work;
    const fs::path payload = work / "payload";
    const fs::path root = work / "root";
    work.write("payload/usr/lib/systemd/user/veltaro.service", "unit");
    fs::create_directories(root);
    // With umask 0, folders whose mode came from the umask alone would be open to all; the 0755
    // checked below shows they are not.
    const mode_t old_mask = ::umask(0);
    auto result = detail::install_payload_file_into(root, payload,
                                                    "usr/lib/systemd/user/veltaro.service", false);
    ::umask(old_mask);
    // The old mask was restored before any assertion could end the test.
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    for (const char* folder : {"usr", "usr/lib", "usr/lib/systemd", "usr/lib/systemd/user"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((root / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
}

TEST(UpdaterPayloadFile, FailuresNameTheStepAndLeaveTheNewFile) {
    struct Case {
        const char* name;
        std::string relative;
        std::function<void(const fs::path& root)> setup;
        std::string text;  // "<root>" stands for the root folder
        const char* left;  // what stays beside the destination, relative to the root
    } cases[] = {
        {"parent folder blocked by a file", "usr/bin/dirodazi",
         [](const fs::path& root) { std::ofstream(root / "usr") << "a file"; },
         "creating <root>/usr/bin", nullptr},
        {"new file blocked by a folder", "usr/lib/systemd/system/dirodazi.service",
         [](const fs::path& root) {
             // replace_extension turns dirodazi.service into dirodazi.new; a folder of that name
             // makes the copy fail.
             fs::create_directories(root / "usr/lib/systemd/system/dirodazi.new/x");
         },
         "copying usr/lib/systemd/system/dirodazi.service", nullptr},
        {"destination is a folder", "usr/lib/veltaro-agent/libfoo.so",
         [](const fs::path& root) {
             // A non-empty folder at the destination makes the final rename fail after the .new
             // file, here libfoo.new, was written.
             fs::create_directories(root / "usr/lib/veltaro-agent/libfoo.so/x");
         },
         "installing usr/lib/veltaro-agent/libfoo.so", "usr/lib/veltaro-agent/libfoo.new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path payload = work / "payload";
        const fs::path root = work / "root";
        fs::create_directories(root);
        work.write("payload/" + c.relative, "contents");
        c.setup(root);

        auto result = detail::install_payload_file_into(root, payload, c.relative, false);

        ASSERT_FALSE(result.ok());
        std::string text = c.text;
        if (auto at = text.find("<root>"); at != std::string::npos)
            text.replace(at, 6, root.string());
        EXPECT_EQ(result.error().text(), text);
        // At least the step's context and its cause.
        EXPECT_GE(result.error().chain().size(), 2u);
        if (c.left != nullptr) {
            // The .new file stays behind with the copied contents.
            EXPECT_EQ(read_file(root / c.left), "contents");
        }
    }
}

TEST(UpdaterPayloadDir, NamesThePackageWhenThereIsNone) {
    // A found folder is passed through unchanged.
    auto found = payload_dir_or_error(fs::path("/s/payload"), "/s/daemon.tar.gz");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, fs::path("/s/payload"));
    auto none = payload_dir_or_error(std::nullopt, "/s/daemon.tar.gz");
    ASSERT_FALSE(none.ok());
    // Without one, the error names the package, not the stage.
    EXPECT_EQ(none.error().text(), "/s/daemon.tar.gz contained no payload dir");
}

TEST(UpdaterArgv, ElevatedCandidatesPrefixTheAptGetCommand) {
    // No prefix gives the pkexec arguments; {"-n"} gives the sudo ones.
    EXPECT_EQ(apt_get_argv({}, "/p.deb"),
              (std::vector<std::string>{"apt-get", "install", "-y", "/p.deb"}));
    EXPECT_EQ(apt_get_argv({"-n"}, "/p.deb"),
              (std::vector<std::string>{"-n", "apt-get", "install", "-y", "/p.deb"}));
}

}  // namespace
}  // namespace dirodazi::updater
