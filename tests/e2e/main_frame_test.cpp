// The main frame keeps the wizard's document: a navigation of the page's own
// window to anything but one of its documents is refused where the shell
// decides, and the wizard stays on its step with its page API.

#include <gtest/gtest.h>

#include <string>

#include "support/page.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

constexpr const char* kPageAddress = "veltaro://localhost/index.html";

// A round trip through a page call: the page still has its API, and the
// shell has handled everything the page sent before it.
Json default_server_url(Wizard& wizard) {
    return wizard.page().execute_async(R"js(
        const done = arguments[0];
        __VELTARO__.core.invoke("cmd_default_server_url").then(done, (e) => done({ error: e }));)js");
}

TEST(MainFrame, NavigationsAwayFromTheDocumentAreRefusedAndTheStepStays) {
    Wizard wizard(
        {.commands = with_page_answers(), .env = {{"SPDLOG_LEVEL", "debug"}, {"NO_COLOR", "1"}}});
    wizard.wait_booted();
    ASSERT_EQ(shown_steps(wizard), std::vector<std::string>{"welcome"});
    // A mark only this document holds.
    wizard.page().execute("window.sameDocument = true;");
    auto same_document = [&] {
        return wizard.page().execute("return window.sameDocument === true;") == true;
    };

    struct Case {
        const char* name;
        const char* script;
        const char* address;  // as the navigation asks for it
    };
    const Case cases[] = {
        {"blank document", "location = 'about:blank';", "about:blank"},
        {"source document", "location = 'about:srcdoc';", "about:srcdoc"},
        {"unknown path", "location = '/nope';", "veltaro://localhost/nope"},
        {"style sheet", "location.href = 'veltaro://localhost/styles.css';",
         "veltaro://localhost/styles.css"},
        {"page script", "location.assign('/app.js');", "veltaro://localhost/app.js"},
        {"form",
         "const f = document.createElement('form'); f.action = '/form-target';"
         "f.method = 'post'; document.body.appendChild(f); f.submit();",
         "veltaro://localhost/form-target"},
    };
    for (const auto& c : cases) {
        wizard.page().execute(c.script);
        // The shell's decision, as it logs it.
        const std::string refused = std::string("navigation refused uri=\"") + c.address + "\"";
        EXPECT_TRUE(eventually([&] {
            return wizard.program_stdout().find(refused) != std::string::npos;
        })) << c.name
            << ": no refusal of " << c.address;
        EXPECT_EQ(default_server_url(wizard), kDefaultServerUrl) << c.name;
        EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"welcome"}) << c.name;
        EXPECT_EQ(wizard.page().url(), kPageAddress) << c.name;
        EXPECT_TRUE(same_document()) << c.name;
    }

    // A window of its own is never opened.
    Json opened = wizard.page().execute("return window.open(arguments[0]) === null;",
                                        Json::array({kPageAddress}));
    EXPECT_EQ(opened, true);
    EXPECT_EQ(default_server_url(wizard), kDefaultServerUrl);
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"welcome"});
    EXPECT_TRUE(same_document());

    // The page was never loaded again.
    EXPECT_EQ(wizard.boots(), 1u);
}

}  // namespace
}  // namespace veltaro::e2e
