// What the page may load, reach and call: the security policy as the
// document receives it, connections and navigations to other origins, the
// global API object before the page script, and calls from a frame of
// another origin.

#include <gtest/gtest.h>

#include "veltaro/testing/csp_hash.hpp"
#include "veltaro/testing/script_names.hpp"

#include <string>

#include "bridge/names.hpp"
#include "support/page.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/stand_in_server.hpp"

namespace veltaro::e2e {
namespace {

// Reads a front-end file whole from the folder named by VELTARO_SETUP_FRONT_DIR; the tests compare
// served bodies with these bytes, so a single differing byte fails them.
std::string front_file(const std::string& name) {
    return slurp(std::filesystem::path(VELTARO_SETUP_FRONT_DIR) / name);
}

// The page script as it is served: the shared names in place of its
// placeholders.
std::string page_script() {
    // Puts the names from bridge::kScriptPlaceholders into app.js, giving the text the shell is
    // expected to serve; the hash and the body check both use this text, so a placeholder left in
    // would change both.
    return testing::with_script_names(front_file("app.js"), bridge::kScriptPlaceholders);
}

using testing::csp_hash_source;

// Built on each call from the hash of the served script, so an edit to app.js or to the shared
// names changes the expected policy with no edit here; connect-src allows only 'self', the ipc:
// scheme and one https origin, which every connection in the next test falls outside of.
std::string expected_policy() {
    return "default-src 'self'; script-src 'self' 'unsafe-inline' " +
           csp_hash_source(page_script()) +
           "; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
           "https://ipc.veltaro.invalid";
}

// Promise.all keeps the order of the paths, so served[0], served[1] and served[2] are the
// document, the script and the style sheet.
TEST(PagePolicy, DocumentsArriveWithThePolicyAndTheHashOfThePageScript) {
    Wizard wizard;
    wizard.wait_booted();
    Json served = wizard.page().execute_async(R"js(
        const done = arguments[0];
        const get = async (path) => {
          const response = await fetch(path);
          return { status: response.status, type: response.headers.get("content-type"),
                   policy: response.headers.get("content-security-policy"),
                   body: await response.text() };
        };
        Promise.all(["/index.html", "/app.js", "/styles.css"].map(get))
          .then(done, (e) => done({ error: String(e) }));)js");
    // Anything but an array means one fetch rejected and done got an {error} object; stopping here
    // keeps the indexing below from reading the wrong shape.
    ASSERT_TRUE(served.is_array()) << served.dump();

    const Json& index = served[0];
    EXPECT_EQ(index["status"], 200);
    EXPECT_EQ(index["type"], "text/html; charset=utf-8");
    EXPECT_EQ(index["policy"], expected_policy());
    EXPECT_EQ(index["body"], front_file("index.html"));
    // The length pins the format of the hash source, so a change of algorithm or encoding in
    // csp_hash_source shows up here before it shows up as a refused script.
    EXPECT_EQ(csp_hash_source(page_script()).size(), 53u);

    // The script and the style sheet come decompressed, byte for byte, and
    // only documents carry the policy.
    const Json& script = served[1];
    // The script is compared with the substituted text, not the raw file, so the shell must serve
    // it with the names already in place.
    EXPECT_EQ(script["type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(script["body"], page_script());
    // headers.get answers null when a header is absent, so this proves the policy header is on
    // documents only.
    EXPECT_TRUE(script["policy"].is_null());
    const Json& styles = served[2];
    EXPECT_EQ(styles["type"], "text/css; charset=utf-8");
    EXPECT_EQ(styles["body"], front_file("styles.css"));
}

TEST(PagePolicy, RefusesEveryConnectionToAnotherOrigin) {
    testing::StandInServer server;
    server.on("GET", "/", testing::Reply::text(200, "reached"));
    Wizard wizard;
    wizard.wait_booted();

    // Each way a page script could reach out; each must be refused by the
    // policy and leave the server untouched.
    Json outcome = wizard.page().execute_async(R"js(
        const [origin, done] = arguments;
        const violations = [];
        document.addEventListener("securitypolicyviolation",
          (e) => violations.push({ directive: e.effectiveDirective, policy: e.originalPolicy }));
        const attempt = (name, run) =>
          run().then(() => [name, "reached"], (e) => [name, "refused"]);
        const load = (tag, attribute) => () => new Promise((resolve, reject) => {
          const element = document.createElement(tag);
          element.onload = resolve;
          element.onerror = reject;
          element[attribute] = origin + "/";
          document.body.appendChild(element);
        });
        Promise.all([
          attempt("fetch", () => fetch(origin + "/")),
          attempt("xhr", () => new Promise((resolve, reject) => {
            const xhr = new XMLHttpRequest();
            xhr.onload = resolve;
            xhr.onerror = reject;
            xhr.open("GET", origin + "/");
            xhr.send();
          })),
          attempt("websocket", () => new Promise((resolve, reject) => {
            try {
              const socket = new WebSocket(origin.replace("http", "ws") + "/");
              socket.onopen = resolve;
              socket.onerror = reject;
            } catch (e) { reject(e); }
          })),
          attempt("script", load("script", "src")),
          attempt("image", load("img", "src")),
          attempt("style", () => new Promise((resolve, reject) => {
            const link = document.createElement("link");
            link.rel = "stylesheet";
            link.onload = resolve;
            link.onerror = reject;
            link.href = origin + "/";
            document.head.appendChild(link);
          })),
        ]).then((results) => {
          // The reports of the refusals come as events of their own; wait
          // for them (at most ten seconds of the page's clock).
          const until = performance.now() + 10000;
          const settled = () => violations.length >= results.length || performance.now() > until
            ? done({ results, violations }) : setTimeout(settled, 10);
          settled();
        });)js",
                                               Json::array({server.url()}));
    // Each attempt settles to a pair of its name and "reached" or "refused", so result[0] says
    // which way got through.
    for (const auto& result : outcome["results"])
        EXPECT_EQ(result[1], "refused") << result[0];
    // Six attempts are made, and the page stops waiting at six reports or after ten seconds, so
    // fewer than six means some refusal was never reported before the wait ran out.
    EXPECT_GE(outcome["violations"].size(), 6u) << outcome.dump();
    // Each report carries the policy that refused it; matching the served policy shows the refusal
    // came from that policy and not from another rule.
    for (const auto& violation : outcome["violations"])
        EXPECT_EQ(violation["policy"], expected_policy());
    // Even a refused attempt must not have sent anything; an empty list shows refusal happened
    // before any request.
    EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests reached it";
}

// The server answers with an HTML document, so a navigation that was let through would really load
// a page elsewhere.
TEST(PageNavigation, StaysOnTheWizardsOwnOrigin) {
    testing::StandInServer server;
    server.on("GET", "/", testing::Reply::text(200, "<p>elsewhere</p>", "text/html"));
    Wizard wizard;
    wizard.wait_booted();

    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"location", "location.href = arguments[0] + '/';"},
        {"link",
         "const a = document.createElement('a'); a.href = arguments[0] + '/';"
         "document.body.appendChild(a); a.click();"},
        {"form",
         "const f = document.createElement('form'); f.action = arguments[0] + '/';"
         "f.method = 'get'; document.body.appendChild(f); f.submit();"},
        {"file", "location.href = 'file:///etc/hostname';"},
        {"new window", "window.open(arguments[0] + '/', '_blank');"},
    };
    // All cases run in the same page one after another; a case that left the origin would leave
    // the page elsewhere for the cases after it as well.
    for (const auto& c : cases) {
        // The server's address is passed as arguments[0]; the file case ignores it and aims at a
        // local path instead.
        wizard.page().execute(c.script, Json::array({server.url()}));
        // The navigation starts from a task of the page's; a fence after it
        // comes back once the program has decided on it, and a navigation
        // it let go would then be under way (the driver waits for it).
        fence(wizard);
        // A refused navigation leaves the address exactly as it was, fragment included.
        EXPECT_EQ(wizard.page().url(), "veltaro://localhost/index.html") << c.name;
    }
    EXPECT_TRUE(server.requests().empty());

