// The local demo service that the README's run command starts: a newcomer's
// whole install against it, with the token it makes, ends with a working
// client on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child.hpp"
#include "support/page.hpp"
#include "support/wizard.hpp"

#ifdef VELTARO_DEMO_SERVICE_BINARY

namespace veltaro::e2e {
namespace {

namespace fs = std::filesystem;

// The demo service on a free port, and its origin once it says it listens.
struct DemoService {
    // Starts the service with only PATH in its environment, and both its stdout and stderr go to
    // the one log file. It then rereads that log for up to 60 seconds until a whole "listening on
    // " line appears. If that never happens, origin stays empty, and each test checks this with
    // ASSERT_FALSE before going on.
    explicit DemoService(const fs::path& folder)
        : log(folder / "demo-service.log"),
          child(ChildOptions{{VELTARO_DEMO_SERVICE_BINARY}, {"PATH=/usr/bin:/bin"}, log, log}) {
        // The result of eventually is not used here; the empty-or-set origin carries the outcome
        // to the caller.
        eventually(
            [&] {
                const std::string text = slurp(log);
                const auto at = text.find("listening on ");
                // A newline is sought only once the marker is found, so a line still being written
                // is passed over until a later poll instead of yielding a cut-off origin.
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end != std::string::npos)
                    origin = text.substr(at + 13, end - at - 13);
                return !origin.empty();
            },
            std::chrono::seconds(60));
    }
    // Declared before child on purpose: members are built in declaration order, and child's
    // options read log.
    fs::path log;
    Child child;
    std::string origin;
};

// Runs the service binary once with --make-token, with stdout captured to token.txt, and returns
// that text with trailing newlines removed. A nonzero exit is recorded with EXPECT, so the test
// goes on with whatever text was written, possibly empty.
std::string demo_token(const fs::path& folder) {
    const fs::path out = folder / "token.txt";
    const int code = run_to_end(ChildOptions{{VELTARO_DEMO_SERVICE_BINARY, "--make-token"},
                                             {"PATH=/usr/bin:/bin"},
                                             out,
                                             std::nullopt},
                                std::chrono::seconds(60));
    EXPECT_EQ(code, 0);
    std::string token = slurp(out);
    // Every trailing newline goes, so "abc\n\n" becomes "abc" and the pasted token holds no line
    // break.
    while (!token.empty() && token.back() == '\n')
        token.pop_back();
    return token;
}

// Drives the wizard through the tunnel-client path: welcome, server, token and done, against the
// running demo. The environment variable sends the wizard's installer requests under the demo
// origin.
TEST(DemoService, ANewcomersInstallAgainstItEndsWithAWorkingClient) {
    veltaro::testing::TempDir scratch;
    DemoService demo(scratch.path());
    // On failure the service's whole log is printed, which shows why no listening line came.
    ASSERT_FALSE(demo.origin.empty()) << slurp(demo.log);
    const std::string token = demo_token(scratch.path());

    Wizard wizard(
        {.env = {{"VELTARO_TUNNEL_CLI_PROXY_BASE", demo.origin + "/api/tunnel/installer"}}});
    wizard.wait_booted();
    click(wizard, "input[value='tunnel-client']");
    click(wizard, "#welcome-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-server').hidden"));
    type_over(wizard, "#server-url", demo.origin);
    type_over(wizard, "#device-name", "Demo PC");
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    paste(wizard, "#token-input", token);
    // Continue is enabled only once the pasted token is accepted, and the decoded type must read
    // tunnel_enrollment.
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
    EXPECT_EQ(text_of(wizard, "#token-type"), "tunnel_enrollment");
    click(wizard, "#token-continue");
    // The install step gets 60 seconds. On timeout the page's install error text is printed.
    ASSERT_TRUE(
        wait_for(wizard, "!document.getElementById('step-done').hidden", std::chrono::seconds(60)))
        << text_of(wizard, "#install-error-message");
    EXPECT_EQ(text_of(wizard, "#done-tenant-id"), "tenant-demo");
    EXPECT_EQ(text_of(wizard, "#done-tag"), "v0.4.48-demo");

    // The client the demo built runs from the link on PATH.
    const fs::path link = wizard.folder() / "home" / ".local" / "bin" / "veltaro";
    // The client must be a symlink under the wizard's home folder at .local/bin, not a plain file.
    ASSERT_TRUE(fs::is_symlink(link));
    const fs::path out = scratch.path() / "client.out";
    EXPECT_EQ(run_to_end(ChildOptions{{link.string()}, {"PATH=/usr/bin:/bin"}, out, std::nullopt},
                         std::chrono::seconds(60)),
              0);
    EXPECT_EQ(slurp(out), "veltaro v0.4.48-demo (demo build from the local demo service)\n");
    // The service logs the enrollment with the device name typed earlier and an id starting
    // tc-demo-.
    EXPECT_NE(slurp(demo.log).find("enrolled \"Demo PC\" as tc-demo-"), std::string::npos);
}

