// The whole tunnel-client install against the standard tools doing the same
// work in the same run:
//
//   (a) orchestrator_tunnel::install from a loopback server: installer-health
//       lookup, streamed download into the staging file, SHA-256 check,
//       extraction under the install root, the link on PATH, enrollment and
//       the configuration file, every event serialised for the channel;
//   (b) curl -s -o FILE URL; openssl dgst -sha256 FILE; bsdtar -xf FILE -C
//       DIR; ln -sf DIR/.../veltaro LINK;
//   (c) the durable peer: (b), then sync -f DIR, so that what it unpacked is
//       on the disk when it ends, as (a)'s is before it moves anything into
//       place. (b) is timed up to its link, (c) to the end of the sync.
//
// Everything is written on a disk (not in the temporary folder, which may
// be a tmpfs, where flushing costs nothing): under BENCH_DIR when it is
// set, else in a scratch folder beside this program; the program says
// where, and on what file system.
//
// The release archive is a .tar.gz holding the client and one payload file,
// measured twice: with data about as compressible as a program, and with
// random data (which inflates at another pace, and whose checksums then
// weigh more). (a) runs in a child process (this program again), so that its
// peak resident memory is its own; it is measured for the full size and for
// one eighth of it.
//
//   bench_tunnel_install [--mib N] [--rounds R]     (defaults: 512 MiB, 3)

#include "bench_support.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::must_succeed;

// (a), inside the child.
int child_main(const std::string& origin) {
    auto channel = std::make_shared<bench::CountingChannel>();
    auto report = veltaro::orchestrator_tunnel::install(origin, "bench.token.sig", "bench-pc",
                                                        channel, veltaro::Role::TunnelClient);
    if (!report)
        die(report.error().text());
    fmt::print("{} messages, {} bytes\n", channel->messages, channel->bytes);
    return 0;
}

struct ToolTimes {
    double tools = 0;    // (b)
    double durable = 0;  // (c)
};

ToolTimes run_tools(const fs::path& work, const std::string& url, const std::string& hex) {
    const fs::path file = work / "tools" / "release.tar.gz";
    const fs::path dest = work / "tools" / "root";
    const fs::path link = work / "tools" / "veltaro";
    fs::remove_all(work / "tools");
    fs::create_directories(dest);
    const auto start = Clock::now();
    must_succeed("curl", {"-s", "-o", file.string(), url});
    auto digest = veltaro::process::run_captured("openssl", {"dgst", "-sha256", file.string()});
    if (!digest || !digest->status.success() || digest->out.find(hex) == std::string::npos)
        die("openssl did not report the expected digest");
    must_succeed("bsdtar", {"-xf", file.string(), "-C", dest.string()});
    must_succeed("ln", {"-sf", (dest / bench::kReleaseFolder / "veltaro").string(), link.string()});
    ToolTimes times;
    times.tools = bench::seconds_since(start);
    must_succeed("sync", {"-f", dest.string()});
    times.durable = bench::seconds_since(start);
    return times;
}

bench::ChildRun run_ours(const fs::path& work, const bench::Server& server) {
    fs::remove_all(work / "home");
    fs::remove_all(work / "tmp");
    fs::create_directories(work / "tmp");
    return bench::run_self(
        {"--child", server.origin()},
        {
            "HOME=" + (work / "home").string(),
            "TMPDIR=" + (work / "tmp").string(),
            "XDG_CONFIG_HOME=" + (work / "home" / ".config").string(),
            "VELTARO_TUNNEL_CLI_PROXY_BASE=" + server.origin() + "/api/tunnel/installer",
        });
}

struct Release {
    fs::path file;
    std::string hex;
};

Release make_release(const fs::path& work, const std::string& name, std::uint64_t mib,
                     bench::Payload payload) {
    Release r{work / name, ""};
    bench::write_release(r.file, mib << 20, payload);
    auto hex = veltaro::sha256::file_hex(r.file);
    if (!hex)
        die(hex.error().text());
    r.hex = *hex;
    return r;
}

