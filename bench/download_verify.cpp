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

#include "bench_support.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/base/version.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/setup_core/sha256_check.hpp"
#include "veltaro/setup_core/staging.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::median;
using bench::must_succeed;
using bench::seconds_since;

// (a) inside the child: download into the staging path under TMPDIR, then
// verify. Exit status 0 only when the digest matched.
int child_main(const std::string& url, const std::string& digest) {
    const auto dest = veltaro::staging::staging_path("bench", "artifact.bin");
    if (!dest)
        die(dest.error().text());
    std::atomic<bool> cancel{false};
    std::uint64_t chars_sent = 0;  // stands for the channel the events would go to
    auto progress = [&chars_sent](std::uint64_t total) {
        auto body = veltaro::progress::progress_event_json_body(
            veltaro::progress::ProgressEvent::DownloadProgress{total});
        if (body)
            chars_sent += body->size();
    };
    auto done = veltaro::asset_resolver::download(url, *dest, veltaro::version::USER_AGENT,
                                                  "CLI archive", cancel, progress);
    if (!done)
        die(done.error().chain_text());
    auto match = veltaro::sha256_check::verify_sha256(*dest, digest);
    if (!match)
        die(match.error().chain_text());
    fmt::print("{}\n", chars_sent);
    return *match ? 0 : 2;
}

// Runs (a) in a child process whose TMPDIR is the scratch folder, so its
// staging path lies there.
bench::ChildRun run_ours(const fs::path& work, const std::string& url, const std::string& digest) {
    // Like the tools' runs, each run starts without the previous output.
    fs::remove(work / veltaro::staging::kAreaName / "bench" / "artifact.bin");
    return bench::run_self({"--child", url, digest}, {"TMPDIR=" + work.string()});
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child")
        return child_main(argv[2], argv[3]);

    const bench::SizeArgs size = bench::size_args(argc, argv);
    const std::uint64_t mib = size.mib;
    const int rounds = size.rounds;
    const std::uint64_t small_mib = size.small_mib();
    const fs::path work = bench::scratch_folder("download-verify");
    const fs::path big = work / "served-big.bin";
    const fs::path small = work / "served-small.bin";

    fmt::print("generating {} MiB and {} MiB artifacts...\n", mib, small_mib);
    bench::generate(big, mib << 20);
    bench::generate(small, small_mib << 20);
    const std::string big_hex = veltaro::sha256::file_hex(big).value();
    const std::string small_hex = veltaro::sha256::file_hex(small).value();

    bench::Server server({{"/big", {"application/octet-stream", "", big}},
                          {"/small", {"application/octet-stream", "", small}}});
    const fs::path tool_file = work / "curl-output.bin";

    std::vector<double> ours, with_openssl, with_sha256sum;
    long rss_big = 0;
    for (int r = 0; r < rounds; ++r) {
        const bench::ChildRun a = run_ours(work, server.url("/big"), "sha256:" + big_hex);
        ours.push_back(a.seconds);
        rss_big = std::max(rss_big, a.max_rss_kib);
        with_openssl.push_back(run_tools(tool_file, server.url("/big"), "openssl", big_hex));
        with_sha256sum.push_back(run_tools(tool_file, server.url("/big"), "sha256sum", big_hex));
        fmt::print("round {}: (a) {:.3f} s  (b) {:.3f} s  (c) {:.3f} s\n", r + 1, ours.back(),
                   with_openssl.back(), with_sha256sum.back());
    }
    const bench::ChildRun a_small = run_ours(work, server.url("/small"), "sha256:" + small_hex);

    const double a = median(ours), b = median(with_openssl), c = median(with_sha256sum);
    const double mib_d = static_cast<double>(mib);
    fmt::print("\n{} MiB, median of {} rounds\n", mib, rounds);
    fmt::print("(a) download + verify_sha256            {:.3f} s  ({:.0f} MiB/s)\n", a, mib_d / a);
    fmt::print("(b) curl -o + openssl dgst -sha256      {:.3f} s  ({:.0f} MiB/s)\n", b, mib_d / b);
    fmt::print("(c) curl -o + sha256sum                 {:.3f} s  ({:.0f} MiB/s)\n", c, mib_d / c);
    bench::goal_line(fmt::format("ratio a/b {:.3f} (goal <= 1.0)", a / b), a / b <= 1.0);
    fmt::print("ratio a/c {:.3f}\n", a / c);
    const double rss_big_mib = static_cast<double>(rss_big) / 1024;
    const double rss_small_mib = static_cast<double>(a_small.max_rss_kib) / 1024;
    bench::goal_line(fmt::format("peak RSS of (a), child process (wait4 ru_maxrss): {:.1f} MiB for "
                                 "{} MiB, {:.1f} MiB for {} MiB (goal < 32 MiB, independent of "
                                 "size)",
                                 rss_big_mib, mib, rss_small_mib, small_mib),
                     rss_big_mib < 32 && rss_small_mib < 32);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
