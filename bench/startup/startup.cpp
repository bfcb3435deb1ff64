// Start-up of the wizard against a bare web view, in the same run:
//
//   (a) the wizard's test build, from exec until its page has booted and
//       rendered the first step (the test build records that moment);
//   (b) a minimal WebKitGTK program (one window, one web view, a one-line
//       local page), from exec until its load has finished.
//
// Both run under one private X server and session bus with private
// folders. After each start the program is left to rest for two seconds
// and the proportional set size of its whole process tree (the web
// processes included) is read from /proc/PID/smaps_rollup.
//
//   bench_startup [--runs N]      (default 10)

#include "bench_support.hpp"
#include "support/child.hpp"
#include "support/display.hpp"
#include "support/session_bus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using veltaro::e2e::Child;
using veltaro::e2e::ChildOptions;

// Every process whose parent chain leads to `root`, `root` included.
std::set<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (tree.count(ppid) && !tree.count(pid)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    return tree;
}

// Sum of "Pss:" over the tree, in KiB.
long pss_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : process_tree(root)) {
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        std::string key;
        long value = 0;
        std::string unit;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value >> unit;
                total += value;
                break;
            }
        }
    }
    return total;
}

struct Run {
    double seconds = 0;
    long pss = 0;
};

std::vector<std::string> environment(const fs::path& home, const std::string& display,
                                     const std::string& bus) {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "NO_AT_BRIDGE=1",
        "NO_COLOR=1",
    };
}

fs::path fresh_home(const fs::path& work) {
    const fs::path home = work / "home";
    fs::remove_all(home);
    for (const char* sub : {".config", ".local/share", ".cache", "runtime", "tmp"})
        fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    return home;
}

// Waits until `done` says yes, polling every millisecond.
template <typename F>
double wait_until(Clock::time_point start, F done, const char* what) {
    while (!done()) {
        if (bench::seconds_since(start) > 60)
            die(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bench::seconds_since(start);
}

Run run_wizard(const fs::path& work, const std::string& display, const std::string& bus) {
    const fs::path home = fresh_home(work);
    const fs::path record = work / "calls.jsonl";
    fs::remove(record);
    auto env = environment(home, display, bus);
    env.push_back("VELTARO_TEST_CALL_LOG=" + record.string());
    const auto start = Clock::now();
    Child wizard(ChildOptions{{VELTARO_SETUP_TEST_BINARY}, env, work / "wizard.out",
                              work / "wizard.err"});
    Run run;
    run.seconds = wait_until(
        start,
        [&] { return veltaro::e2e::slurp(record).find("\"kind\":\"booted\"") != std::string::npos; },
        "the wizard's page to boot");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.pss = pss_kib(wizard.pid());
    wizard.stop();
    return run;
}

Run run_probe(const fs::path& work, const std::string& display, const std::string& bus) {
    const fs::path home = fresh_home(work);
    const fs::path out = work / "probe.out";
    fs::remove(out);
    const auto start = Clock::now();
    Child probe(ChildOptions{{VELTARO_WEBVIEW_PROBE_BINARY},
                             environment(home, display, bus),
                             out,
                             work / "probe.err"});
    Run run;
    run.seconds = wait_until(
        start, [&] { return veltaro::e2e::slurp(out).find("loaded") != std::string::npos; },
        "the probe's page to load");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.pss = pss_kib(probe.pid());
    probe.stop();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs")
            runs = std::stoi(argv[i + 1]);
        else
            die(std::string("unknown argument ") + argv[i]);
    }
    const fs::path work = bench::work_folder("startup");
    veltaro::e2e::Display display;
    veltaro::e2e::SessionBus bus(work / "bus");

    std::vector<double> wizard_s, probe_s, wizard_pss, probe_pss;
    for (int r = 0; r < runs; ++r) {
        const Run a = run_wizard(work, display.name(), bus.address());
        const Run b = run_probe(work, display.name(), bus.address());
        wizard_s.push_back(a.seconds);
        probe_s.push_back(b.seconds);
        wizard_pss.push_back(static_cast<double>(a.pss));
        probe_pss.push_back(static_cast<double>(b.pss));
        fmt::print("run {}: wizard {:.3f} s ({:.0f} MB PSS)  probe {:.3f} s ({:.0f} MB PSS)\n",
                   r + 1, a.seconds, a.pss / 1024.0, b.seconds, b.pss / 1024.0);
    }
    const double a = bench::median(wizard_s), b = bench::median(probe_s);
    const double pa = bench::median(wizard_pss) / 1024, pb = bench::median(probe_pss) / 1024;
    fmt::print("\nmedian of {} runs\n", runs);
    fmt::print("(a) wizard, exec to the first step rendered   {:.3f} s   PSS at rest {:.0f} MB\n",
               a, pa);
    fmt::print("(b) bare web view, exec to load finished       {:.3f} s   PSS at rest {:.0f} MB\n",
               b, pb);
    fmt::print("ratio a/b {:.3f} (goal <= 1.0); PSS a/b {:.3f} (goal <= 1.0)\n", a / b, pa / pb);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
