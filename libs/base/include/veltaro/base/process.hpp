#pragma once
// Starting programs and waiting for them.
//
// Programs are started with posix_spawnp and an argument vector, never
// through a shell: every argument reaches the program exactly as given.
// A program name without "/" is looked up through the `PATH` of this
// process; the child gets this process's environment. In the child the
// signal mask is empty and SIGPIPE and SIGXFSZ have their default actions,
// whatever this process blocks or ignores.
//
// Errors name what failed and on what ("spawning {program}", "waiting for
// process {pid}", ...); the last message of the chain is the system's
// reason (for example "No such file or directory").

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "veltaro/base/error.hpp"

namespace veltaro::process {

// How a process ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code;    // the exit code, when it exited normally
    std::optional<int> signal;  // the signal number, when a signal killed it

    // True for a normal exit with code 0.
    bool success() const { return code.has_value() && *code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// What a captured run produced.
struct Output {
    ExitStatus status;
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Starts `program` with `args` (argv[0] is `program` itself, `args` follow)
// and returns its process id; standard input, output and error are this
// process's. Fails with "spawning {program}" when the program can't be
// found or started, or when the program or an argument holds a NUL byte.
// The caller must `wait` for the process.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args);

// Waits for the child `pid` to end and tells how it ended. A wait interrupted
// by a signal is resumed. Fails with "waiting for process {pid}" when `pid`
// is not a child of this process (or was already waited for).
Result<ExitStatus> wait(pid_t pid);

// Runs `program` with `args` to its end with /dev/null as standard input,
// collecting its standard output and standard error. Both are drained at
// the same time, so a program that fills one while the other is being read
// can't block. Fails like `spawn`, with "reading the output of {program}"
// when the output can't be read (the child is still waited for), and like
// `wait`.
Result<Output> run_captured(const std::string& program, const std::vector<std::string>& args);

// Ignores SIGXFSZ in this process, so a write past the file-size limit
// (RLIMIT_FSIZE, `ulimit -f`) fails with EFBIG ("File too large") and its
// step says so, instead of the signal ending the process without a word.
// Start-up calls it before any thread starts. Programs spawned from here get
// the default action back. Fails with "ignoring SIGXFSZ" and the system's
// reason.
Result<void> ignore_file_size_signal();

}  // namespace veltaro::process
