// Download and verification of a release artifact, against the standard
// tools doing the same work in the same run:
//
//   (a) asset_resolver::download into the staging path, with a progress
//       callback that writes one DownloadProgress event per chunk (as the
//       install pipelines do), then verify_sha256;
//   (b) curl -s -o FILE URL, then openssl dgst -sha256 FILE;
//   (c) curl -s -o FILE URL, then sha256sum FILE.
//
// The artifact is a generated file served from 127.0.0.1 by a small
// sendfile() server of this program, so the server is never the limit.
// (a) runs in a child process (this program started again), so that its
// peak resident memory is the child's own (wait4's ru_maxrss); it is
// measured for two file sizes to show that it does not grow with the file.
//
//   bench_download_verify [--mib N] [--rounds R]     (defaults: 512 MiB, 3)

#include "veltaro/base/process.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/setup_core/sha256_check.hpp"
#include "veltaro/setup_core/staging.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "bench_download_verify: {}\n", message);
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `bytes` of deterministic pseudo-random data to `path`.
void generate(const fs::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(fmt::format("creating {}: {}", path.string(), std::strerror(errno)));
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t)));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            die(fmt::format("writing {}", path.string()));
        done += n;
    }
    ::close(fd);
}

// A loopback HTTP/1.1 server that answers every GET of a known path with
// the whole file, sent with sendfile(), and closes the connection.
class FileServer {
  public:
    explicit FileServer(std::map<std::string, fs::path> files) : files_(std::move(files)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            die("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FileServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }

  private:
    void serve() {
        while (!stopping_) {
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (stopping_)
                    return;
                continue;
            }
            answer(conn);
            ::close(conn);
        }
    }

    void answer(int conn) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
        const auto it = files_.find(path);
        if (it == files_.end()) {
            const std::string reply =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(conn, reply.data(), reply.size());
            return;
        }
        const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            die("opening the served file");
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n",
            st.st_size);
        if (::write(conn, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) {
            off_t offset = 0;
            while (offset < st.st_size) {
                const ssize_t n =
                    ::sendfile(conn, fd, &offset, static_cast<std::size_t>(st.st_size - offset));
                if (n <= 0)
                    break;
            }
        }
        ::close(fd);
    }

