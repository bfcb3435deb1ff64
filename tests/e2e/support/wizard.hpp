#pragma once
// One end-to-end run of the wizard's test build: a private X server, a
// private session bus (with, when asked, the fake desktop settings portal),
// private home, configuration, data, cache, runtime and temporary folders,
// a fake "xdg-open" that records what it is asked to open, and
// WebKitWebDriver on a free port driving the program.
//
//   Wizard wizard({.commands = R"({"cmd_detect_install": {"resolve": null}})"});
//   wizard.wait_booted();
//   auto value = wizard.page().execute_async(R"(
//       const done = arguments[0];
//       __VELTARO__.core.invoke("cmd_detect_install").then(done, (e) => done({error: e}));)");
//   EXPECT_EQ(wizard.calls().at(0)["command"], "cmd_detect_install");
//
// The program's environment is built from scratch (see `environment`); its
// standard output and error go to files the test can read. Everything is
// stopped when the Wizard goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/accessibility.hpp"
#include "support/child.hpp"
#include "support/display.hpp"
#include "support/orca.hpp"
#include "support/session_bus.hpp"
#include "support/webdriver.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::e2e {

struct WizardOptions {
    // The fake command script (VELTARO_TEST_COMMANDS); none: the real table.
    std::optional<std::string> commands{};
    // The portal's colour scheme (0, 1 dark, 2 light); none: no portal.
    std::optional<unsigned> color_scheme{};
    // More variables for the program ("NAME" → value; an empty optional
    // leaves a default variable out).
    std::map<std::string, std::optional<std::string>> env{};
    // Start WebKitWebDriver and a session (else the program is started
    // directly with `start_program`).
    bool driver = true;
    // The program runs under a wrapper that keeps its exit status for
    // `program_exit_status`.
    bool keep_exit_status = false;
    // The program's file-size limit (RLIMIT_FSIZE) in bytes, a multiple of
    // 512, set by a wrapper that then runs the program (in its place, unless
    // the status is kept too); none: the limit it inherits.
    std::optional<std::uint64_t> file_size_limit{};
    // Start the session's accessibility bus before the program, and let the
    // program's toolkit and web view take part in it (they stay off it
    // otherwise).
    bool accessibility = false;
    // The X server's resource database when the program starts (see
    // `Display::set_resources`); none: empty.
    std::optional<std::string> x_resources{};
    // Start Orca (with `accessibility`) before the program, so that it
    // hears the window come.
    bool screen_reader = false;
    // The wizard's saved position (the state file's text) when the program
    // starts; none: no state file.
    std::optional<std::string> saved_state{};
};

// What the fake command table answers, unless a script says otherwise, for
// the commands the page calls on its own (boot and step changes).
inline constexpr const char* kDefaultServerUrl = "https://app.veltaro.example";
inline constexpr const char* kDefaultDeviceName = "test-device";

// `commands` (a fake command script: a JSON object text) with answers added
// for each page command it doesn't script itself: cmd_load_state (the state
// of a first launch), cmd_detect_install (as on this platform, nothing
// installed), cmd_default_server_url, cmd_default_device_name (the two
// values above) and cmd_save_state (resolves).
std::string with_page_answers(const std::string& commands = "{}");

// The test build of the program and the fixtures' programs.
std::string wizard_binary();
std::string fake_portal_binary();
// Where screenshots go (under the build folder).
std::filesystem::path artifacts_dir();

class Wizard {
  public:
    explicit Wizard(WizardOptions options = {});
    ~Wizard();
    Wizard(const Wizard&) = delete;
    Wizard& operator=(const Wizard&) = delete;

    WebDriver& page() { return *driver_; }
    Display& display() { return *display_; }
    SessionBus& bus() { return *bus_; }
    // The accessibility bus (`accessibility` only).
    AccessibilityBus& accessibility_bus() { return *accessibility_; }
    // The screen reader (`screen_reader` only).
    Orca& orca() { return *orca_; }

    // The program's environment.
    std::vector<std::string> environment() const;
    // What is started as the program: the test build, or its wrapper
    // (`keep_exit_status`, `file_size_limit`).
    std::string program_path() const;

    // Starts the program directly (no driver), output to the files below.
    Child& start_program();
    // Runs the program once more with `args` (a second launch), to its end;
    // its exit code.
    int launch_again(const std::vector<std::string>& args = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Waits until the page has booted (the test build's boot record).
    void wait_booted(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // How many times the page has booted (one per page load whose boot
    // got as far as its first step).
    std::size_t boots() const;
    // Loads the page again and waits until it has booted once more.
    void reload_page(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every record line of kind "call", in order.
    std::vector<Json> calls() const;
    // Every record line of `kind` ("held": the run's hold before a move), in
    // order.
    std::vector<Json> records_of(std::string_view kind) const;
    // The calls recorded after the latest boot record (what the page called
    // since its boot, and the test's own calls).
    std::vector<Json> calls_since_boot() const;
    // What the fake xdg-open was asked to open, in order.
    std::vector<std::string> opened() const;

    // The desktop's colour scheme changes (the fake portal signals it).
    void set_color_scheme(unsigned scheme);

    // The exit status of the program the driver started, once it has ended
    // (`keep_exit_status` only; 128 + the signal number when a signal ended
    // it); nullopt while it runs.
    std::optional<int> program_exit_status() const;

    std::string program_stdout() const { return slurp(out_); }
    std::string program_stderr() const { return slurp(err_); }
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    // Writes the wrapper of `keep_exit_status` and `file_size_limit`.
    void write_program_wrapper() const;

    WizardOptions options_;
    testing::TempDir dir_;
    std::filesystem::path out_;
    std::filesystem::path err_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<AccessibilityBus> accessibility_;
    std::unique_ptr<Orca> orca_;
    Child portal_;
    Child driver_process_;
    std::unique_ptr<WebDriver> driver_;
    Child program_;
};

// A loopback port that was free a moment ago (whoever gets it binds it
// itself).
int free_port();
// True when something accepts connections on the loopback `port`.
bool port_open(int port);

// Polls `condition` every 10 ms until it holds or `timeout` passes (the
// deadlines are generous: they only bound how long a failing test takes,
// also on a loaded machine).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace veltaro::e2e
