/*
 * Sets up and runs one wizard under test in its own folder: the constructor creates the folders, a
 * logging xdg-open, an optional command script, saved state and wrapper, then an X display, a
 * private session bus, optionally an accessibility bus, screen reader, fake portal and a
 * WebKitWebDriver whose session starts the wizard. The program's calls.log is the shared record
 * the test reads back: boots, calls and other kinds of line, with wait_booted and reload_page
 * polling it for "booted" records. environment() builds every child's variables from the folder
 * and the options, so the display and bus must exist before anything is started with it.
 */
#include "support/wizard.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELTARO_SETUP_TEST_BINARY
#error "VELTARO_SETUP_TEST_BINARY must name the wizard's test build"
#endif

namespace veltaro::e2e {

// Binding port 0 on loopback has the kernel pick an unused port, which getsockname reads back
// before the socket is closed.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The three paths come from build definitions; a build without VELTARO_SETUP_TEST_BINARY stops at
// the #error above.
std::string wizard_binary() {
    return VELTARO_SETUP_TEST_BINARY;
}
std::string fake_portal_binary() {
    return VELTARO_FAKE_PORTAL_BINARY;
}
std::filesystem::path artifacts_dir() {
    return VELTARO_E2E_ARTIFACTS;
}

// The condition is checked before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last 10 ms sleep that crosses the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Adds an answer for each of five commands the page calls, but only where the test's script has
// none, so the test's own entries always win; e.g. {"cmd_save_state":{"resolve":true}} keeps that
// entry and gains the other four. A script that is not JSON throws in Json::parse.
std::string with_page_answers(const std::string& commands) {
    Json script = Json::parse(commands);
    const Json defaults = {
        {"cmd_load_state",
         {{"resolve",
           {{"schemaVersion", 0},
            {"step", "welcome"},
            {"role", nullptr},
            {"serverUrl", ""},
            {"deviceName", ""}}}}},
        {"cmd_detect_install",
         {{"resolve",
           {{"agent",
             {{"supported", false},
              {"kind", "clean"},
              {"peruserVersion", nullptr},
              {"permachineVersion", nullptr},
              {"ambiguous", false}}},
            {"tunnel",
             {{"installed", false}, {"machineName", nullptr}, {"configPath", nullptr}}}}}}},
        {"cmd_default_server_url", {{"resolve", kDefaultServerUrl}}},
        {"cmd_default_device_name", {{"resolve", kDefaultDeviceName}}},
        {"cmd_save_state", Json::object()},
    };
    // With ordered_json the test's keys keep their order and the missing defaults are appended
    // after them.
    for (const auto& [name, answer] : defaults.items()) {
        if (!script.contains(name))
            script[name] = answer;
    }
    return script.dump();
}

Wizard::Wizard(WizardOptions options) : options_(std::move(options)) {
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "bin", "bus"})
        std::filesystem::create_directories(dir_ / sub);
    // permissions() replaces the mode, leaving the runtime folder readable and writable by its
    // owner only.
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    out_ = dir_ / "program.out";
    err_ = dir_ / "program.err";

    // bin comes first on the PATH that environment() builds, so this script is run in place of any
    // xdg-open on the machine, and it appends each argument as one line to opened.log for opened()
    // to read back.
    auto opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << (dir_ / "opened.log").string() << "'; done\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    if (options_.commands)
        std::ofstream(dir_ / "commands.json") << *options_.commands;
    if (options_.saved_state) {
        std::filesystem::create_directories(dir_ / "data" / "veltaro-setup");
        std::ofstream(dir_ / "data" / "veltaro-setup" / "wizard-state.json")
            << *options_.saved_state;
    }
    // The wrapper is written under the same condition on which program_path() picks it.
    if (options_.file_size_limit || options_.keep_exit_status)
        write_program_wrapper();

    display_ = std::make_unique<Display>();
    if (options_.x_resources)
        display_->set_resources(*options_.x_resources);
    // The bus must exist before environment() is called, which reads both display_ and bus_; the
    // screen reader, the driver and the program all get that environment.
    bus_ = std::make_unique<SessionBus>(dir_ / "bus");
    if (options_.accessibility)
        accessibility_ =
            std::make_unique<AccessibilityBus>(*bus_, display_->name(), dir_ / "runtime");
    if (options_.screen_reader) {
        if (!options_.accessibility)
            throw std::runtime_error("a screen reader needs the accessibility bus");
        orca_ = std::make_unique<Orca>(dir_ / "orca", environment());
    }
    if (options_.color_scheme) {
        ChildOptions portal;
        portal.argv = {fake_portal_binary(), bus_->address(),
                       std::to_string(*options_.color_scheme)};
        portal.env = {"PATH=/usr/bin:/bin"};
        portal.err = dir_ / "portal.err";
        portal_ = Child(portal);
        // The portal counts as started once it owns the portal name on the test bus; otherwise the
        // exception carries its error output.
        if (!bus_->wait_for_owner("org.freedesktop.portal.Desktop", std::chrono::seconds(30)))
            throw std::runtime_error("the fake portal did not start: " +
                                     slurp(dir_ / "portal.err"));
    }

    // Without a driver the constructor stops here, leaving driver_ empty.
    if (!options_.driver)
        return;
    int port = free_port();
    ChildOptions driver;
    driver.argv = {"/usr/bin/WebKitWebDriver", "--host=127.0.0.1",
                   "--port=" + std::to_string(port)};
    driver.env = environment();
    driver.out = out_;
    driver.err = err_;
    driver_process_ = Child(driver);
    // The driver gets up to 60 s to accept connections on its port before a session is opened on
    // it.
    if (!eventually([&] { return port_open(port); }, std::chrono::seconds(60)))
        throw std::runtime_error("WebKitWebDriver did not listen on its port");
    // The session's browser is program_path(), so the driver itself starts the wizard, through the
    // wrapper when one was written.
    driver_ = std::make_unique<WebDriver>(port, program_path());
}

