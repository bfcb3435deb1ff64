// Random command names and argument objects through the command table, as
// the shell hands them over: every call is answered exactly once (an
// unhandled name by the shell), nothing crashes, and every file the
// commands write lands under a private temporary home.

#include "veltaro/base/json_reader.hpp"
#include "veltaro/wizard_core/commands.hpp"
#include "veltaro/wizard_core/install_run.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

// Counts the answers a call gives; the test traps unless each call gets exactly one, so a handler
// that answers twice or never is caught. The mutex is there because an install answers from its
// own thread.
class CountingSink : public veltaro::AnswerSink {
  public:
    void deliver(veltaro::PageAnswer) override {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns as soon as the first answer arrives, or after `limit` with 0; a second answer that
    // comes later is caught by the check after the install slot frees.
    int wait_count(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return count_ > 0; });
        return count_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class NullChannel : public veltaro::Channel {
  public:
    veltaro::Result<void> send(std::string) override { return {}; }
};

class NullApp : public veltaro::AppHandle {
  public:
    veltaro::Result<void> request_exit(int) override { return {}; }
    // Aborting here makes any command that tries to end the process show up as a crash.
    [[noreturn]] void exit_now(int) override { std::abort(); }
};

// Besides the plain names, the table has names that differ only by case or a trailing space, plus
// the empty name, so the not-found path is exercised.
const char* const kNames[] = {
    "cmd_install",
    "cmd_load_state",
    "cmd_save_state",
    "cmd_exit_wizard",
    "cmd_detect_install",
    "cmd_validate_token",
    "cmd_force_kill_msi",
    "cmd_default_server_url",
    "cmd_cancel_in_progress",
    "cmd_default_device_name",
    "cmd_install_progress_replay",
    "cmd_Install",
    "cmd_install ",
    "",
};

// Runs once per process: the static flag keeps later inputs on the same temporary home, which is
// removed at exit.
void private_home() {
    static bool done = false;
    if (done)
        return;
    done = true;
    char pattern[] = "/tmp/veltaro-command-fuzz-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr)
        std::abort();
    // Static so the capture-less atexit lambda can reach it.
    static const std::string base(root);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    });
    ::setenv("HOME", (base + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    ::setenv("TMPDIR", (base + "/tmp").c_str(), 1);
    ::setenv("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", (base + "/root").c_str(), 1);
    // Installs that get that far fail at once on a closed loopback port.
    ::setenv("VELTARO_TUNNEL_CLI_PROXY_BASE", "http://127.0.0.1:1/api/tunnel/installer", 1);
    ::unsetenv("VELTARO_TUNNEL_WIZARD_PROXY_BASE");
    ::setenv("VELTARO_INSTALLER_PROXY_BASE", "http://127.0.0.1:1/api/agent/installer", 1);
    ::setenv("VELTARO_TUNNEL_ENROLL_BASE_URL", "http://127.0.0.1:1", 1);
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    private_home();
    if (size == 0)
        return 0;
    // With 14 names, a first byte of 15 picks index 1, "cmd_load_state".
    const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto parsed = veltaro::json_reader::parse(text);
    // The rest is passed as a JSON object when it parses, otherwise as raw bytes, so handlers see
    // both argument forms.
    veltaro::invoke_args::Arguments arguments =
        parsed ? veltaro::invoke_args::Arguments::json(std::move(*parsed))
               : veltaro::invoke_args::Arguments::bytes(
                     std::vector<std::uint8_t>(data + 1, data + size));

    auto channel = std::make_shared<NullChannel>();
    auto sink = std::make_shared<CountingSink>();
    {
        veltaro::PageCall call(
            name, std::move(arguments), sink,
            [channel](const veltaro::json_reader::Value& ref) -> std::shared_ptr<veltaro::Channel> {
                // Only the reference string "channel" resolves; any other reference yields
                // nullptr, which handlers must cope with.
                return ref.is_string() && ref.as_string() == "channel" ? channel : nullptr;
            },
            std::make_shared<NullApp>());
        // A false return means no handler took the name; rejecting here answers in the shell's
        // place, so the count still reaches one.
        if (!veltaro::commands::invoke_handler(call))
            call.reject("Command " + name + " not found");
    }
    if (sink->wait_count(std::chrono::seconds(30)) != 1)
        __builtin_trap();
    // An install answers from its own thread; wait until it has let go.
    while (veltaro::install_run::slot_taken())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Checked again after the install thread is done, to catch an answer it sent late.
    if (sink->count() != 1)
        __builtin_trap();
    return 0;
}
