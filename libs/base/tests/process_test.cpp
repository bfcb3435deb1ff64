/*
 * Tests the process helpers spawn, wait, run_captured and ignore_file_size_signal against small
 * shell scripts written into a temporary bin folder placed first on PATH. spawn starts a program
 * that shares the caller's standard streams and returns its pid, and wait reaps it into an
 * ExitStatus holding an exit code or a signal. run_captured does both, reading standard output and
 * error separately with standard input from /dev/null. Tests that change signal handling, resource
 * limits or the process's own streams run inside run_in_child, so those changes stay out of the
 * test process.
 */
#include "veltaro/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::process {
namespace {

namespace fs = std::filesystem;

// Fake programs in a private folder that leads PATH.
class Process : public ::testing::Test {
  protected:
    // PATH is set before the scripts are written, and each script takes its behaviour from its
    // arguments. status exits with $1, killself sends signal $1 to its own shell, args prints each
    // argument in angle brackets, speak writes to both streams and exits 4, and nap sleeps 0.3 s
    // then exits 3.
    void SetUp() override {
        fs::create_directories(bin_);
        env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
        program("status", "exit \"$1\"\n");
        program("killself", "kill -\"$1\" $$\nsleep 5\nexit 0\n");
        program("args", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
        program("speak", "echo out-line\necho err-line >&2\nexit 4\n");
        program("nap", "sleep 0.3\necho rested\nexit 3\n");
    }

    void program(const std::string& name, const std::string& body) {
        // Each script gets a shebang and mode 0755 so spawn can execute it. A failed ASSERT here
        // returns only from this helper.
        auto path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    testing::ScopedEnv env_;
    testing::TempDir dir_;
    // bin_ is built from dir_, and members are initialised in declaration order, so dir_ must stay
    // declared above bin_.
    fs::path bin_ = dir_ / "bin";
};

// An ExitStatus holds either a code or a signal. A normal exit gives the code and no signal, and
// death by a signal gives the signal and no code. Each case runs once through spawn plus wait and
// once through run_captured, and both must report the same status.
TEST_F(Process, ExitCodesAndSignalsAreReported) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        ExitStatus expected;
    } cases[] = {
        {"exit 0", "status", {"0"}, {0, std::nullopt}},
        {"exit 1", "status", {"1"}, {1, std::nullopt}},
        {"exit 42", "status", {"42"}, {42, std::nullopt}},
        {"exit 255", "status", {"255"}, {255, std::nullopt}},
        {"killed by SIGKILL", "killself", {"KILL"}, {std::nullopt, SIGKILL}},
        {"killed by SIGTERM", "killself", {"TERM"}, {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pid = spawn(c.program, c.args);
        ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
        EXPECT_GT(*pid, 0);
        auto status = wait(*pid);
        ASSERT_TRUE(status.ok()) << status.error().chain_text();
        EXPECT_EQ(*status, c.expected);
        // Comparing an empty optional code with 0 yields false, so signalled runs must not count
        // as success.
        EXPECT_EQ(status->success(), c.expected.code == 0);

        auto captured = run_captured(c.program, c.args);
        ASSERT_TRUE(captured.ok()) << captured.error().chain_text();
        EXPECT_EQ(captured->status, c.expected);
    }
}

// Arguments go straight to the program with no shell in between. Spaces, empty strings, leading
// dashes, $, *, backticks, semicolons, newlines and quotes must each arrive unchanged as one argv
// entry.
TEST_F(Process, ArgumentsReachTheProgramVerbatim) {
    const std::vector<std::string> args = {
        "a b", "", "-n", "--help", "$HOME", "*", "`id`", "semi;colon", "line\nbreak", "q\"u'o\\te",
    };
    std::string expected;
    for (const auto& arg : args)
        expected += "<" + arg + ">\n";

    auto found = run_captured("args", args);
    ASSERT_TRUE(found.ok()) << found.error().chain_text();
    EXPECT_EQ(found->out, expected);
    EXPECT_EQ(found->err, "");
    EXPECT_TRUE(found->status.success());

    // A name with a slash is used as a path, PATH or not.
    env_.set("PATH", "/usr/bin:/bin");
    // PATH no longer holds the fake bin, so this run succeeds only because a name with a slash is
    // used directly.
    auto by_path = run_captured((bin_ / "args").string(), {"x y"});
    ASSERT_TRUE(by_path.ok()) << by_path.error().chain_text();
    EXPECT_EQ(by_path->out, "<x y>\n");
}

// A program that cannot start gives an error, not an exit status. The top text is "spawning" plus
// the name as given, embedded NUL included. The last chain entry gives the reason: the system
// message for a missing file, or a note about a NUL byte.
TEST_F(Process, ProgramsThatCantStartAreErrorsNamingThem) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string text;
        std::string reason;
    } cases[] = {
        {"not on PATH",
         "veltaro-no-such-program",
         {},
         "spawning veltaro-no-such-program",
         "No such file or directory"},
        {"missing path",
         "/nonexistent/veltaro/prog",
         {},
         "spawning /nonexistent/veltaro/prog",
         "No such file or directory"},
        {"NUL in an argument",
         "args",
         {std::string("a\0b", 3)},
         "spawning args",
         "an argument holds a NUL byte"},
        {"NUL in the name",
         std::string("args\0x", 6),
         {},
         std::string("spawning args\0x", 15),
         "the program name holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes through both entry points, which must report identical errors.
        for (bool capture : {false, true}) {
            std::optional<Error> error;
            if (capture) {
                auto r = run_captured(c.program, c.args);
                if (!r.ok())
                    error = r.error();
            } else {
                auto r = spawn(c.program, c.args);
                if (!r.ok())
                    error = r.error();
            }
            ASSERT_TRUE(error.has_value()) << (capture ? "run_captured" : "spawn");
            EXPECT_EQ(error->text(), c.text);
            EXPECT_EQ(error->chain().back(), c.reason);
        }
    }
}

// The first wait reaps the child, so the pid no longer belongs to a child of this process. The
// second wait fails with the system's ECHILD text and names the pid.
TEST_F(Process, WaitingTwiceForOneChildFails) {
    auto pid = spawn("status", {"0"});
    ASSERT_TRUE(pid.ok());
    ASSERT_TRUE(wait(*pid).ok());
    auto again = wait(*pid);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "waiting for process " + std::to_string(*pid));
    EXPECT_EQ(again.error().chain().back(), "No child processes");
}

// speak writes into the test child's own streams, so its lines land in run.out and run.err. Its
// exit code 4 becomes the run's exit code. 90 marks a failed spawn, 91 a signal death and 92 a
// failed wait.
TEST_F(Process, SpawnedProgramsInheritTheStandardStreams) {
    auto run = testing::run_in_child([] {
        auto pid = spawn("speak", {});
        if (!pid)
            return 90;
        auto status = wait(*pid);
        return status ? status->code.value_or(91) : 92;
    });
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.out, "out-line\n");
    EXPECT_EQ(run.err, "err-line\n");
}

