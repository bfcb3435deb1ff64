#pragma once
// What the benchmarks share: timing helpers, figures printed against their
// goals, deterministic compressible and incompressible data, a loopback HTTP
// server that is never the limit (sendfile() for files), and running this
// program again as a child whose peak resident memory wait4 reports.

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

#include "veltaro/base/error.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/wizard_core/page_call.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& message) {
    fmt::print(stderr, "bench: {}\n", message);
    std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What marks a figure that misses its goal, at the end of its line;
// scripts/bench gathers those lines into its summary.
inline constexpr const char* kMissed = "MISSED";

// Prints `line` (a figure and the goal it states, as "ratio a/b 0.970 (goal
// <= 1.0)"), followed by " MISSED" when `met` is false.
inline void goal_line(const std::string& line, bool met) {
    fmt::print("{}{}\n", line, met ? "" : std::string(" ") + kMissed);
}

// Runs `program` with `args` to its end; dies unless it exits with 0.
inline void must_succeed(const std::string& program, const std::vector<std::string>& args) {
    auto pid = veltaro::process::spawn(program, args);
    if (!pid)
        die(pid.error().chain_text());
    auto status = veltaro::process::wait(*pid);
    if (!status || !status->success())
        die(program + " failed");
}

// Fills `block` with the next words of a xorshift stream.
inline void random_words(std::vector<std::uint64_t>& block, std::uint64_t& state) {
    for (auto& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
    }
}

// What a benchmark's file data is made of: about as compressible as a
// program (runs of random bytes between repeated stretches), or random
// bytes, which gzip can't shrink and which inflate at a different pace, so
// that a cost showing only on one kind shows.
enum class Payload { Compressible, Incompressible };
inline constexpr Payload kPayloads[] = {Payload::Compressible, Payload::Incompressible};

inline const char* payload_name(Payload kind) {
    return kind == Payload::Compressible ? "compressible" : "incompressible";
}

// The 256 KiB at `offset` of the file of `kind` seeded with `seed`, into
// `chunk`; the same arguments give the same bytes.
inline void payload_chunk(Payload kind, std::uint64_t seed, std::uint64_t offset,
                          std::string& chunk) {
    std::uint64_t state = (seed ^ (offset * 0x9E3779B97F4A7C15ull) ^ 0x1234567ull) | 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::size_t n = 256 * 1024;
    chunk.resize(n);
    if (kind == Payload::Incompressible) {
        for (std::size_t i = 0; i < n; i += sizeof(std::uint64_t)) {
            const std::uint64_t v = next();
            std::memcpy(chunk.data() + i, &v, sizeof v);
        }
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = 64 + next() % 448;
        const bool random = next() % 2 == 0;
        std::uint64_t v = next();
        for (std::size_t k = 0; k < run && i < n; ++k, ++i) {
            if (random && k % 8 == 0)
                v = next();
            chunk[i] = static_cast<char>(random ? (v >> ((k % 8) * 8)) : ("veltaro-"[k % 8]));
        }
    }
}

// The folder a benchmark release unpacks into, holding the client.
inline constexpr const char* kReleaseFolder = "veltaro-bench";

// Writes a release archive (.tar.gz) to `file`: `kReleaseFolder`/veltaro (a
// small script) and `kReleaseFolder`/payload.bin of `payload_bytes` bytes of
// `kind`, streamed, never held whole in memory.
inline void write_release(const fs::path& file, std::uint64_t payload_bytes,
                          Payload kind = Payload::Incompressible) {
    using veltaro::testing::ArchiveEntry;
    auto fill_chunk = [](std::string& chunk, std::uint64_t offset, void* ctx) {
        payload_chunk(*static_cast<Payload*>(ctx), 0x2545F4914F6CDD1Dull, offset, chunk);
    };
    veltaro::testing::ArchiveWriter writer(veltaro::testing::ArchiveKind::TarGz, file);
    const std::string folder = kReleaseFolder;
    writer.add(ArchiveEntry{ArchiveEntry::Type::Directory, folder, "", "", 0755});
    writer.add(ArchiveEntry{ArchiveEntry::Type::File, folder + "/veltaro",
                            "#!/bin/sh\necho bench\n", "", 0755});
    writer.add_file_streamed(folder + "/payload.bin", payload_bytes, 0644, fill_chunk, &kind);
    writer.close();
}

// A channel that only counts what the page would receive.
class CountingChannel : public veltaro::Channel {
  public:
    veltaro::Result<void> send(std::string json_text) override {
        bytes += json_text.size();
        ++messages;
        return {};
    }
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
};

// Writes `bytes` of deterministic pseudo-random data to `path`.
inline void generate(const fs::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(fmt::format("creating {}: {}", path.string(), std::strerror(errno)));
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        random_words(block, state);
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t)));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            die(fmt::format("writing {}", path.string()));
        done += n;
    }
    ::close(fd);
}

