#include "testing/test_build.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/fake_commands.hpp"
#include "veltaro/base/env.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/wizard_core/commands.hpp"

namespace veltaro::testing_build {

namespace {

constexpr std::string_view kTarget = "veltaro_setup::test_build";

// Taken while the program's statics are set up, just before main.
const auto kProcessStart = std::chrono::steady_clock::now();

constexpr const char* kBootScript = R"js((function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.veltaroTest) return;
  document.addEventListener("wizard-booted", (e) => {
    const detail = typeof e.detail === "string" ? e.detail : "null";
    handlers.veltaroTest.postMessage("booted " + detail);
  }, { once: true });
})();
)js";

}  // namespace

void configure(shell::ShellBuilder& builder) {
    builder.allow_automation();

    // Both live as long as the process.
    std::shared_ptr<CallRecord> record;
    if (auto file = env::non_empty(kCallLogVariable))
        record = std::make_shared<CallRecord>(*file);

    std::shared_ptr<FakeCommands> fake;
    if (auto script = env::non_empty(kCommandsVariable)) {
        auto loaded = FakeCommands::load(*script);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().chain_text().c_str());
            std::fflush(stdout);
            std::_Exit(101);
        }
        fake = std::move(loaded).value();
    }

    builder.invoke_handler([record, fake](PageCall& call) {
        if (record)
            record->call(call);
        return fake ? fake->invoke(call) : commands::invoke_handler(call);
    });

    builder.bridge_hook(shell::BridgeHook{
        "veltaroTest", kBootScript, [record](const std::string& message) {
            if (message.rfind("booted ", 0) != 0)
                return;
            // What the page reported with its boot, as JSON text.
            auto parsed = json::parse(std::string_view(message).substr(7));
            std::string detail = parsed ? json_text(*parsed) : "null";
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - kProcessStart)
                          .count();
            log::info(kTarget, "page booted", {{"ms", static_cast<std::int64_t>(ms)}});
            if (record)
                record->append(R"({"kind":"booted","ms":)" + std::to_string(ms) + R"(,"detail":)" +
                               detail + "}");
        }});
}

}  // namespace veltaro::testing_build
