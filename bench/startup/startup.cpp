// Start-up of the wizard against a bare web view, in the same run, each
// timed to the same end point: from exec until its window on the X server
// first shows the settled first screen, by pixels.
//
//   (a) the wizard (the program as shipped), until the first step;
//   (b) a minimal WebKitGTK program (bench/probe: one window, one web view,
//       a one-line local page) with WebKit's defaults;
//   (c) the same program with the web context and settings calls that the
//       wizard's shell makes (GL compositing off among them).
//
// The settled frame of each program is captured once beforehand: the
// program is started, and once it has said that its page is there, its
// window's image is read until it stays the same for a second; that image is
// kept. Each timed run then reads the window's image (XGetImage) every
// millisecond or so until it equals the kept one.
//
// All run under one private X server and session bus with private folders.
// After each timed start the program is left to rest for two seconds and the
// proportional set size of its whole process tree (the web processes
// included) is read from /proc/PID/smaps_rollup.
//
//   bench_startup [--runs N]      (default 10)

#include "bench_support.hpp"
#include "startup/window_frames.hpp"
#include "support/child.hpp"
#include "support/display.hpp"
#include "support/session_bus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Frame;
using bench::WindowFrames;
using veltaro::e2e::Child;
using veltaro::e2e::ChildOptions;

// A failure inside the measurement unwinds, so that the fixtures stop the
// programs, the bus and the X server; main reports it.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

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
double wait_until(Clock::time_point start, F done, const std::string& what) {
    while (!done()) {
        if (bench::seconds_since(start) > 60)
            fail("timed out waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bench::seconds_since(start);
}

// One of the programs measured.
struct Program {
    std::string label;
    std::vector<std::string> argv;
    std::string title;  // of its window
    // Extra environment for the run that captures the settled frame, and
    // what in the program's output (stdout and stderr) says its page is
    // there.
    std::vector<std::string> settle_env;
    std::string ready_text;

    Frame settled;
};

struct Run {
    double seconds = 0;
    long pss = 0;
};

class Bench {
  public:
    explicit Bench(const fs::path& work)
        : work_(work), bus_(work / "bus"), frames_(display_.name()) {}

    // Starts `program` once, waits until it says its page is there, then
    // until its window's image stays the same for a second, and keeps that
    // image as the program's settled frame.
    void settle(Program& program) {
        const fs::path home = fresh_home(work_);
        frames_.forget();
        const fs::path out = work_ / "settle.out";
        fs::remove(out);
        auto env = environment(home, display_.name(), bus_.address());
        env.insert(env.end(), program.settle_env.begin(), program.settle_env.end());
        const auto start = Clock::now();
        Child child(ChildOptions{program.argv, env, out, out});
        wait_until(
            start,
            [&] { return veltaro::e2e::slurp(out).find(program.ready_text) != std::string::npos; },
            program.label + " to say its page is there");
        std::optional<Frame> last;
        int same = 0;
        while (same < 5) {
            if (bench::seconds_since(start) > 60)
                fail(program.label + ": its window did not settle in a minute");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::optional<Frame> now = frames_.capture(program.title);
            same = now && last && *now == *last ? same + 1 : 0;
            last = std::move(now);
        }
        if (!last->has_content())
            fail(program.label + ": its settled window is blank");
        program.settled = std::move(*last);
        child.stop();
    }

    // One timed start of `program`, from exec until its window first shows
    // the settled frame; then its PSS after two seconds of rest.
    Run time(const Program& program) {
        const fs::path home = fresh_home(work_);
        frames_.forget();
        const auto start = Clock::now();
        Child child(ChildOptions{program.argv, environment(home, display_.name(), bus_.address()),
                                 work_ / "run.out", work_ / "run.err"});
        Run run;
        run.seconds = wait_until(
            start,
            [&] {
                std::optional<Frame> now = frames_.capture(program.title);
                return now && *now == program.settled;
            },
            program.label + "'s window to show its settled frame");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        run.pss = pss_kib(child.pid());
        child.stop();
        return run;
    }

  private:
    fs::path work_;
    veltaro::e2e::Display display_;
    veltaro::e2e::SessionBus bus_;
    WindowFrames frames_;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    for (int i = 1; i < argc; i += 2) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::stoi(argv[i + 1]);
        else
            bench::die(std::string("unknown argument ") + argv[i] + " (bench_startup [--runs N])");
    }
    if (runs < 1)
        bench::die("--runs needs at least 1");
    const fs::path work = bench::scratch_folder("startup");

    // The wizard logs its page calls at debug level: the page has booted
    // once it asks for the detection.
    std::vector<Program> programs = {
        {"(a) wizard",
         {VELTARO_SETUP_BINARY},
         "Veltaro Setup",
         {"SPDLOG_LEVEL=debug"},
         "page call command=\"cmd_detect_install\"",
         {}},
        {"(b) bare web view, WebKit's defaults",
         {VELTARO_WEBVIEW_PROBE_BINARY},
         "probe",
         {},
         "loaded",
         {}},
        {"(c) bare web view, the wizard's settings",
         {VELTARO_WEBVIEW_PROBE_BINARY, "--wizard-settings"},
         "probe",
         {},
         "loaded",
         {}},
    };

    std::vector<std::vector<double>> seconds(programs.size()), pss(programs.size());
    try {
        Bench bench(work);
        for (auto& program : programs)
            bench.settle(program);
        for (int r = 0; r < runs; ++r) {
            std::string line = fmt::format("run {}:", r + 1);
            for (std::size_t p = 0; p < programs.size(); ++p) {
                const Run run = bench.time(programs[p]);
                seconds[p].push_back(run.seconds);
                pss[p].push_back(static_cast<double>(run.pss) / 1024);
                line += fmt::format("  {} {:.3f} s ({:.0f} MB)", programs[p].label.substr(0, 3),
                                    run.seconds, run.pss / 1024.0);
            }
            fmt::print("{}\n", line);
        }
    } catch (const std::exception& error) {
        std::error_code ec;
        fs::remove_all(work, ec);
        bench::die(error.what());
    }

    fmt::print("\nmedian of {} runs, from exec to the settled first screen on the X server\n",
               runs);
    std::vector<double> s, m;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        s.push_back(bench::median(seconds[p]));
        m.push_back(bench::median(pss[p]));
        fmt::print("{:<44} {:.3f} s   PSS at rest {:.0f} MB\n", programs[p].label, s[p], m[p]);
    }
    bench::goal_line(fmt::format("ratio a/b {:.3f}, PSS a/b {:.3f}: against WebKit's defaults "
                                 "(goal <= 1.0)",
                                 s[0] / s[1], m[0] / m[1]),
                     s[0] / s[1] <= 1.0 && m[0] / m[1] <= 1.0);
    fmt::print("ratio a/c {:.3f}, PSS a/c {:.3f}: against the wizard's own settings\n", s[0] / s[2],
               m[0] / m[2]);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