// A loopback HTTP/1.1 server: every request for a known path (any method;
// a request body is read and dropped) is answered with a fixed body or a
// whole file, sent with sendfile(), and the connection is closed.
class Server {
  public:
    struct Content {
        std::string content_type;
        std::string body;  // used when `file` is empty
        fs::path file;
    };

    explicit Server(std::map<std::string, Content> routes) : routes_(std::move(routes)) {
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
    ~Server() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::close(listener_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::string url(const std::string& path) const { return origin() + path; }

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

    static std::size_t content_length(const std::string& head) {
        for (const char* name : {"Content-Length:", "content-length:"}) {
            const auto at = head.find(name);
            if (at != std::string::npos)
                return std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        }
        return 0;
    }

    void answer(int conn) {
        std::string head;
        char buf[4096];
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // Drain the request body so the client never sees a reset.
        const std::size_t body_wanted = content_length(head.substr(0, end));
        std::size_t body_read = head.size() - (end + 4);
        while (body_read < body_wanted) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                return;
            body_read += static_cast<std::size_t>(n);
        }
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        std::string path = head.substr(first_space + 1, second_space - first_space - 1);
        path = path.substr(0, path.find('?'));
        const auto it = routes_.find(path);
        if (it == routes_.end()) {
            send_all(conn,
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const Content& c = it->second;
        if (c.file.empty()) {
            send_all(conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: "
                                       "{}\r\nConnection: close\r\n\r\n{}",
                                       c.content_type, c.body.size(), c.body));
            return;
        }
        const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            die("opening the served file");
        if (send_all(conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n"
                                       "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                       c.content_type, st.st_size))) {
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

    static bool send_all(int conn, const std::string& bytes) {
        return ::write(conn, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    std::map<std::string, Content> routes_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The size and round count of a benchmark run: "--mib N" (default 512)
// and "--rounds R" (default 3) from the command line.
struct SizeArgs {
    std::uint64_t mib = 512;
    int rounds = 3;
    // One eighth of the size, at least 1 MiB: the second size measured to
    // show that memory does not grow with the file.
    std::uint64_t small_mib() const { return std::max<std::uint64_t>(1, mib / 8); }
};

inline SizeArgs size_args(int argc, char** argv) {
    SizeArgs args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mib")
            args.mib = std::stoull(argv[i + 1]);
        else if (flag == "--rounds")
            args.rounds = std::stoi(argv[i + 1]);
        else
            die("unknown argument " + flag);
    }
    return args;
}

// A new private scratch folder under /tmp named after `name`.
inline fs::path scratch_folder(const std::string& name) {
    std::string pattern = "/tmp/bench-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        die("mkdtemp failed");
    return pattern;
}

// The file system type of the mount that holds `path` ("ext4", "tmpfs",
// ...), from /proc/self/mounts; "unknown" when it can't be told.
inline std::string file_system_of(const fs::path& path) {
    std::error_code ec;
    const std::string real = fs::canonical(path, ec).native();
    FILE* mounts = std::fopen("/proc/self/mounts", "re");
    if (ec || mounts == nullptr)
        return "unknown";
    std::string best_point, best_type = "unknown";
    char device[4096], point[4096], type[256];
    while (std::fscanf(mounts, "%4095s %4095s %255s %*[^\n]", device, point, type) == 3) {
        const std::string p = point;
        const bool holds =
            real == p || p == "/" || (real.compare(0, p.size(), p) == 0 && real[p.size()] == '/');
        if (holds && p.size() >= best_point.size()) {
            best_point = p;
            best_type = type;
        }
    }
    std::fclose(mounts);
    return best_type;
}

// A new private scratch folder named after `name` on a disk: under BENCH_DIR
// when it is set, else beside this program (in the build folder), since the
// temporary folder may be a tmpfs, where a flush to the disk costs nothing.
// Says where it is and on what file system.
inline fs::path disk_scratch_folder(const std::string& name) {
    const char* base_env = std::getenv("BENCH_DIR");
    const fs::path base = base_env != nullptr && *base_env != '\0'
                              ? fs::path(base_env)
                              : fs::read_symlink("/proc/self/exe").parent_path();
    std::string pattern = (base / ("scratch-" + name + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr)
        die("mkdtemp under " + base.string() + " failed");
    const std::string type = file_system_of(pattern);
    fmt::print(
        "scratch folder {} on {}{}\n", pattern, type,
        type == "tmpfs" || type == "ramfs"
            ? " (in memory: a flush costs nothing there, so the durable figures mean nothing)"
            : "");
    return pattern;
}

struct ChildRun {
    double seconds = 0;
    long max_rss_kib = 0;
};

// Starts this program again with `args` and the environment changed by
// `env` (NAME=value entries replace the inherited ones), its standard output
// discarded, and waits for it with wait4. Dies unless it exits with 0.
inline ChildRun run_self(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all = {self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            return mine.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            env_store.push_back(entry);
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
        die("spawning the child run");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            die("waiting for the child run");
    }
    ChildRun run;
    run.seconds = seconds_since(start);
    run.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the child run failed");
    return run;
}

}  // namespace bench