TEST_F(Process, CapturedRunsReadDevNullAndKeepTheStreamsApart) {
    // readlink on descriptor 0 shows that standard input is /dev/null, so cat sees end of file at
    // once instead of waiting for input.
    program("stdin", "readlink /proc/self/fd/0\ncat\necho done >&2\n");
    auto found = run_captured("stdin", {});
    ASSERT_TRUE(found.ok()) << found.error().chain_text();
    EXPECT_EQ(found->out, "/dev/null\n");
    EXPECT_EQ(found->err, "done\n");
    auto speak = run_captured("speak", {});
    ASSERT_TRUE(speak.ok());
    EXPECT_EQ(speak->out, "out-line\n");
    EXPECT_EQ(speak->err, "err-line\n");
    EXPECT_EQ(speak->status.code, 4);
}

TEST_F(Process, CapturedRunsDrainBothStreamsAtOnce) {
    // Fills standard error far beyond a pipe's capacity before writing any
    // standard output, then goes back to standard error: reading one stream
    // to its end before the other would block both sides for good.
    program("flood",
            "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
            "head -c 2097152 /dev/zero | tr '\\0' o\n"
            "printf tail >&2\n");
    ::alarm(60);  // a deadlock ends the test instead of hanging it
    auto found = run_captured("flood", {});
    ::alarm(0);
    ASSERT_TRUE(found.ok()) << found.error().chain_text();
    EXPECT_TRUE(found->status.success());
    // 1 MiB of 'e' and 2 MiB of 'o' must come back whole. The trailing "tail" on standard error
    // proves that stream was still read after standard output ended.
    EXPECT_EQ(found->out, std::string(2097152, 'o'));
    EXPECT_EQ(found->err, std::string(1048576, 'e') + "tail");
}

// Reads one "SigXxx:" line of a /proc status text as a bit set.
unsigned long long signal_set(const std::string& status, const std::string& key) {
    // A missing key yields all bits set, so the checks below fail rather than pass when the line
    // is absent.
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 acts as a prefix test. The hex digits after the colon are parsed
        // in base 16, and stoull skips the leading whitespace.
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
    return ~0ull;
}

