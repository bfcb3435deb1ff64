#pragma once
// Drives the second wizard process of the install lock's tests
// (install_peer.cpp) from a test: starts it with this process's
// environment, reads what it says, ends it or kills it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

#ifndef VELTARO_INSTALL_PEER
#error "VELTARO_INSTALL_PEER must name the second wizard process"
#endif

namespace veltaro::testing {

// Variables a peer gets in place of this process's: "NAME" → its value, or
// none to leave it unset.
using PeerEnv = std::map<std::string, std::optional<std::string>>;

// A second wizard process of this user, installing from `server`, its
// standard input and output on pipes; `tmpdir` replaces its TMPDIR, `vars`
// replace the variables they name.
class Peer {
  public:
    Peer(const std::string& server, const std::optional<std::filesystem::path>& tmpdir,
         const PeerEnv& vars = {}) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        PeerEnv replaced = vars;
        if (tmpdir)
            replaced["TMPDIR"] = tmpdir->string();
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry = *e;
            if (!replaced.contains(std::string(entry.substr(0, entry.find('=')))))
                env.emplace_back(entry);
        }
        for (const auto& [name, value] : replaced) {
            if (value)
                env.push_back(name + "=" + *value);
        }
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = VELTARO_INSTALL_PEER;
        std::string target = server;
        char* argv[] = {program.data(), target.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_peer_ = in[1];
        from_peer_ = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the peer: " + std::to_string(rc));
    }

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
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{from_peer_, POLLIN, 0};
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
        to_peer_ = -1;
        return reap();
    }

    // Kills it with SIGKILL, as a crash would end it, and waits until it is
    // gone.
    void kill() {
        ::kill(pid_, SIGKILL);
        reap();
    }

  private:
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int to_peer_ = -1;
    int from_peer_ = -1;
};

}  // namespace veltaro::testing
