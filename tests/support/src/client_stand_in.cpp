/*
 * Builds copies of a small test program with a chosen version appended, reads a program's version
 * back, and keeps one such program running. client_stand_in reads the built program's bytes,
 * appends `padding` filler bytes and then a marker line holding the version; the program finds
 * that line by reading the tail of its own file. client_version runs a program with --version and
 * adds any abnormal end to the text it printed. RunningClient starts a program with --hold over
 * two pipes and waits for its first line; stop() ends it by closing its input and reaping it.
 */
#include "veltaro/testing/client_stand_in.hpp"

#include "veltaro/base/process.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace veltaro::testing {

namespace {

// Turns a waitpid status into short text: a normal exit with code 3 gives "exit 3", death by
// signal 9 gives "signal 9", anything else the raw number.
std::string ended_text(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

std::string client_stand_in(std::string_view version, std::size_t padding) {
    std::string bytes = read_file(VELTARO_CLIENT_STAND_IN_BINARY);
    // read_file answers "<missing>" when the file can't be read.
    if (bytes == "<missing>")
        throw std::runtime_error("can't read the client stand-in " +
                                 std::string(VELTARO_CLIENT_STAND_IN_BINARY));
    // The filler comes from a shift-and-xor generator seeded from `padding`, so the same padding
    // always gives the same bytes; each step keeps the byte at bits 32 to 39 of the state. With
    // padding 0 only the marker line is added.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ padding;
    for (std::size_t i = 0; i < padding; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes += static_cast<char>(state >> 32);
    }
    // This must match the program's own marker: it searches only the last 128 bytes of its file
    // for the last "\nveltaro-client-version " and drops one trailing newline, so the version and
    // its newline must fit in those bytes after the marker.
    bytes += "\nveltaro-client-version ";
    bytes += version;
    bytes += "\n";
    return bytes;
}

// A clean run answers exactly what the program printed; a signal adds "<signal N>", a failing exit
// adds "<exit N>", and a failure to start gives "<not started: ...>" in place of any output.
std::string client_version(const std::filesystem::path& program) {
    auto run = process::run_captured(program.string(), {"--version"});
    if (!run)
        return "<not started: " + run.error().chain_text() + ">";
    std::string text = run->out;
    if (run->status.signal)
        text += "<signal " + std::to_string(*run->status.signal) + ">";
    else if (!run->status.success())
        text += "<exit " + std::to_string(run->status.code.value_or(-1)) + ">";
    return text;
}

RunningClient::RunningClient(const std::filesystem::path& program) {
    // Both pipes are close-on-exec, so the child keeps only the two ends dup2 places on its
    // standard input and output.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = program.string();
    std::string hold = "--hold";
    char* argv[] = {path.data(), hold.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process so that, with input_ the only write end of the
    // child's input, closing input_ is what ends the child's --hold loop.
    input_ = in[1];
    if (spawned != 0) {
        ::close(out[0]);
        ::close(input_);
        throw std::runtime_error("starting " + path + ": " + std::strerror(spawned));
    }
    // The greeting is the fence: the program runs from its file.
    char c = 0;
    // Reads one byte at a time up to the first newline, so nothing beyond the greeting is taken; a
    // greeting shows the child has started running from its file. End of file before any byte
    // leaves greeting_ empty.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        greeting_ += c;
    ::close(out[0]);
    if (greeting_.empty()) {
        // The child printed nothing, so it is reaped and how it ended goes into the error.
        const std::string how = stop();
        throw std::runtime_error("the client at " + path + " did not start: " + how);
    }
}

// After the first call pid_ is -1, so later calls, the destructor's among them, just return the
// saved text. input_ is closed before waitpid so the child's read sees end of file and waitpid
// does not wait forever.
std::string RunningClient::stop() {
    if (pid_ < 0)
        return ended_;
    ::close(input_);
    input_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ended_ = ended_text(status);
    return ended_;
}

RunningClient::~RunningClient() {
    stop();
}

}  // namespace veltaro::testing
