// One install per user: the install slot is held across processes by the
// install lock, so two wizards of one home never install at once, whatever
// their temporary folders. The other wizard is a real second process
// (install_peer.cpp) that says on a pipe when it holds the lock.

#include "veltaro/wizard_core/install_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_fixture.hpp"

// The process environment, copied for the peer with only TMPDIR changed.
extern char** environ;

#ifndef VELTARO_INSTALL_PEER
#error "VELTARO_INSTALL_PEER must name the second wizard process"
#endif

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::Gate;
using testing::PublishedArtifact;
using testing::RecordingChannel;
using testing::Reply;

// A second wizard process of this user, installing from `server`, its
// standard input and output on pipes; `tmpdir` replaces its TMPDIR.
class Peer {
  public:
    // Two pipes carry lines between the processes: the test writes to the peer's input and reads
    // the peer's output.
    Peer(const std::string& server, const std::optional<fs::path>& tmpdir) {
        int in[2];
        int out[2];
        // O_CLOEXEC closes every original pipe end in the peer at exec. Only the copies made onto
        // its standard input and output survive, since dup2 does not copy the flag. That is why
        // the peer sees end of input once finish closes the test's end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        std::vector<std::string> env;
        // Every variable is kept except TMPDIR when a replacement is given; 7 is the length of
        // `TMPDIR=`.
        for (char** e = environ; *e != nullptr; ++e) {
            if (!tmpdir || std::string_view(*e).substr(0, 7) != "TMPDIR=")
                env.emplace_back(*e);
        }
        if (tmpdir)
            env.push_back("TMPDIR=" + tmpdir->string());
        // Pointers into `env`, which must outlive the spawn. The list ends with nullptr, as exec
        // requires.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Mutable copies, since argv takes char*. The peer gets the server origin as its one
        // argument.
        std::string program = VELTARO_INSTALL_PEER;
        std::string target = server;
        char* argv[] = {program.data(), target.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn returns an error number instead of setting errno.
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_peer_ = in[1];
        from_peer_ = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the peer: " + std::to_string(rc));
    }

    // A peer not yet reaped is killed and reaped, so a failing test leaves no stray process
    // holding the lock.
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        ::close(to_peer_);
        ::close(from_peer_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line it says; "<nothing>" when it ends or says nothing for a
    // minute (a bound on a failing test, not a timing).
    std::string next_line() {
        // One byte per read, so nothing past the newline is taken from the pipe and no buffer has
        // to survive between calls.
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{from_peer_, POLLIN, 0};
            // A timeout, a read error, or end of file (read returns 0) all give `<nothing>`, and
            // the partial line read so far is dropped.
            if (::poll(&p, 1, 60'000) != 1 || ::read(from_peer_, &c, 1) != 1)
                return "<nothing>";
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Ends its standard input; its exit code.
    int finish() {
        ::close(to_peer_);
        // Marked closed so that the destructor does not close the descriptor a second time.
        to_peer_ = -1;
        return reap();
    }

    // Kills it, as a crash would end it, and waits until it is gone.
    void kill() {
        ::kill(pid_, SIGKILL);
        // Reaped at once, which clears pid_ so the destructor does not signal the id again.
        reap();
    }

  private:
    // Retries waitpid when a signal interrupts it. The result is the exit code, or 128 plus the
    // signal number for a killed peer: SIGKILL, 9, gives 137. pid_ is cleared so that nothing
    // kills or waits on it again.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // -1 when no process is owned or it has already been reaped.
    pid_t pid_ = -1;
    // -1 once finish has closed the peer's input.
    int to_peer_ = -1;
    int from_peer_ = -1;
};

// Fixture for the lock tests: a published release, a recording channel, and helpers around one
// install call.
class InstallLock : public testing::PipelineFixture {
  protected:
    // The base SetUp must run first; the channel reference made last is what install splices into
    // onEvent.
    void SetUp() override {
        PipelineFixture::SetUp();
        artifact = PublishedArtifact::of(testing::release_archive("veltaro-1.0", "1.0"));
        service().publish("linux-x86_64", artifact);
        channel_ref = shell.add_channel(channel);
    }

    // The download waits until `gate` opens.
    void hold_downloads(const std::shared_ptr<Gate>& gate) {
        service().set_download_reply(
            artifact.uri, Reply::text(200, artifact.bytes, "application/x").held_by(gate));
    }

    // A tunnel-role install against the fake service, with the channel reference spliced raw as
    // onEvent. It returns without waiting, and the answer arrives through the invocation.
    FakeShell::Invocation install() {
        return shell.call("cmd_install", R"({"role":"tunnel-client","server":")" +
                                             service().origin() +
                                             R"(","token":"a.b.c","deviceName":"lab-pc",)"
                                             R"("onEvent":)" +
                                             channel_ref + "}");
    }

    // Polls for about ten seconds, 2000 times 5 ms, so that a slot given back just after the
    // answer does not fail the test.
    static void wait_for_free_slot() {
        for (int i = 0; i < 2000 && install_run::slot_taken(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(install_run::slot_taken());
    }

    // The default lock path under the fixture's home, while XDG_DATA_HOME is unset.
    fs::path lock_file() const {
        return home() / ".local" / "share" / "veltaro-setup" / "install.lock";
    }

    PublishedArtifact artifact;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::string channel_ref;
};

TEST_F(InstallLock, TheLockIsBesideTheStateFile) {
    EXPECT_EQ(install_run::install_lock_path().value(), lock_file());
    // Setting XDG_DATA_HOME moves the lock into that folder.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    EXPECT_EQ(install_run::install_lock_path().value(),
              tmp / "data" / "veltaro-setup" / "install.lock");
}

TEST_F(InstallLock, AnotherWizardInstallingRefusesThisOneWhateverTheTemporaryFolders) {
    const struct {
        const char* name;
        std::optional<fs::path> peer_tmpdir;
    } cases[] = {
        {"one TMPDIR", std::nullopt},
        {"a TMPDIR each", tmp / "peer-tmp"},
    };
    fs::create_directories(tmp / "peer-tmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        // A fresh gate per case, so the previous case's opened gate does not let this download
        // through.
        hold_downloads(gate);
        const auto requests_before = service().server().requests().size();
        Peer peer(service().origin(), c.peer_tmpdir);
        // The peer holds the lock once it says `running`.
        ASSERT_EQ(peer.next_line(), "running");
        ASSERT_TRUE(
            service().server().wait_for_requests(requests_before + 2, std::chrono::seconds(30)));

        // Refused at once, as by a second call of one process: no event, no
        // request, and the slot is free again.
        const auto replay_before = testing::replay_texts();
        const auto messages_before = channel->messages().size();
        // Refused synchronously: the answer is in the sink without waiting.
        auto refused = install();
        EXPECT_EQ(refused.sink->answers(),
                  (std::vector<PageAnswer>{{false, "an install is already running"}}));
        EXPECT_FALSE(install_run::slot_taken());
        EXPECT_EQ(channel->messages().size(), messages_before);
        EXPECT_EQ(testing::replay_texts(), replay_before);
        EXPECT_EQ(service().server().requests().size(), requests_before + 2);

        // The peer's install ends and gives the lock back with its slot,
        // while the peer still runs: this one's install goes through.
        gate->open();
        // The peer's install has ended and given its lock back, though the peer still runs.
        ASSERT_EQ(peer.next_line(), "answer ok");
        auto answer = install().wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->payload;
        wait_for_free_slot();
        // Closing its input ends the peer, which must exit with 0.
        EXPECT_EQ(peer.finish(), 0);
    }
}

TEST_F(InstallLock, ThisWizardInstallingRefusesAnotherOneUntilItsSlotIsFree) {
    auto gate = std::make_shared<Gate>();
    hold_downloads(gate);
    auto first = install();
    ASSERT_TRUE(service().server().wait_for_requests(2, std::chrono::seconds(30)));
    {
        Peer peer(service().origin(), std::nullopt);
        // Refused without a `running` line while this process holds the lock.
        EXPECT_EQ(peer.next_line(), "answer error an install is already running");
        EXPECT_EQ(peer.finish(), 0);
    }
    EXPECT_EQ(service().server().requests().size(), 2u);

    gate->open();
    auto answer = first.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    wait_for_free_slot();
    // This process runs on; its lock went with its slot.
    Peer next(service().origin(), std::nullopt);
    EXPECT_EQ(next.next_line(), "running");
    EXPECT_EQ(next.next_line(), "answer ok");
    EXPECT_EQ(next.finish(), 0);
}

TEST_F(InstallLock, AWizardThatDiesGivesTheLockBack) {
    auto gate = std::make_shared<Gate>();
    hold_downloads(gate);
    {
        Peer peer(service().origin(), std::nullopt);
        ASSERT_EQ(peer.next_line(), "running");
        EXPECT_EQ(install().sink->answers(),
                  (std::vector<PageAnswer>{{false, "an install is already running"}}));
        // Killed while it still holds the lock, leaving no chance to release it.
        peer.kill();
    }
    // Opened only after the kill, because this process's download is held too.
    gate->open();
    auto answer = install().wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
}

TEST_F(InstallLock, ALockThatCannotBeTakenRefusesTheStartSayingWhy) {
    const fs::path lock = lock_file();
    const fs::path folder = lock.parent_path();
    const fs::path elsewhere = tmp / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string text;
    } cases[] = {
        {"a link planted at the lock file",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(elsewhere, lock);
         },
         "cannot start the install: taking the install lock " + lock.string() +
             ": Too many levels of symbolic links"},
        {"a folder at the lock file", [&] { fs::create_directories(lock); },
         "cannot start the install: taking the install lock " + lock.string() + ": Is a directory"},
        {"a file in place of the data folder",
         [&] {
             fs::create_directories(folder.parent_path());
             // An empty file where the lock folder should be, so creating the folder fails.
             tmp.write(fs::relative(folder, tmp.path()).string(), "");
         },
         "cannot start the install: creating the install lock folder " + folder.string() +
             ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case plants its obstacle on a clean path.
        fs::remove_all(folder);
        c.plant();
        auto refused = install();
        EXPECT_EQ(refused.sink->answers(), (std::vector<PageAnswer>{{false, c.text}}));
        EXPECT_FALSE(install_run::slot_taken());
        EXPECT_FALSE(fs::exists(elsewhere));  // nothing made through the link
    }
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_TRUE(service().server().requests().empty());

    // Once the lock can be had, the install runs.
    fs::remove_all(folder);
    auto answer = install().wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    // The lock made once the obstacles are gone is a regular file, not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

}  // namespace
}  // namespace veltaro
