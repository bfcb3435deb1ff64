// The release program, veltaro-setup as it is installed, started under the
// fixtures' display and bus: it serves no remote inspector whatever its
// environment asks, and it says what to do when there is no display.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/wizard.hpp"

#ifndef VELTARO_SETUP_RELEASE_BINARY
#error "VELTARO_SETUP_RELEASE_BINARY must name the release program"
#endif

namespace veltaro::e2e {
namespace {

// The socket inodes of every TCP socket listening on this machine's
// network namespace (IPv4 and IPv6).
std::set<std::string> listening_socket_inodes() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(slurp(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A")  // TCP_LISTEN
                inodes.insert(inode);
        }
    }
    return inodes;
}

// `root` and every process descended from it.
std::set<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            // "pid (comm) state ppid ...": the name may hold blanks and
            // parentheses, so read after the last ")".
            std::string stat = slurp(std::string("/proc/") + entry->d_name + "/stat");
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            parents[pid] = parent;
        }
        ::closedir(proc);
    }
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (tree.count(parent) != 0 && tree.insert(pid).second)
                grew = true;
        }
    }
    return tree;
}

// The socket inodes the processes of `tree` hold open.
std::set<std::string> socket_inodes_of(const std::set<pid_t>& tree) {
    std::set<std::string> inodes;
    for (pid_t pid : tree) {
        std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (fds == nullptr)
            continue;
        while (dirent* entry = ::readdir(fds)) {
            char target[128];
            std::string link = folder + "/" + entry->d_name;
            ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
            if (size <= 0)
                continue;
            std::string text(target, static_cast<std::size_t>(size));
            // "socket:[12345]"
            if (text.rfind("socket:[", 0) == 0 && text.back() == ']')
                inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(fds);
    }
    return inodes;
}

// The listening sockets that belong to `root`'s processes.
std::set<std::string> listening_sockets_of(pid_t root) {
    std::set<std::string> owned = socket_inodes_of(process_tree(root));
    std::set<std::string> out;
    for (const auto& inode : listening_socket_inodes()) {
        if (owned.count(inode) != 0)
            out.insert(inode);
    }
    return out;
}

// Starts `binary` (a build of the program) under `wizard`'s fixtures and
// environment.
Child start(Wizard& wizard, const std::string& binary) {
    ChildOptions options;
    options.argv = {binary};
    options.env = wizard.environment();
    options.out = wizard.folder() / "program.out";
    options.err = wizard.folder() / "program.err";
    return Child(options);
}

// The page asked the command table for its last default: its boot got as
// far as its first step (the debug line "page call" is the program's own,
// in both builds).
void wait_for_page_boot(Wizard& wizard) {
    bool booted = eventually(
        [&] {
            return wizard.program_stdout().find(R"(page call command="cmd_default_device_name")") !=
                   std::string::npos;
        },
        std::chrono::seconds(30));
    if (!booted)
        throw std::runtime_error("the page did not boot; program output:\n" +
                                 wizard.program_stdout() + "\n" + wizard.program_stderr());
}

struct InspectorCase {
    const char* name;
    const char* variable;
    bool release;  // else the test build, which keeps the variables for WebKitWebDriver
};

void PrintTo(const InspectorCase& c, std::ostream* out) {
    *out << c.name;
}

class RemoteInspector : public ::testing::TestWithParam<InspectorCase> {};

// Another account's process could drive the page through an inspector
// port; the release program never opens one. The test build, which keeps
// the variables for WebKitWebDriver, shows that the check sees the port
// when it is there.
TEST_P(RemoteInspector, OnlyTheTestBuildOpensAPort) {
    const InspectorCase& c = GetParam();
    const int port = free_port();
    Wizard wizard({.env = {{c.variable, "127.0.0.1:" + std::to_string(port)},
                           {"SPDLOG_LEVEL", "debug"},
                           {"NO_COLOR", "1"}},
                   .driver = false});
    Child program = start(wizard, c.release ? VELTARO_SETUP_RELEASE_BINARY : wizard_binary());
    wait_for_page_boot(wizard);

    if (!c.release) {
        EXPECT_TRUE(eventually([&] {
            return port_open(port) && !listening_sockets_of(program.pid()).empty();
        })) << "the inspector port never opened: the check could not see it";
    } else {
        EXPECT_FALSE(port_open(port)) << "port " << port << " is open";
        std::set<std::string> listening = listening_sockets_of(program.pid());
        EXPECT_TRUE(listening.empty())
            << listening.size() << " listening sockets belong to the program, the first inode "
            << *listening.begin();
    }
    EXPECT_EQ(program.wait_for(std::chrono::milliseconds(0)), std::nullopt) << "the program ended";
}

INSTANTIATE_TEST_SUITE_P(
    Variables, RemoteInspector,
    ::testing::Values(InspectorCase{"HttpServerInRelease", "WEBKIT_INSPECTOR_HTTP_SERVER", true},
                      InspectorCase{"ServerInRelease", "WEBKIT_INSPECTOR_SERVER", true},
                      InspectorCase{"HttpServerKeptInTestBuild", "WEBKIT_INSPECTOR_HTTP_SERVER",
                                    false},
                      InspectorCase{"ServerKeptInTestBuild", "WEBKIT_INSPECTOR_SERVER", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseStartup, WithoutADisplaySaysWhatToDo) {
    Wizard wizard({.env = {{"DISPLAY", std::nullopt}}, .driver = false});
    Child program = start(wizard, VELTARO_SETUP_RELEASE_BINARY);
    EXPECT_EQ(program.wait_for(std::chrono::seconds(20)), 101);
    EXPECT_EQ(wizard.program_stderr(),
              "error while running veltaro-setup: cannot open the display: GTK could not be "
              "initialised. Start veltaro-setup from a graphical session (DISPLAY or "
              "WAYLAND_DISPLAY must be set).\n");
}

}  // namespace
}  // namespace veltaro::e2e
