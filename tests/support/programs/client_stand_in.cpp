// A stand-in for the tunnel client: a real executable, so that a running one
// holds its file busy the way the real client does. Its version is the last
// line of its own file ("veltaro-client-version {version}"), which the test
// fixture appends; see veltaro/testing/client_stand_in.hpp.
//
//   veltaro --version   prints "veltaro {version}"
//   veltaro --hold      prints "veltaro {version} running", then waits until
//                       its standard input is closed

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char kMarker[] = "\nveltaro-client-version ";

std::string own_version() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "unknown";
    char tail[128];
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const off_t from = end > static_cast<off_t>(sizeof tail) ? end - sizeof tail : 0;
    const ssize_t n = ::pread(fd, tail, sizeof tail, from);
    ::close(fd);
    if (n <= 0)
        return "unknown";
    const std::string text(tail, static_cast<std::size_t>(n));
    const auto at = text.rfind(kMarker);
    if (at == std::string::npos)
        return "unknown";
    std::string version = text.substr(at + std::strlen(kMarker));
    if (!version.empty() && version.back() == '\n')
        version.pop_back();
    return version;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--version") {
        std::printf("veltaro %s\n", own_version().c_str());
        return 0;
    }
    if (mode == "--hold") {
        std::printf("veltaro %s running\n", own_version().c_str());
        std::fflush(stdout);
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    std::fprintf(stderr, "usage: veltaro --version | --hold\n");
    return 2;
}
