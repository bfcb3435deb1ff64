// A whole tunnel-client install of a large release driven through the real
// window, against the same pipeline called directly, in the same run, both
// from one loopback service stand-in:
//
//   (a) the wizard's test build under a private X server, driven through
//       WebKitWebDriver as a person would: role, server, device, token, then
//       "Install →" until the done step shows (the time from the click);
//   (b) orchestrator_tunnel::install in this process, every event sent to a
//       channel that serialises nothing further.
//
// The window's page receives one channel message per downloaded chunk; the
// test build also reports the longest time its GUI loop was held during the
// install (a 10 ms heartbeat).
//
//   bench_window_install [--mib N] [--rounds R]     (defaults: 512 MiB, 3)

#include "bench_support.hpp"
#include "support/page.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
namespace e2e = veltaro::e2e;

std::string release_bytes(const fs::path& work, std::uint64_t mib) {
    const fs::path file = work / "release.tar.gz";
    bench::write_release(file, mib << 20);
    std::string bytes = veltaro::testing::read_file(file);
    fs::remove(file);
    return bytes;
}

std::string token() {
    return e2e::jwt(
        {{"iss", "bench"}, {"token_type", "tunnel_enrollment"}, {"exp", e2e::unix_now() + 3600}});
}

// (b): the pipeline in this process, with private folders.
double run_direct(const fs::path& work, const veltaro::testing::ServiceStandIn& service) {
    const fs::path home = work / "direct";
    fs::remove_all(home);
    fs::create_directories(home / "tmp");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::setenv("VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base().c_str(), 1);
    ::unsetenv("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT");
    ::unsetenv("VELTARO_TUNNEL_ENROLL_BASE_URL");
    auto channel = std::make_shared<bench::CountingChannel>();
    const auto start = Clock::now();
    auto report = veltaro::orchestrator_tunnel::install(service.origin(), token(), "bench-pc",
                                                        channel, veltaro::Role::TunnelClient);
    const double seconds = bench::seconds_since(start);
    if (!report)
        die(report.error().text());
    return seconds;
}

struct WindowRun {
    double seconds = 0;
    double longest_stall_ms = 0;
};

double loop_stall(e2e::Wizard& wizard) {
    auto answer = wizard.page().execute_async(R"(
        const done = arguments[0];
        __VELTARO__.core.invoke("test_loop_stall").then(done, (e) => done({error: String(e)}));)");
    if (!answer.contains("longestStallMs"))
        die("the test build did not report its loop stall: " + answer.dump());
    return answer["longestStallMs"].get<double>();
}

// (a): the window, from the click on "Install →" to the done step.
WindowRun run_window(const veltaro::testing::ServiceStandIn& service) {
    e2e::Wizard wizard(
        {.env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", service.tunnel_installer_base()}}});
    wizard.wait_booted();
    e2e::click(wizard, "input[value='tunnel-client']");
    e2e::click(wizard, "#welcome-continue");
    if (!e2e::wait_for(wizard, "!document.getElementById('step-server').hidden"))
        die("the server step did not show");
    e2e::paste(wizard, "#server-url", service.origin());
    e2e::paste(wizard, "#device-name", "bench-pc");
    e2e::click(wizard, "#server-continue");
    if (!e2e::wait_for(wizard, "!document.getElementById('step-token').hidden"))
        die("the token step did not show");
    e2e::paste(wizard, "#token-input", token());
    if (!e2e::wait_for(wizard, "!document.getElementById('token-continue').disabled"))
        die("the token was not accepted");

    (void)loop_stall(wizard);  // starts the heartbeat's count afresh
    const auto start = Clock::now();
    e2e::click(wizard, "#token-continue");
    if (!e2e::wait_for(wizard, "!document.getElementById('step-done').hidden",
                       std::chrono::minutes(10)))
        die("the done step did not show; the page says: " +
            e2e::text_of(wizard, "#install-error-message"));
    WindowRun run;
    run.seconds = bench::seconds_since(start);
    run.longest_stall_ms = loop_stall(wizard);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::SizeArgs size = bench::size_args(argc, argv);
    const fs::path work = bench::scratch_folder("window-install");

    fmt::print("writing a {} MiB release archive...\n", size.mib);
    veltaro::testing::ServiceStandIn service;
    service.publish("linux-x86_64",
                    veltaro::testing::PublishedArtifact::of(release_bytes(work, size.mib)));

    std::vector<double> window, direct, stalls;
    for (int r = 0; r < size.rounds; ++r) {
        const WindowRun a = run_window(service);
        const double b = run_direct(work, service);
        window.push_back(a.seconds);
        stalls.push_back(a.longest_stall_ms);
        direct.push_back(b);
        fmt::print(
            "round {}: (a) window {:.3f} s, longest loop stall {:.1f} ms  (b) direct {:.3f} s\n",
            r + 1, a.seconds, a.longest_stall_ms, b);
    }
    const double a = bench::median(window), b = bench::median(direct);
    double worst = 0;
    for (double s : stalls)
        worst = std::max(worst, s);
    fmt::print("\n{} MiB release, median of {} rounds\n", size.mib, size.rounds);
    fmt::print("(a) through the window   {:.3f} s\n", a);
    fmt::print("(b) the pipeline alone   {:.3f} s\n", b);
    bench::goal_line(
        fmt::format("ratio a/b {:.3f} (goal <= 1.10); longest GUI loop stall {:.1f} ms "
                    "(goal <= 50)",
                    a / b, worst),
        a / b <= 1.10 && worst <= 50);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
