/*
 * Takes an exclusive flock on a file from a forked child process, so a test sees the file held by
 * another process. The child opens the file, tries a non-blocking lock, reports y or n over a
 * close-on-exec pipe and then pauses until it is killed. The constructor waits for that byte and
 * throws unless it is y. kill sends SIGKILL and reaps the child, and the destructor calls it.
 */
#include "veltaro/testing/held_by_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace veltaro::testing {

HeldByPeer::HeldByPeer(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("held by peer: pipe2 failed");
    // Built before fork, so the child need not allocate to get the name.
    const std::string name = path.string();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("held by peer: fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::close(ready[0]);
        const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        char said = 'n';
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            said = 'y';
        (void)!::write(ready[1], &said, 1);
        if (said != 'y')
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &said, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1 || said != 'y') {
        kill();
        throw std::runtime_error("held by peer: could not hold " + name);
    }
}

HeldByPeer::~HeldByPeer() {
    kill();
}

void HeldByPeer::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace veltaro::testing
