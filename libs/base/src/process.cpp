/*
 * Starts child processes with posix_spawnp, either to be waited for later or with stdout and
 * stderr captured. run_captured builds two pipes and adds file actions that put /dev/null on stdin
 * and the pipe write ends on fds 1 and 2. It spawns through start, closes its own write ends,
 * drains both read ends with poll until end of file, then reaps the child. Fd, SpawnAttr and
 * FileActions release what they hold when destroyed, so early error returns leave no descriptor or
 * spawn object behind. Failures come back as Error values whose context names the program.
 */
#include "veltaro/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "veltaro/base/utf8.hpp"

// Passed to posix_spawnp, so the child inherits this process's environment.
extern char** environ;

namespace veltaro::process {

namespace {

// Program names may not be valid UTF-8, so they pass through utf8::lossy before they appear in
// error text.
std::string display(const std::string& program) {
    return utf8::lossy(program);
}

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor if there is one, then takes `fd`; called with no argument it
    // only closes.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe whose ends are both above the standard streams, so
// that placing the write end on fd 1 or 2 in the child never clobbers the
// other pipe. Returns the errno on failure.
int make_pipe(Pipe& out) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0)
        return errno;
    // Wrapping both ends at once means either one is closed on any early return below.
    Fd ends[2] = {Fd(raw[0]), Fd(raw[1])};
    for (Fd& end : ends) {
        if (end.get() > STDERR_FILENO)
            continue;
        // F_DUPFD_CLOEXEC picks the lowest free descriptor at or above 3 and keeps close-on-exec.
        // reset then closes the low original, e.g. if pipe2 returned 0 and 4 because stdin was
        // closed, end 0 moves to at least 3.
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return errno;
        end.reset(moved);
    }
    out.read = std::move(ends[0]);
    out.write = std::move(ends[1]);
    return 0;
}

class SpawnAttr {
  public:
    // ok_ records whether init succeeded, so the destructor only destroys an initialized attribute
    // and prepare refuses to work on one that is not.
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_)
            ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;

    // Empty signal mask, and SIGPIPE and SIGXFSZ back to their default
    // actions in the child.
    int prepare() {
        if (!ok_)
            return ENOMEM;
        sigset_t mask;
        sigset_t defaults;
        sigemptyset(&mask);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &mask))
            return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults))
            return rc;
        // Without these flags, posix_spawnp ignores the mask and the defaults set above.
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                    const posix_spawn_file_actions_t* actions) {
    auto failure = [&](std::string cause) {
        return Error(std::move(cause)).context("spawning {}", display(program));
    };
    // c_str stops at the first NUL, so an embedded NUL would cut the string short; such input is
    // rejected before spawning.
    auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (holds_nul(program))
        return failure("the program name holds a NUL byte");
    for (const auto& arg : args) {
        if (holds_nul(arg))
            return failure("an argument holds a NUL byte");
    }

    std::vector<char*> argv;
    // Two extra slots: argv[0] holds the program name and the array ends with a null pointer.
    argv.reserve(args.size() + 2);
    // posix_spawnp takes non-const char pointers. The strings in `program` and `args` stay alive
    // for the whole call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnAttr attr;
    if (int rc = attr.prepare())
        return failure(os_error_text(rc));
    pid_t pid = -1;
    // posix_spawnp searches PATH when the name has no slash, and returns an error code rather than
    // setting errno.
    int rc = ::posix_spawnp(&pid, program.c_str(), actions, attr.get(), argv.data(), environ);
    if (rc != 0)
        return failure(os_error_text(rc));
    return pid;
}

// One read of `fd` into `sink`: 0 at end of file, EAGAIN when more may
// come, otherwise the errno of the failed read.
int drain_once(int fd, std::string& sink) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(n));
            // Returns after a single successful read, so drain_both goes back to poll instead of
            // blocking on a pipe that may now be empty.
            return EAGAIN;
        }
        if (n == 0)
            return 0;
        // A read interrupted by a signal is retried; any other failure is returned.
        if (errno != EINTR)
            return errno;
    }
}

