// The small disk of tests/support where tests run: an ordinary account,
// root where "/" is no mount point (a chroot), and a process that can have
// no private mount at all. Each case runs in a child process of its own,
// which enters the namespaces, the folder and the account the case needs;
// where the system gives it none of them, the case is skipped.

#include "veltaro/testing/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// What a case's child reports when the case can't be set up here.
constexpr std::string_view kSkip = "skip: ";

// The system refuses what a case needs to be set up. Its reason reads as
// the small disk's own ("small disk: no private mount can be had here: …").
struct CannotSetUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void cannot(const std::string& what) {
    throw CannotSetUp("small disk: no private mount can be had here: " + what + ": " +
                      std::strerror(errno));
}

// The reason the small disk gave when it skipped the running test.
std::string skip_reason() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).skipped())
            return result->GetTestPartResult(i).message();
    }
    return "small disk: no private mount can be had here";
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out)
        cannot("writing " + path);
}

// Runs `body` in a child process; answers what it reported ("" when all
// went well, kSkip and why when the case can't be set up here).
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // What the child's test framework prints stays out of the test's output.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0)
            ::dup2(null_fd, STDOUT_FILENO);
        std::string report;
        try {
            report = body();
        } catch (const CannotSetUp& e) {
            report = std::string(kSkip) + e.what();
        } catch (const std::exception& e) {
            report = std::string("threw: ") + e.what();
        }
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return report + " (the child ended with status " + std::to_string(status) + ")";
    return report;
}

// The case `body` runs in a child: passes on an empty report, is skipped
// when the case can't be set up here.
void run_case(const std::function<std::string()>& body) {
    const std::string report = in_child(body);
    if (report.starts_with(kSkip))
        GTEST_SKIP() << report.substr(kSkip.size());
    EXPECT_EQ(report, "");
}

// Enters a mount namespace of this process's own in which it may mount
// and chroot: root's own, or one in a user namespace that maps this
// process's user and group to `inner_uid` and `inner_gid` (every
// capability there, until capset).
void enter_namespaces(uid_t inner_uid, gid_t inner_gid) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            cannot("unshare(CLONE_NEWNS)");
        return;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        cannot("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(inner_uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(inner_gid) + " " + std::to_string(gid) + " 1");
}

// Makes `jail` (with a /tmp open to all) the root of this process; "/" is
// then no mount point.
void chroot_into(const fs::path& jail) {
    // Whatever is mounted from here on stays in this namespace, where "/"
    // is a mount point (where it isn't, the test already runs in a chroot).
    (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0)
        fail("chroot");
    ::setenv("TMPDIR", "/tmp", 1);
}

void drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, data) != 0)
        fail("capset");
}

// The capabilities in effect, as /proc/self/status shows them.
std::string effective_capabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("CapEff:"))
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "?";
}

std::string entries_in(const fs::path& folder) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(folder))
        names += " " + entry.path().filename().string();
    return names;
}

// What a mounted disk must be: a tmpfs of the test's user, there to write.
std::string check_mounted(const SmallDisk& disk) {
    if (!disk.mounted())
        return "not mounted";
    struct statfs st {};
    if (::statfs(disk.path().c_str(), &st) != 0 || st.f_type != TMPFS_MAGIC)
        return "not a tmpfs";
    if (disk.free_bytes() == 0 || disk.free_bytes() > (1u << 20))
        return "free bytes " + std::to_string(disk.free_bytes());
    std::ofstream(disk / "file") << "on the disk";
    if (read_file(disk / "file") != "on the disk")
        return "can't write on it";
    return "";
}

class SmallDiskWhere : public ::testing::Test {
  protected:
    SmallDiskWhere() {
        // Open to the unprivileged account root's case turns into.
        ::chmod(tmp_.path().c_str(), 0755);
        fs::create_directories(jail() / "tmp");
        ::chmod((jail() / "tmp").c_str(), 01777);
    }
    fs::path jail() const { return tmp_ / "jail"; }

  private:
    TempDir tmp_;
};

// Permission checks stay an ordinary account's: the user namespace's
// capabilities are none in effect once the disk stands, and none after it.
TEST_F(SmallDiskWhere, AnOrdinaryAccountMountsItWithoutACapabilityInEffect) {
    const fs::path open_tmp = jail() / "tmp";
    run_case([&]() -> std::string {
        // As a program started by that account is: its /proc files its own.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                 ::setuid(kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0))
            cannot("becoming an ordinary account");
        ::setenv("TMPDIR", open_tmp.c_str(), 1);
        {
            SmallDisk disk(1 << 20);
            if (!disk.mounted() && ::testing::Test::IsSkipped())
                return std::string(kSkip) + skip_reason();
            if (std::string bad = check_mounted(disk); !bad.empty())
                return bad;
            if (effective_capabilities() != "0000000000000000")
                return "capabilities in effect: " + effective_capabilities();
            fs::create_directory(disk / "read-only");
            ::chmod((disk / "read-only").c_str(), 0500);
            if (::mkdir((disk / "read-only" / "x").c_str(), 0700) == 0 || errno != EACCES)
                return "wrote in a read-only folder";
        }
        if (effective_capabilities() != "0000000000000000")
            return "capabilities in effect afterwards: " + effective_capabilities();
        return entries_in(open_tmp);
    });
}

TEST_F(SmallDiskWhere, RootWhereTheRootFolderIsNoMountPointMountsIt) {
    const fs::path jail_path = jail();
    run_case([&]() -> std::string {
        enter_namespaces(0, 0);
        chroot_into(jail_path);
        {
            SmallDisk disk(1 << 20);
            if (std::string bad = check_mounted(disk); !bad.empty())
                return bad;
        }
        return entries_in("/tmp");
    });
}

TEST_F(SmallDiskWhere, NoPrivateMountAtAllSkipsTheTestAndLeavesNothing) {
    fs::path tmp = jail() / "tmp";
    run_case([&]() -> std::string {
        // An ordinary account in a chroot gets no user namespace; root
        // without its capabilities no mount namespace. Where the system
        // gives no namespace to begin with, it gives the disk none either.
        try {
            enter_namespaces(::geteuid(), ::getegid());
            chroot_into(tmp.parent_path());
            tmp = "/tmp";
            drop_capabilities();
        } catch (const CannotSetUp&) {
            ::setenv("TMPDIR", tmp.c_str(), 1);
        }
        {
            SmallDisk disk(1 << 20);
            if (disk.mounted())
                return "mounted";
            if (!::testing::Test::IsSkipped())
                return "not skipped";
            try {
                (void)disk.path();
                return "a path without a disk";
            } catch (const std::logic_error&) {
            }
        }
        return entries_in(tmp);
    });
}

}  // namespace
}  // namespace veltaro::testing
