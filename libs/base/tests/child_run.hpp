#pragma once
// Runs some steps of a test in a forked child, for behaviour that changes the
// whole process (installing the logger, changing user id) or that writes to
// the standard streams. The child's standard output and error go to files
// that the parent reads back.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::testing {

struct ChildRun {
    int exit_code = -1;  // what the body returned; -1 when the child didn't exit normally
    std::string out;     // what it wrote to standard output
    std::string err;     // what it wrote to standard error
};

// Runs `body` in a child process and returns its exit code and outputs.
inline ChildRun run_in_child(const std::function<int()>& body) {
    TempDir dir;
    const auto out_path = dir / "stdout";
    const auto err_path = dir / "stderr";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(125);
        }
        int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildRun run;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return run;
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

}  // namespace veltaro::testing