std::map<std::string, bench::Server::Content> routes(const Release& release) {
    const auto size = fs::file_size(release.file);
    const std::string health = veltaro::json_write::compact(veltaro::json_write::object({
        {"tag", "v-bench"},
        {"target", "linux-x86_64"},
        {"filename", "veltaro-bench.tar.gz"},
        {"size", size},
        {"digest", "sha256:" + release.hex},
        {"uri", "/dl/veltaro-bench.tar.gz"},
    }));
    const std::string enrolled =
        R"({"tunnel_client_id":"tc-bench","tenant_id":"t-bench","tunnel_client_token":"x"})";
    return {
        {"/api/tunnel/installer/linux-x86_64/health", {"application/json", health, {}}},
        {"/dl/veltaro-bench.tar.gz", {"application/octet-stream", "", release.file}},
        {"/api/tunnel-client/enroll", {"application/json", enrolled, {}}},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child_main(argv[2]);

    const bench::SizeArgs size = bench::size_args(argc, argv);
    const std::uint64_t mib = size.mib;
    const int rounds = size.rounds;
    const std::uint64_t small_mib = size.small_mib();
    const fs::path work = bench::disk_scratch_folder("tunnel-install");

    struct Figures {
        bench::Payload payload;
        double ours = 0, tools = 0, durable = 0;
        long rss_big = 0, rss_small = 0;
    };
    std::vector<Figures> figures;
    for (bench::Payload payload : bench::kPayloads) {
        Figures f{payload};
        const char* name = bench::payload_name(payload);
        fmt::print("writing {} MiB and {} MiB {} release archives...\n", mib, small_mib, name);
        const Release big = make_release(work, "big.tar.gz", mib, payload);
        const Release small = make_release(work, "small.tar.gz", small_mib, payload);
        std::vector<double> ours, tools, durable;
        {
            bench::Server server(routes(big));
            for (int r = 0; r < rounds; ++r) {
                const bench::ChildRun a = run_ours(work, server);
                ours.push_back(a.seconds);
                f.rss_big = std::max(f.rss_big, a.max_rss_kib);
                const ToolTimes t =
                    run_tools(work, server.url("/dl/veltaro-bench.tar.gz"), big.hex);
                tools.push_back(t.tools);
                durable.push_back(t.durable);
                fmt::print("{} round {}: (a) {:.3f} s  (b) {:.3f} s  (c) {:.3f} s\n", name, r + 1,
                           ours.back(), tools.back(), durable.back());
            }
        }
        {
            bench::Server server(routes(small));
            f.rss_small = run_ours(work, server).max_rss_kib;
        }
        f.ours = bench::median(ours);
        f.tools = bench::median(tools);
        f.durable = bench::median(durable);
        figures.push_back(f);
        fs::remove(big.file);
        fs::remove(small.file);
    }

    fmt::print("\n{} MiB release, median of {} rounds\n", mib, rounds);
    for (const Figures& f : figures) {
        const char* name = bench::payload_name(f.payload);
        fmt::print("{}: (a) tunnel-client install pipeline               {:.3f} s\n", name, f.ours);
        fmt::print("{}: (b) curl -o + openssl dgst + bsdtar -xf + ln -sf {:.3f} s\n", name,
                   f.tools);
        fmt::print("{}: (c) the same, then sync -f                       {:.3f} s\n", name,
                   f.durable);
        bench::goal_line(fmt::format("{}: ratio a/b {:.3f} (goal <= 1.0)", name, f.ours / f.tools),
                         f.ours / f.tools <= 1.0);
        bench::goal_line(
            fmt::format("{}: ratio a/c {:.3f} (goal <= 1.0)", name, f.ours / f.durable),
            f.ours / f.durable <= 1.0);
        const double big_mib = static_cast<double>(f.rss_big) / 1024;
        const double small_rss_mib = static_cast<double>(f.rss_small) / 1024;
        bench::goal_line(fmt::format("{}: peak RSS of (a): {:.1f} MiB for {} MiB, {:.1f} MiB for "
                                     "{} MiB (goal < 48 MiB)",
                                     name, big_mib, mib, small_rss_mib, small_mib),
                         big_mib < 48 && small_rss_mib < 48);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