void Wizard::write_program_wrapper() const {
    std::ofstream wrapper(dir_ / "program-wrapper");
    // E.g. a limit of 1048576 bytes writes "ulimit -f 2048"; the integer division drops a
    // remainder below 512 bytes, and exit 125 ends the run when the limit can't be set.
    wrapper << "#!/bin/sh\n";
    // The shell's limit counts blocks of 512 bytes.
    if (options_.file_size_limit)
        wrapper << "ulimit -f " << *options_.file_size_limit / 512 << " || exit 125\n";
    if (options_.keep_exit_status) {
        // The status goes to its file in one rename, so a reader never sees
        // it half written.
        const std::filesystem::path status = dir_ / "exit-status";
        // Without exec the shell stays the wizard's parent and can write $? once it exits; "$@"
        // passes the driver's arguments on unchanged.
        wrapper << "'" << wizard_binary() << "' \"$@\"\necho $? > '" << status.string()
                << ".tmp' && mv '" << status.string() << ".tmp' '" << status.string() << "'\n";
    } else {
        // The program in the wrapper's place: the same process.
        wrapper << "exec '" << wizard_binary() << "' \"$@\"\n";
    }
    wrapper.close();
    std::filesystem::permissions(dir_ / "program-wrapper", std::filesystem::perms::owner_all);
}

std::string Wizard::program_path() const {
    return options_.file_size_limit || options_.keep_exit_status
               ? (dir_ / "program-wrapper").string()
               : wizard_binary();
}

// An empty read, as before the wrapper has written the file, gives nullopt; std::stoi reads the
// number and stops at the trailing newline.
std::optional<int> Wizard::program_exit_status() const {
    const std::string status = slurp(dir_ / "exit-status");
    if (status.empty())
        return std::nullopt;
    return std::stoi(status);
}

// The session is closed first, failures ignored, so the driver can stop its browser; only then are
// the driver, the program and the portal stopped.
Wizard::~Wizard() {
    if (driver_) {
        try {
            driver_->close();
        } catch (...) {
        }
    }
    driver_.reset();
    driver_process_.stop();
    program_.stop();
    portal_.stop();
}