    // A navigation within the origin is carried out.
    wizard.page().navigate("veltaro://localhost/index.html#again");
    // A change of fragment stays within the document, so the shell lets it through and the address
    // shows the new fragment.
    EXPECT_EQ(wizard.page().url(), "veltaro://localhost/index.html#again");
}

TEST(PageScripts, TheGlobalObjectIsThereBeforeThePageScriptRuns) {
    Wizard wizard;
    wizard.wait_booted();
    // The page script reported the parts it found when it started.
    Json booted;
    // Reads the program's call log line by line; each line is parsed as one JSON record and the
    // last record of kind "booted" is kept.
    std::istringstream lines(slurp(wizard.folder() / "calls.log"));
    std::string line;
    while (std::getline(lines, line)) {
        Json record = Json::parse(line, nullptr, false);
        if (record.value("kind", "") == "booted")
            booted = record;
    }
    // The list and its order are what the page script found on the global object when it started,
    // before the test could touch the page.
    EXPECT_EQ(booted["detail"], Json::array({"core", "event", "app", "window", "dialog", "shell"}));

    Json shape = wizard.page().execute(R"js(
        const api = window.__VELTARO__;
        return {
          invoke: typeof api.core.invoke, channel: typeof api.core.Channel,
          listen: typeof api.event.listen, open: typeof api.shell.open,
          message: typeof api.dialog.message,
          frozen: Object.isFrozen(api.core),
          replaced: (() => { try { window.__VELTARO__ = {}; } catch (e) {} return window.__VELTARO__ === api; })(),
          alert: window.alert.toString().includes("[native code]"),
        };)js");
    EXPECT_EQ(shape["invoke"], "function");
    EXPECT_EQ(shape["channel"], "function");
    EXPECT_EQ(shape["listen"], "function");
    EXPECT_EQ(shape["open"], "function");
    EXPECT_EQ(shape["message"], "function");
    // A frozen core object means the page script cannot swap invoke or Channel for its own.
    EXPECT_EQ(shape["frozen"], true);
    // Assigning a new object to window.__VELTARO__ is either ignored or throws; in both cases the
    // same object must still be there afterwards.
    EXPECT_EQ(shape["replaced"], true);
    // A native alert would have shown text as "[native code]"; a replaced one routes messages
    // through the dialog facility.
    EXPECT_EQ(shape["alert"], false) << "alert is the dialog facility's";
}

// Only cmd_default_server_url is scripted, so exactly one recorded call is expected at the end,
// the page's own.
TEST(PageCalls, FromAFrameOfAnotherOriginAreRefused) {
    Wizard wizard(
        {.commands = with_page_answers(R"({"cmd_default_server_url": {"resolve": "https://x"}})")});
    wizard.wait_booted();
    wizard.page().execute(R"js(
        const frame = document.createElement("iframe");
        frame.id = "foreign";
        frame.sandbox = "allow-scripts";
        frame.srcdoc = "<p>elsewhere</p>";
        document.body.appendChild(frame);)js");
    // A frame sandboxed with allow-scripts but without allow-same-origin gets an opaque origin, so
    // the parent sees its contentDocument as null; waiting for that proves the sandbox has taken
    // effect before the frame runs anything.
    ASSERT_TRUE(eventually([&] {
        return wizard.page()
            .execute("return document.getElementById('foreign').contentDocument === null;")
            .get<bool>();
    })) << "the frame did not get an origin of its own";

    // The script below runs inside the frame; switch_to_frame("") returns to the top document
    // afterwards.
    wizard.page().switch_to_frame(wizard.page().find("#foreign"));
    Json tries = wizard.page().execute_async(R"js(
        const done = arguments[0];
        const outcome = {};
        outcome.origin = String(window.origin);
        outcome.api = typeof window.__VELTARO__;
        outcome.handlers = typeof (window.webkit && window.webkit.messageHandlers &&
                                   window.webkit.messageHandlers.veltaro);
        try {
          parent.__VELTARO__.core.invoke("cmd_default_server_url");
          outcome.parentApi = "reached";
        } catch (e) { outcome.parentApi = "refused"; }
        try {
          parent.document.dispatchEvent(new CustomEvent("veltaro-bridge:call",
            { detail: '1:{"cmd":"cmd_default_server_url"}' }));
          outcome.parentDocument = "reached";
        } catch (e) { outcome.parentDocument = "refused"; }
        parent.postMessage('{"cmd":"cmd_default_server_url"}', "*");
        setTimeout(() => done(outcome), 0);)js");
    wizard.page().switch_to_frame("");

    // An opaque origin is serialised as the string "null".
    EXPECT_EQ(tries["origin"], "null");
    EXPECT_EQ(tries["api"], "undefined");
    EXPECT_EQ(tries["handlers"], "undefined");
    // Reaching into a parent of another origin throws, so "refused" means the access itself
    // failed, not that the call was rejected later.
    EXPECT_EQ(tries["parentApi"], "refused");
    EXPECT_EQ(tries["parentDocument"], "refused");

    // The page's own call still goes through, after a macrotask in the page
    // (the posted message's task comes first); no call the frame tried
    // reached the table before it.
    Json own = wizard.page().execute_async(R"js(
        const done = arguments[0];
        setTimeout(() => __VELTARO__.core.invoke("cmd_default_server_url")
                           .then(done, (e) => done({ error: e })), 0);)js");
    // The page's call is made after a macrotask so that the frame's posted message is handled
    // first; a single recorded call then shows nothing the frame sent reached the table.
    EXPECT_EQ(own, "https://x");
    auto calls = wizard.calls_since_boot();
    ASSERT_EQ(calls.size(), 1u) << calls.size() - 1 << " calls of the frame reached the table";
    EXPECT_EQ(calls[0]["command"], "cmd_default_server_url");
}

}  // namespace
}  // namespace veltaro::e2e
