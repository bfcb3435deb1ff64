#pragma once
// A tunnel client for upgrade tests that is a real program: an executable
// (not a script), so a running client holds its file busy for writing
// ("Text file busy") as the real one does, and a half-written one does not
// start. The bytes of one version are the stand-in program, `padding` bytes
// that don't compress, and a last line naming the version, which the
// program prints:
//
//   veltaro --version   "veltaro {version}"
//   veltaro --hold      "veltaro {version} running", then waits until its
//                       standard input is closed
//
//   ArchiveBuilder(ArchiveKind::TarGz).file("veltaro", client_stand_in("1.0"), 0755)

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltaro::testing {

// The executable bytes of the client stand-in of `version`. Throws
// std::runtime_error when the program can't be read.
std::string client_stand_in(std::string_view version, std::size_t padding = 0);

// What running `program` --version printed, "<exit {code}>" or "<signal
// {n}>" added when it did not exit with 0, "<not started: {why}>" when it
// could not be started.
std::string client_version(const std::filesystem::path& program);

// A client started as `program` --hold, running until the object goes away
// (its standard input is then closed and it is waited for). The
// constructor returns once the client said it runs, so its file is busy
// from then on; it throws std::runtime_error when it can't start it.
class RunningClient {
  public:
    explicit RunningClient(const std::filesystem::path& program);
    ~RunningClient();
    RunningClient(const RunningClient&) = delete;
    RunningClient& operator=(const RunningClient&) = delete;

    pid_t pid() const { return pid_; }
    // What the client printed when it started.
    const std::string& greeting() const { return greeting_; }
    // Closes its standard input and answers how it ended: "exit {code}" or
    // "signal {n}".
    std::string stop();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string greeting_;
    std::string ended_;
};

}  // namespace veltaro::testing