    std::map<std::string, fs::path> files_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// (a) inside the child: download into the staging path under TMPDIR, then
// verify. Exit status 0 only when the digest matched.
int child_main(const std::string& url, const std::string& digest) {
    const auto dest = veltaro::staging::staging_path("bench", "artifact.bin");
    if (!dest)
        die(dest.error().text());
    std::atomic<bool> cancel{false};
    std::uint64_t chars_sent = 0;  // stands for the channel the events would go to
    auto progress = [&chars_sent](std::uint64_t total) {
        auto body =
            veltaro::progress_event_json_body(veltaro::ProgressEvent::DownloadProgress{total});
        if (body)
            chars_sent += body->size();
    };
    auto done = veltaro::asset_resolver::download(url, *dest, "veltaro-setup/0.4.48", "CLI archive",
                                                  cancel, progress);
    if (!done)
        die(done.error().chain_text());
    auto match = veltaro::verify_sha256(*dest, digest);
    if (!match)
        die(match.error().chain_text());
    fmt::print("{}\n", chars_sent);
    return *match ? 0 : 2;
}

struct ChildRun {
    double seconds = 0;
    long max_rss_kib = 0;
};

// Starts this program again for (a) and waits for it with wait4.
ChildRun run_ours(const fs::path& work, const std::string& url, const std::string& digest) {
    // Like the tools' runs, each run starts without the previous output.
    fs::remove(work / veltaro::staging::kAreaName / "bench" / "artifact.bin");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--child", url, digest};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's TMPDIR is the work folder, so its staging path lies there.
    std::vector<std::string> env_store = {"TMPDIR=" + work.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            env_store.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        die("spawning the download child");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            die("waiting for the download child");
    }
    ChildRun run;
    run.seconds = seconds_since(start);
    run.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the download child failed");
    return run;
}

void must_succeed(const std::string& program, const std::vector<std::string>& args) {
    auto pid = veltaro::process::spawn(program, args);
    if (!pid)
        die(pid.error().chain_text());
    auto status = veltaro::process::wait(*pid);
    if (!status || !status->success())
        die(program + " failed");
}

// (b) and (c): curl into FILE, then the hashing tool; checks its digest.
double run_tools(const fs::path& file, const std::string& url, const std::string& hasher,
                 const std::string& hex) {
    fs::remove(file);
    const auto start = Clock::now();
    must_succeed("curl", {"-s", "-o", file.string(), url});
    auto out = hasher == "openssl"
                   ? veltaro::process::run_captured("openssl", {"dgst", "-sha256", file.string()})
                   : veltaro::process::run_captured("sha256sum", {file.string()});
    const double seconds = seconds_since(start);
    if (!out || !out->status.success() || out->out.find(hex) == std::string::npos)
        die(hasher + " did not report the expected digest");
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child")
        return child_main(argv[2], argv[3]);

    std::uint64_t mib = 512;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mib")
            mib = std::stoull(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        else
            die("unknown argument " + flag);
    }
    const std::uint64_t small_mib = std::max<std::uint64_t>(1, mib / 8);

    char pattern[] = "/tmp/bench-download-verify-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        die("mkdtemp failed");
    const fs::path work = pattern;
    const fs::path big = work / "served-big.bin";
    const fs::path small = work / "served-small.bin";

    fmt::print("generating {} MiB and {} MiB artifacts...\n", mib, small_mib);
    generate(big, mib << 20);
    generate(small, small_mib << 20);
    const std::string big_hex = veltaro::sha256::file_hex(big).value();
    const std::string small_hex = veltaro::sha256::file_hex(small).value();

    FileServer server({{"/big", big}, {"/small", small}});
    const fs::path tool_file = work / "curl-output.bin";

    std::vector<double> ours, with_openssl, with_sha256sum;
    long rss_big = 0;
    for (int r = 0; r < rounds; ++r) {
        const ChildRun a = run_ours(work, server.url("/big"), "sha256:" + big_hex);
        ours.push_back(a.seconds);
        rss_big = std::max(rss_big, a.max_rss_kib);
        with_openssl.push_back(run_tools(tool_file, server.url("/big"), "openssl", big_hex));
        with_sha256sum.push_back(run_tools(tool_file, server.url("/big"), "sha256sum", big_hex));
        fmt::print("round {}: (a) {:.3f} s  (b) {:.3f} s  (c) {:.3f} s\n", r + 1, ours.back(),
                   with_openssl.back(), with_sha256sum.back());
    }
    const ChildRun a_small = run_ours(work, server.url("/small"), "sha256:" + small_hex);

    const double a = median(ours), b = median(with_openssl), c = median(with_sha256sum);
    const double mib_d = static_cast<double>(mib);
    fmt::print("\n{} MiB, median of {} rounds\n", mib, rounds);
    fmt::print("(a) download + verify_sha256            {:.3f} s  ({:.0f} MiB/s)\n", a, mib_d / a);
    fmt::print("(b) curl -o + openssl dgst -sha256      {:.3f} s  ({:.0f} MiB/s)\n", b, mib_d / b);
    fmt::print("(c) curl -o + sha256sum                 {:.3f} s  ({:.0f} MiB/s)\n", c, mib_d / c);
    fmt::print("ratio a/b {:.3f} (goal <= 1.0)\n", a / b);
    fmt::print("ratio a/c {:.3f}\n", a / c);
    fmt::print(
        "peak RSS of (a), child process (wait4 ru_maxrss): {:.1f} MiB for {} MiB, "
        "{:.1f} MiB for {} MiB (goal < 32 MiB, independent of size)\n",
        static_cast<double>(rss_big) / 1024, mib, static_cast<double>(a_small.max_rss_kib) / 1024,
        small_mib);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