// Reads both pipes to their end, whichever has data first.
int drain_both(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        // A closed stream has fd -1, which poll skips, so both slots can stay in the array.
        std::array<pollfd, 2> fds = {pollfd{out_fd.get(), POLLIN, 0},
                                     pollfd{err_fd.get(), POLLIN, 0}};
        // A timeout of -1 waits with no limit until a stream is ready.
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        std::array<std::pair<Fd*, std::string*>, 2> streams = {std::pair{&out_fd, &out},
                                                               std::pair{&err_fd, &err}};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // revents includes POLLHUP, so at hangup the read returns 0 and the end is closed. The
            // loop stops once both ends are closed.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            int rc = drain_once(fds[i].fd, *streams[i].second);
            if (rc == 0) {
                // Setting the fd to -1 drops this stream from the next poll.
                streams[i].first->reset();
            } else if (rc != EAGAIN) {
                return rc;
            }
        }
    }
    return 0;
}

}  // namespace

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    return start(program, args, nullptr);
}

Result<ExitStatus> wait(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return Error(os_error_text(errno)).context("waiting for process {}", pid);
    // E.g. a child that called exit(3) gives {3, nullopt}, and one killed by signal 9 gives
    // {nullopt, 9}.
    if (WIFEXITED(status))
        return ExitStatus{WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status))
        return ExitStatus{std::nullopt, WTERMSIG(status)};
    // waitpid without WUNTRACED/WCONTINUED only reports terminated children.
    return make_error("waiting for process {}: unexpected status {}", pid, status);
}

Result<Output> run_captured(const std::string& program, const std::vector<std::string>& args) {
    Pipe out_pipe;
    Pipe err_pipe;
    if (int rc = make_pipe(out_pipe); rc != 0) {
        return Error(os_error_text(rc))
            .context("creating the output pipes of {}", display(program));
    }
    // If this fails, out_pipe is closed by its destructor on return.
    if (int rc = make_pipe(err_pipe); rc != 0) {
        return Error(os_error_text(rc))
            .context("creating the output pipes of {}", display(program));
    }

    FileActions actions;
    if (!actions.ok())
        return Error(os_error_text(ENOMEM)).context("spawning {}", display(program));
    posix_spawn_file_actions_t* fa = actions.get();
    // These actions run in the child between fork and exec, in the order they are added.
    if (int rc = ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        rc != 0) {
        return Error(os_error_text(rc)).context("spawning {}", display(program));
    }
    // dup2 clears close-on-exec on fds 1 and 2. The original ends are close-on-exec and above 2,
    // so they disappear at exec.
    if (int rc = ::posix_spawn_file_actions_adddup2(fa, out_pipe.write.get(), STDOUT_FILENO);
        rc != 0) {
        return Error(os_error_text(rc)).context("spawning {}", display(program));
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(fa, err_pipe.write.get(), STDERR_FILENO);
        rc != 0) {
        return Error(os_error_text(rc)).context("spawning {}", display(program));
    }

    VELTARO_TRY(pid_t pid, start(program, args, fa));
    // Only the child may hold the write ends, or the reads never see the end.
    out_pipe.write.reset();
    err_pipe.write.reset();

    Output output;
    int read_error = drain_both(out_pipe.read, output.out, err_pipe.read, output.err);
    // Closing the read ends makes a child still writing fail instead of block.
    out_pipe.read.reset();
    err_pipe.read.reset();
    // The child is reaped even when reading failed, so no zombie is left. A read error is reported
    // ahead of any error from wait.
    auto status = wait(pid);
    if (read_error != 0) {
        return Error(os_error_text(read_error))
            .context("reading the output of {}", display(program));
    }
    if (!status)
        return std::move(status).error();
    output.status = *status;
    return output;
}

Result<void> ignore_file_size_signal() {
    // Ignoring SIGXFSZ makes writes past the file size limit fail with EFBIG instead of killing
    // the process. Children get the default action back through SpawnAttr::prepare.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGXFSZ, &action, nullptr) != 0)
        return Error(os_error_text(errno)).context("ignoring SIGXFSZ");
    return {};
}

}  // namespace veltaro::process
