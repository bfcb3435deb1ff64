// The page's own failures, through the real window: the announcer (what a
// screen reader is told) and the snackbar are how the page tells of its
// errors, so a failure inside them is told on the console once and never
// comes back as a page error; the wizard goes on and the page answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/page.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

// From now on every console.error line of the page is kept in
// window.e2eReports, and every error event the page gets is counted in
// window.e2eErrors.
void record_reports(Wizard& wizard) {
    wizard.page().execute(R"js(
        window.e2eReports = [];
        window.e2eErrors = 0;
        window.addEventListener("error", () => { window.e2eErrors += 1; });
        const error = console.error.bind(console);
        console.error = (...args) => {
          window.e2eReports.push(args.map((arg) => arg instanceof Error ? `${arg.name}` : String(arg))
                                    .join(" "));
          error(...args);
        };)js");
}

TEST(PageErrors, AFailureInTheAnnouncerOrTheSnackbarIsToldOnceAndTheWizardGoesOn) {
    struct Case {
        const char* name;
        const char* breakage;  // a script that breaks the page's telling
        // The console's lines once the wizard is at Done and a promise was
        // left rejected, repeats of one line in a row counted once (the
        // announcer fails once for each turn it has messages in).
        std::vector<std::string> reports;
        const char* snackbar;  // what the snackbar then shows
    };
    const Case cases[] = {
        {"the live regions gone",
         R"js(document.getElementById("wizard-status").remove();
              document.getElementById("wizard-alert").remove();)js",
         {"[announce] failed: TypeError",  // the run's rows and Done's lead
          "[unhandledrejection] nope", "[announce] failed: TypeError"},  // the snackbar's
         "Wizard error: nope"},
        {"the snackbar gone",
         R"js(document.getElementById("snackbar").remove();)js",
         {"[unhandledrejection] nope", "[showSnackbar] failed: TypeError"},
         nullptr},
    };
    const Json report = {{"principalKind", "tunnel_client"},
                         {"principalId", "tc-1"},
                         {"tenantId", "t-1"},
                         {"role", "tunnel-client"},
                         {"tag", "v1"},
                         {"flavour", nullptr},
                         {"binaryPath", ""},
                         {"pathUpdated", false},
                         {"configPath", ""},
                         {"cliIncluded", false},
                         {"desktopInstalled", false}};
    const Json run = {
        event("Started"),
        event("PreflightStarted"),
        event("PreflightOk", {{"existing", "clean"}}),
        event("EnrollStarted"),
        event("EnrollOk",
              {{"principalKind", "tunnel_client"}, {"principalId", "tc-1"}, {"tenantId", "t-1"}}),
        event("Done")};
    const Json script = {
        {"cmd_load_state", resolve({{"schemaVersion", 1},
                                    {"step", "token"},
                                    {"role", "tunnel-client"},
                                    {"serverUrl", "https://srv.example"},
                                    {"deviceName", "Desk 1"}})},
        {"cmd_validate_token", resolve(kValidToken)},
        {"cmd_install_progress_replay", resolve(Json::array())},
        {"cmd_install", {{"events", run}, {"eventDelayMs", 20}, {"resolve", report}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wizard wizard({.commands = with_page_answers(script.dump())});
        wizard.wait_booted();
        record_reports(wizard);
        wizard.page().execute(c.breakage);

        // The walk to Done goes on as if nothing had failed.
        paste(wizard, "#token-input", "a.b.c");
        ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
        click(wizard, "#token-continue");
        ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-done').hidden"));
        EXPECT_EQ(text_of(wizard, "#done-principal-id"), "tc-1");
        wizard.page().execute("Promise.reject('nope');");
        ASSERT_TRUE(wait_for(wizard, "window.e2eReports.includes('[unhandledrejection] nope')"));
        EXPECT_TRUE(answers(wizard)) << "the page no longer answers";

        // Each failure was told once, and none came back as a page error.
        std::vector<std::string> reports;
        for (const auto& line : wizard.page().execute("return window.e2eReports;")) {
            if (reports.empty() || reports.back() != line)
                reports.push_back(line.get<std::string>());
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(wizard.page().execute("return window.e2eErrors;"), 0);
        if (c.snackbar != nullptr) {
            EXPECT_EQ(text_of(wizard, "#snackbar"), c.snackbar);
        }
    }
}

}  // namespace
}  // namespace veltaro::e2e