// Posts straight to the enroll endpoint, skipping the wizard. The -o option writes the body to
// curl.out, and -w writes the HTTP status to stdout, which goes to curl.status. Without -f, curl
// exits 0 even on a 401, so code checks only that the request was made.
TEST(DemoService, ATokenThatIsNotWellFormedIsRefused) {
    veltaro::testing::TempDir scratch;
    DemoService demo(scratch.path());
    ASSERT_FALSE(demo.origin.empty()) << slurp(demo.log);
    const fs::path out = scratch.path() / "curl.out";
    const int code = run_to_end(
        ChildOptions{
            {"/usr/bin/curl", "-s", "-o", out.string(), "-w", "%{http_code}", "-X", "POST", "-d",
             R"({"enrollment_token":"not-a-token","machine_name":"pc","machine_id":"x",)"
             R"("os":"linux","client_version":"1"})",
             demo.origin + "/api/tunnel-client/enroll"},
            {"PATH=/usr/bin:/bin"},
            scratch.path() / "curl.status",
            std::nullopt},
        std::chrono::seconds(60));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(scratch.path() / "curl.status"), "401");
    EXPECT_EQ(slurp(out), "enrollment token rejected: not a well-formed token");
}

// The tag goes into the served client's shell script, its folder name and
// the download URL, so only one plain path component is taken.
TEST(DemoService, ATagIsOnePathComponentOfPlainCharacters) {
    veltaro::testing::TempDir scratch;
    const std::string rule =
        R"(a tag is 1 to 64 letters, digits, ".", "_" or "-", and not "." or "..")";
    // One past the 64-character limit; the 64-character case above is the largest accepted.
    const std::string too_long(65, 'a');
    struct Case {
        std::string tag;
        // Refusals quote the tag with inner quotes and newlines escaped, as in the "v1\n" and
        // shell-quote cases.
        std::string shown;  // as the refusal quotes it; empty: accepted
    } cases[] = {
        {"v0.4.48-demo", ""},
        {"V1.2.3_rc-1", ""},
        {"...", ""},
        {"-x", ""},
        {std::string(64, 'a'), ""},
        {"", R"("")"},
        {".", R"(".")"},
        {"..", R"("..")"},
        {too_long, "\"" + too_long + "\""},
        {"a/b", R"("a/b")"},
        {"v1 beta", R"("v1 beta")"},
        {R"(v1"; touch pwned; echo ")", R"("v1\"; touch pwned; echo \"")"},
        {"$(id)", "\"$(id)\""},
        {"`id`", R"("`id`")"},
        {"v1\n", R"("v1\n")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    // Numbers each run's output files, since output is appended and a shared file would mix cases.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // The child's output is appended: a pair of files each run.
        ++run;
        const fs::path out = scratch.path() / ("out-" + std::to_string(run));
        const fs::path err = scratch.path() / ("err-" + std::to_string(run));
        const int code =
            run_to_end(ChildOptions{{VELTARO_DEMO_SERVICE_BINARY, "--tag", c.tag, "--make-token"},
                                    {"PATH=/usr/bin:/bin"},
                                    out,
                                    err},
                       std::chrono::seconds(10));
        // An accepted tag exits 0 with an empty stderr. A refused one exits 2 with exactly one
        // stderr line, and no token on stdout.
        if (c.shown.empty()) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(slurp(err), "");
        } else {
            EXPECT_EQ(code, 2);
            EXPECT_EQ(slurp(err),
                      "veltaro-demo-service: --tag " + c.shown + " is refused: " + rule + "\n");
            EXPECT_EQ(slurp(out), "");
        }
    }

    // The help text must state the same rule, though its wording lacks the "and" found in the
    // refusal.
    const fs::path help = scratch.path() / "help";
    ASSERT_EQ(run_to_end(ChildOptions{{VELTARO_DEMO_SERVICE_BINARY, "--help"},
                                      {"PATH=/usr/bin:/bin"},
                                      help,
                                      std::nullopt},
                         std::chrono::seconds(10)),
              0);
    EXPECT_NE(slurp(help).find(R"(1 to 64 letters, digits, ".", "_" or "-", not "." or "..")"),
              std::string::npos)
        << slurp(help);
}

}  // namespace
}  // namespace veltaro::e2e

#endif
