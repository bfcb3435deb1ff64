/*
 * Starts a fixture program with posix_spawn in a process group of its own, with standard input
 * from /dev/null and output appended to the chosen files, then waits for it, stops it and reaps
 * it. A Child owns one pid until stop or a move hands it on. wait_for records the decoded exit
 * status once, so later calls and stop can see that the child has ended. read_line and slurp read
 * a child's pipe one line at a time and a file whole.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace veltaro::e2e {

namespace {

// Pointers into `items` for posix_spawn's argv and envp, ending in the null pointer those lists
// need. They stay valid only while `items` lives unchanged, which is why the constructor first
// copies the options into locals.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Turns a waitpid status into one exit code: a normal exit gives its code, a signal gives 128 plus
// its number (SIGTERM, 15, gives 143), and anything else gives -1.
int decode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Child::Child(const ChildOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are opened in the child only, so the test's own descriptors stay as
    // they are. Opening in append mode keeps what earlier children wrote to the same file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = options.out ? options.out->string() : "/dev/null";
    std::string err = options.err ? options.err->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The given descriptor lands on 3 in the child, where Xvfb's "-displayfd 3" writes.
    if (options.pass_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An empty signal mask and every signal back to its default, so signals the test blocks or
    // ignores don't carry over into the child.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets
    // stop reach everything it starts by signalling -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = options.env;
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);
    // posix_spawn answers an error number rather than setting errno, hence strerror(rc).
    int rc =
        posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("starting " + argv.at(0) + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    stop();
}

// The moved-from object gets pid -1, so its destructor's stop does nothing and only one object
// signals the group.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Ends whatever this object held before it takes over the other's child.
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

// Polls waitpid without blocking, every 5 ms, until the child has ended or `timeout` passes; a
// zero timeout checks once. The status is cached because a pid can be reaped only once, and with
// no child the cached status (or nullopt) is answered.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return status_;
    if (status_)
        return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode(status);
            return status_;
        }
        // EINTR is retried; any other error answers nullopt, the same as a child still running.
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::stop() {
    if (pid_ <= 0)
        return;
    // The whole group: helpers of the child go with it, even when the child
    // itself has already ended.
    ::kill(-pid_, SIGTERM);
    // A child that has already ended skips the wait, but its group still gets both signals. Each
    // wait lasts up to 3 s, so stop takes about 6 s at most. The last SIGKILL is sent every time
    // and reaches helpers that ignored SIGTERM or outlived the child.
    if (!status_ && !wait_for(std::chrono::milliseconds(3000))) {
        ::kill(-pid_, SIGKILL);
        (void)wait_for(std::chrono::milliseconds(3000));
    }
    ::kill(-pid_, SIGKILL);
    // Marks the object as holding nothing, so a second stop or the destructor returns at once;
    // status_ is kept for wait_for.
    pid_ = -1;
}

int run_to_end(const ChildOptions& options, std::chrono::milliseconds timeout) {
    // The child's destructor stops it on the way out, also when the throw below leaves because it
    // didn't end in time.
    Child child(options);
    auto code = child.wait_for(timeout);
    if (!code)
        throw std::runtime_error(options.argv.at(0) + " did not end in time");
    return *code;
}

// Reads one byte at a time so nothing after the newline is taken from the pipe; the line is
// answered without its '\n'. A poll that times out or is interrupted loops back to the deadline
// check, which throws once no time is left.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("no line from a fixture in time (got \"" + line + "\")");
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0)
            continue;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        // End of file (0) and a read error both mean no line will come.
        if (n <= 0)
            throw std::runtime_error("a fixture closed its pipe before a line (got \"" + line +
                                     "\")");
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string slurp(const std::filesystem::path& file) {
    // A file that can't be opened gives "" without a throw, since the iterator of a failed stream
    // starts at its end.
    std::ifstream in(file, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The stream library throws from a read that fails, as a /proc
        // entry's does once its process has ended meanwhile.
        return "";
    }
}

}  // namespace veltaro::e2e
