#pragma once
// A program started by an end-to-end test: its own environment (nothing
// inherited), its output to files, its own process group, so that stopping
// it also stops whatever it started (WebKitWebDriver's browser, the web
// view's helper processes). Everything here throws std::runtime_error when
// it can't do its job: these are fixtures.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltaro::e2e {

struct ChildOptions {
    std::vector<std::string> argv;             // argv[0] is the program's path
    std::vector<std::string> env;              // "NAME=value", the whole environment
    std::optional<std::filesystem::path> out;  // standard output (default /dev/null)
    std::optional<std::filesystem::path> err;  // standard error (default /dev/null)
    int pass_fd = -1;                          // a descriptor handed to the child as descriptor 3
};

class Child {
  public:
    Child() = default;
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The exit code once the child has ended within `timeout` (128 + the
    // signal number when a signal ended it); nullopt while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Ends the child's process group (SIGTERM, then SIGKILL after a grace
    // period) and reaps the child.
    void stop();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end (at most `timeout`), answering its exit code.
int run_to_end(const ChildOptions& options, std::chrono::milliseconds timeout);

// Reads what a child writes on the read end of a pipe until a line ends or
// `timeout` passes; throws on time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout);

// The whole file, or "" when it doesn't exist or can't be read (a /proc entry
// of a process that ended while it was read).
std::string slurp(const std::filesystem::path& file);

}  // namespace veltaro::e2e
