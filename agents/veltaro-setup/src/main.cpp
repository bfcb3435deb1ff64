// veltaro-setup: start-up.
//
// SIGXFSZ ignored first, before any thread can start.
// The remote-inspector variables removed (the release program only), then
// logging from the environment, the shell builder with the single-instance
// guard, the link opener, the native dialogs and the page-command table (in
// this order), the application context built on a thread of its own with an
// 8 MiB stack, then the GUI event loop on this thread until the wizard ends.
// Exit status 0 when the loop ends, 101 on a fatal start-up or run failure.
// The process leaves with _Exit after flushing: process-wide values that an
// install thread may still use are never destroyed.

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/context_thread.hpp"
#include "shell/process_exit.hpp"
#include "shell/remote_inspector.hpp"
#include "shell/second_instance.hpp"
#include "shell/shell.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/wizard_core/commands.hpp"

#ifdef VELTARO_SETUP_TEST_BUILD
#include "testing/test_build.hpp"
#endif

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fflush(stdout);
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    veltaro::shell::flush_and_exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltaro;

    // First, before any thread: a write past the file-size limit fails with
    // EFBIG, so its step reports it; the signal would end the wizard
    // without a word.
    if (auto ignored = process::ignore_file_size_signal(); !ignored)
        fatal(ignored.error().chain_text());

#ifndef VELTARO_SETUP_TEST_BUILD
    // 0. No remote inspector: its variables go before any thread (GLib's,
    // WebKit's) can read the environment. The test build keeps them for
    // WebKitWebDriver.
    if (auto removed = shell::remove_remote_inspector_variables(); !removed)
        fatal(removed.error().text());
#endif

    // 1. Logging; a second installation (none here) would be ignored.
    (void)log::install();

    // 2. The shell builder with its defaults.
    shell::ShellBuilder builder;

    // 3.-6. Facilities, then the command table. A second launch ends in
    // the first call, with status 0.
    std::vector<std::string> args(argv, argv + argc);
    builder.single_instance(args, shell::on_second_instance)
        .link_opener()
        .native_dialogs()
        .invoke_handler(commands::invoke_handler);
#ifdef VELTARO_SETUP_TEST_BUILD
    testing_build::configure(builder);
#endif

    // 7. The application context, on a thread of its own.
    shell::AppContext context;
    const shell::EmbeddedAssets& assets = shell::embedded_page_assets();
    auto built = shell::run_on_thread("app-context", shell::kContextThreadStack,
                                      [&] { shell::build_app_context(assets, context); });
    if (!built)
        fatal(built.error().text());
    if (*built == shell::ThreadOutcome::Failed)
        fatal("veltaro-setup: the generated application context failed during its creation");

    // 8. The application and its event loop.
    auto status = builder.run(std::move(context));
    if (!status)
        fatal(fmt::format("error while running veltaro-setup: {}", status.error().chain_text()));
    shell::flush_and_exit(*status);
}