// The parent blocks SIGTERM and SIGUSR1 and ignores SIGPIPE and SIGXFSZ, which a child would
// otherwise inherit. Each spawned cat prints its own /proc status, and both forms must show no
// blocked signals and neither SIGPIPE nor SIGXFSZ ignored.
TEST_F(Process, ChildrenStartWithAnEmptySignalMaskAndDefaultSigpipeAndSigxfsz) {
    auto run = testing::run_in_child([] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGUSR1);
        if (::sigprocmask(SIG_BLOCK, &block, nullptr) != 0)
            return 90;
        if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR || !ignore_file_size_signal())
            return 91;
        // The inherited-streams form writes the child's status to our stdout,
        // the captured form hands it back; print both.
        auto pid = spawn("cat", {"/proc/self/status"});
        if (!pid || !wait(*pid))
            return 92;
        std::fputs("--captured--\n", stdout);
        auto captured = run_captured("cat", {"/proc/self/status"});
        if (!captured)
            return 93;
        std::fputs(captured->out.c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto split = run.out.find("--captured--\n");
    ASSERT_NE(split, std::string::npos);
    // /proc signal masks hold signal n at bit n-1, so SIGPIPE (13 on Linux) is bit 12.
    const unsigned long long sigpipe_bit = 1ull << (SIGPIPE - 1);
    const unsigned long long sigxfsz_bit = 1ull << (SIGXFSZ - 1);
    // The first part is the inherited-stream run and the second the captured one. The marker line
    // stays at the head of the second part but holds no Sig keys.
    for (const std::string& status : {run.out.substr(0, split), run.out.substr(split)}) {
        EXPECT_EQ(signal_set(status, "SigBlk"), 0u);
        EXPECT_EQ(signal_set(status, "SigIgn") & sigpipe_bit, 0u);
        EXPECT_EQ(signal_set(status, "SigIgn") & sigxfsz_bit, 0u);
    }
}

TEST_F(Process, WithSigxfszIgnoredAWritePastTheFileSizeLimitFailsAndTheProcessLives) {
    // A child with a file-size limit of 4 KiB writes 8 KiB: with the signal
    // ignored the write fails with EFBIG, without it the signal ends it.
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "default action");
        testing::TempDir dir;
        const fs::path file = dir / "out.bin";
        auto run = testing::run_in_child([&] {
            if (ignored && !ignore_file_size_signal())
                return 90;
            // Soft and hard limits are both 4096 bytes, half of what the write below attempts.
            const rlimit limit{4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 91;
            file_io::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (!fd.valid())
                return 92;
            // write_all must fail here. With the signal ignored, its error text goes to standard
            // output for the parent to compare.
            auto written = file_io::write_all(fd.get(), std::string(8192, 'x'));
            if (written.ok())
                return 93;
            std::fputs(written.error().text().c_str(), stdout);
            return 0;
        });
        if (ignored) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.out, "File too large");
        } else {
            // A child ended by a signal has no exit code, and run_in_child reports it as -1.
            EXPECT_EQ(run.exit_code, -1);  // ended by the signal
        }
        // In both cases the file stops exactly at the 4096-byte limit.
        EXPECT_EQ(fs::file_size(file), 4096u);
    }
}

// Counter bumped by the SIGALRM handler. volatile sig_atomic_t is the type a handler may write.
volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) {
    g_alarms = g_alarms + 1;
}

// A 10 ms interval timer fires repeatedly during each 0.3 s nap. Because SA_RESTART is not set,
// each signal can make a blocking call fail with EINTR. wait and run_captured must retry and still
// return exit code 3 and the captured text.
TEST_F(Process, WaitsResumeAfterInterruptingSignals) {
    auto run = testing::run_in_child([] {
        struct sigaction action {};
        action.sa_handler = count_alarm;
        action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGALRM, &action, nullptr) != 0)
            return 90;
        struct itimerval every_10ms {};
        every_10ms.it_interval.tv_usec = 10000;
        every_10ms.it_value.tv_usec = 10000;
        if (::setitimer(ITIMER_REAL, &every_10ms, nullptr) != 0)
            return 91;

        auto pid = spawn("nap", {});
        if (!pid)
            return 92;
        auto status = wait(*pid);
        if (!status || status->code != 3)
            return 1;
        // The count is taken between the two runs, so the final check can show that signals
        // arrived during both.
        int after_wait = g_alarms;
        auto captured = run_captured("nap", {});
        if (!captured || captured->status.code != 3 || captured->out != "rested\n")
            return 2;

        struct itimerval off {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        if (after_wait == 0 || g_alarms == after_wait)
            return 3;  // the signals did arrive
        return 0;
    });
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Only the spawned nap writes to the child's own standard output; the captured run's text
    // stays in captured->out, so "rested" appears once.
    EXPECT_EQ(run.out, "rested\n");
}

}  // namespace
}  // namespace veltaro::process