std::vector<std::string> Wizard::environment() const {
    // Optional values let a test remove a variable through options_.env; only entries with a value
    // are written out, in name order.
    std::map<std::string, std::optional<std::string>> env = {
        {"PATH", (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"DISPLAY", display_->name()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"LANG", "C.UTF-8"},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"VELTARO_TEST_CALL_LOG", (dir_ / "calls.log").string()},
    };
    // NO_AT_BRIDGE is dropped only when the accessibility bus is wanted, so the program otherwise
    // starts without the accessibility bridge.
    if (options_.accessibility)
        env.erase("NO_AT_BRIDGE");
    if (options_.commands)
        env["VELTARO_TEST_COMMANDS"] = (dir_ / "commands.json").string();
    // The test's entries override the defaults; e.g. {"LANG", nullopt} runs the children with no
    // LANG at all.
    for (const auto& [name, value] : options_.env)
        env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        if (value)
            out.push_back(name + "=" + *value);
    }
    return out;
}

// Starts the program directly, without the driver, with the same environment and output files, and
// keeps it in program_ for the destructor to stop.
Child& Wizard::start_program() {
    ChildOptions program;
    program.argv = {program_path()};
    program.env = environment();
    program.out = out_;
    program.err = err_;
    program_ = Child(program);
    return program_;
}

// A second launch with extra arguments, writing to second.out and second.err so that its output
// stays apart from the first instance's; it is run to its end within `timeout`.
int Wizard::launch_again(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ChildOptions program;
    program.argv = {program_path()};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.env = environment();
    program.out = dir_ / "second.out";
    program.err = dir_ / "second.err";
    return run_to_end(program, timeout);
}

// Re-reads the whole call log every 10 ms until some line holds a booted record; on a timeout the
// program's output goes into the exception.
void Wizard::wait_booted(std::chrono::milliseconds timeout) {
    bool booted = eventually(
        [&] { return slurp(dir_ / "calls.log").find(R"("kind":"booted")") != std::string::npos; },
        timeout);
    if (!booted)
        throw std::runtime_error("the page did not boot; program output:\n" + program_stdout() +
                                 "\n" + program_stderr());
}

namespace {

// Lines that are not whole JSON are skipped rather than thrown on, so a reader only ever sees
// complete records.
std::vector<Json> records(const std::filesystem::path& log) {
    std::vector<Json> out;
    std::istringstream lines(slurp(log));
    std::string line;
    while (std::getline(lines, line)) {
        Json record = Json::parse(line, nullptr, false);
        if (!record.is_discarded())
            out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

std::size_t Wizard::boots() const {
    std::size_t count = 0;
    for (const auto& record : records(dir_ / "calls.log"))
        count += record.value("kind", "") == "booted" ? 1 : 0;
    return count;
}

// The boot count is taken before navigating, so only a boot after this navigation ends the wait;
// the first boot's record would otherwise match at once.
void Wizard::reload_page(std::chrono::milliseconds timeout) {
    std::size_t before = boots();
    page().navigate("veltaro://localhost/index.html");
    if (!eventually([&] { return boots() > before; }, timeout))
        throw std::runtime_error("the reloaded page did not boot; program output:\n" +
                                 program_stdout() + "\n" + program_stderr());
}

std::vector<Json> Wizard::calls() const {
    std::vector<Json> out;
    for (auto& record : records(dir_ / "calls.log")) {
        if (record.value("kind", "") == "call")
            out.push_back(std::move(record));
    }
    return out;
}

std::vector<Json> Wizard::records_of(std::string_view kind) const {
    std::vector<Json> out;
    for (auto& record : records(dir_ / "calls.log")) {
        if (record.value("kind", "") == kind)
            out.push_back(std::move(record));
    }
    return out;
}

// Each booted record empties the list, so only calls after the latest boot remain; e.g. call A,
// booted, call B gives [B].
std::vector<Json> Wizard::calls_since_boot() const {
    std::vector<Json> out;
    for (auto& record : records(dir_ / "calls.log")) {
        std::string kind = record.value("kind", "");
        if (kind == "booted")
            out.clear();
        else if (kind == "call")
            out.push_back(std::move(record));
    }
    return out;
}

std::vector<std::string> Wizard::opened() const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(dir_ / "opened.log"));
    std::string line;
    while (std::getline(lines, line))
        out.push_back(line);
    return out;
}

// Calls the fake portal's own method on the test bus, waiting at most 5 s; any reply type is
// accepted, and a failure throws with GLib's message.
void Wizard::set_color_scheme(unsigned scheme) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_->connection(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "example.veltaro.FakePortal", "SetColorScheme", g_variant_new("(u)", scheme), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr)
        throw std::runtime_error(std::string("changing the colour scheme: ") + error->message);
}

}  // namespace veltaro::e2e
