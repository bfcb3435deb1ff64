/*
 * Exercises the enrollment client against a StandInServer: URL normalisation and its TLS upgrade
 * warning, OS naming, the machine fingerprint, the exact POST body and headers, response parsing
 * and rejection messages, the 1 MiB answer cap, transport failures, HTTP option defaults, and
 * building an AgentConfig from a successful enrollment. Many tests install a log::Capture before
 * calling the client so every event it emits can be inspected. Failure paths also check that
 * kToken never shows up in logs or in the error chain. Each test, and each case of the table
 * tests, makes its own server, so request counts belong to that test or case.
 */
#include "veltaro/agent_core/enrollment.hpp"

#include "config_test_support.hpp"
#include "enrollment_http.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/testing/stand_in_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro::enrollment {
namespace {

using testing::Reply;
using testing::StandInServer;
using namespace std::chrono_literals;

// Log target the client uses for its events; each captured event's target is compared against it.
constexpr std::string_view kTarget = "veltaro_core::enrollment";
constexpr std::string_view kUpgradeWarning =
    "upgrading http:// to https:// — enrollment tokens must travel over TLS";
// Searched for verbatim in log messages, log fields and error chains, so it must stay a
// distinctive string that no expected text contains by chance.
constexpr std::string_view kToken = "eyJ.secret-enrollment-token.sig";

// A 64-character machine id, the same length as the hex fingerprints checked below.
const std::string kMachineId(64, 'a');

// Keeps only the WARN-level events of the capture, in their captured order.
std::vector<log::Event> warnings(const log::Capture& capture) {
    std::vector<log::Event> found;
    for (const log::Event& e : capture.events()) {
        if (e.level == log::Level::Warn)
            found.push_back(e);
    }
    return found;
}

// True when no captured event shows the enrollment token anywhere.
bool token_never_logged(const log::Capture& capture) {
    for (const log::Event& e : capture.events()) {
        if (e.message.find(kToken) != std::string::npos)
            return false;
        // Fields are searched too, since a token could leak through a structured value as well as
        // through the message text.
        for (const log::CapturedField& f : e.fields) {
            if (f.text().find(kToken) != std::string::npos)
                return false;
        }
    }
    return true;
}

// True when any message in the error's chain, outer or inner, contains the token.
bool token_in(const Error& error) {
    for (const std::string& message : error.chain()) {
        if (message.find(kToken) != std::string::npos)
            return true;
    }
    return false;
}

TEST(Enrollment, ServerUrlNormalisation) {
    struct Case {
        std::string input;
        std::string expected;
        bool upgraded;  // one WARN event with the slash-trimmed input
    } cases[] = {
        {"https://veltaro.example///", "https://veltaro.example", false},
        {"https://veltaro.example/base/", "https://veltaro.example/base", false},
        {"///", "", false},
        {"http://", "http:", false},
        {"veltaro.example/", "veltaro.example", false},
        {"ftp://veltaro.example", "ftp://veltaro.example", false},
        {"http://veltaro.example/", "https://veltaro.example", true},
        {"http://veltaro.example:8080/path?q=1", "https://veltaro.example:8080/path?q=1", true},
        {"HTTP://veltaro.example", "https://veltaro.example", true},
        {"Http://LOCALHOST:8080/", "Http://LOCALHOST:8080", false},
        {"http://localhost", "http://localhost", false},
        {"http://LocalHost:3000//", "http://LocalHost:3000", false},
        {"http://localhost/api/", "http://localhost/api", false},
        {"http://127.0.0.1", "http://127.0.0.1", false},
        {"http://127.255.3.4:9000/x", "http://127.255.3.4:9000/x", false},
        {"http://[::1]", "http://[::1]", false},
        {"http://[::1]:8443/p/", "http://[::1]:8443/p", false},
        {"http://::1", "http://::1", false},
        {"http://::1/x", "http://::1/x", false},
        {"http://[0:0:0:0:0:0:0:1]:80", "http://[0:0:0:0:0:0:0:1]:80", false},
        {"http://[::1", "http://[::1", false},
        {"http://127.0.0.01", "https://127.0.0.01", true},
        {"http://127.1", "https://127.1", true},
        {"http://128.0.0.1", "https://128.0.0.1", true},
        {"http://[::2]:80", "https://[::2]:80", true},
        {"http://::1:8080", "https://::1:8080", true},
        {"http://localhost.evil.example", "https://localhost.evil.example", true},
        {"http://127.0.0.1.evil.example/", "https://127.0.0.1.evil.example", true},
        {"http://localhost@evil.example", "https://localhost@evil.example", true},
        {"http://localhost:pw@evil.example", "https://localhost:pw@evil.example", true},
        {"http://[::1]@evil.example/", "https://[::1]@evil.example", true},
        {"http://evil.example@localhost", "https://evil.example@localhost", true},
        {"http://user:pw@127.0.0.1:80/", "https://user:pw@127.0.0.1:80", true},
        {"http://evil.example#@localhost", "https://evil.example#@localhost", true},
        {"http://:8080/x", "https://:8080/x", true},
        {"http:///x", "https:///x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // A fresh capture for each case, so the warning count belongs to this input alone.
        log::Capture capture;
        EXPECT_EQ(normalize_server_url(c.input), c.expected);
        const auto warned = warnings(capture);
        // ASSERT rather than EXPECT, so warned[0] is never read when the count is wrong.
        ASSERT_EQ(warned.size(), c.upgraded ? 1u : 0u);
        if (c.upgraded) {
            EXPECT_EQ(warned[0].target, kTarget);
            EXPECT_EQ(warned[0].message, kUpgradeWarning);
            std::string trimmed = c.input;
            while (trimmed.ends_with('/'))
                trimmed.pop_back();
            EXPECT_EQ(warned[0].field_text("original"), trimmed);
        }
    }
}

TEST(Enrollment, OperatingSystemNames) {
    // Holds only when the test runs on Linux.
    EXPECT_EQ(current_os(), AgentOs::Linux);
    // Wire names are lowercase; log names are capitalised, matching the os field of the posting
    // event checked in the request test.
    const struct {
        AgentOs os;
        const char* wire;
        const char* log;
    } cases[] = {
        {AgentOs::Linux, "linux", "Linux"},
        {AgentOs::Macos, "macos", "Macos"},
        {AgentOs::Windows, "windows", "Windows"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire_name(c.os), c.wire);
        EXPECT_EQ(log_name(c.os), c.log);
    }
}

TEST(Enrollment, MachineFingerprint) {
    // hostname must succeed with a non-empty, valid UTF-8 value, because it is the first input to
    // the fingerprint.
    const auto host = hostname();
    ASSERT_TRUE(host.ok()) << host.error().text();
    EXPECT_FALSE(host->empty());
    EXPECT_TRUE(utf8::is_valid(*host));

    const std::string root = machine_fingerprint("/etc/veltaro/config.toml");
    const std::string user = machine_fingerprint("/home/u/.config/veltaro/config.toml");
    // The fingerprint is the SHA-256 hex of hostname, OS wire name, architecture and config path
    // joined with no separators; the literal x86_64 ties this check to that architecture.
    EXPECT_EQ(root, sha256::hex(*host + "linux" + "x86_64" + "/etc/veltaro/config.toml"));
    // Only the config path differs, so two config locations on one machine get distinct
    // fingerprints.
    EXPECT_NE(root, user);
    for (const std::string& fingerprint : {root, user}) {
        // 64 lowercase hex characters, that is 32 digest bytes.
        EXPECT_EQ(fingerprint.size(), 64u);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // A path byte that is not valid UTF-8 hashes the same as the three-byte sequence on the right,
    // so invalid bytes are replaced before hashing rather than rejected.
    EXPECT_EQ(machine_fingerprint("/tmp/\xff/config.toml"),
              machine_fingerprint("/tmp/\xef\xbf\xbd/config.toml"));
}

TEST(Enrollment, RequestIsTheExactCompactBody) {
    StandInServer server;
    server.on("POST", "/api/agent/enroll",
              Reply::json(200, R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k"})"));
    log::Capture capture;
    // The machine name mixes a quote, a non-ASCII letter and a newline to exercise the JSON
    // escaping.
    const auto r = enroll(server.url(), kToken, kMachineId, "Desk \"7\" \u00fc\n");
    ASSERT_TRUE(r.ok()) << r.error().chain_text();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/agent/enroll");
    EXPECT_EQ(request.body, std::string(R"({"enrollment_token":")") + std::string(kToken) +
                                R"(","machine_id":")" + kMachineId +
                                R"(","machine_name":"Desk \"7\" )" + "\u00fc" +
                                R"(\n","os":"linux","agent_version":"0.4.48"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // No User-Agent header is sent at all, in line with the empty user_agent option checked in
    // HttpSettings.
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);

    const auto events = capture.events();
    // Exactly one event, the INFO before posting; a successful answer adds no event of its own.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, "posting enrollment");
    // The url field is the full endpoint, the base URL plus /api/agent/enroll.
    EXPECT_EQ(events[0].field_text("url"), server.url("/api/agent/enroll"));
    EXPECT_EQ(events[0].field_text("os"), "Linux");
    EXPECT_TRUE(token_never_logged(capture));
}

// Each case serves one reply and checks either the parsed EnrollResponse or the error chain.
// Success takes an object with keys in any order and unknown keys ignored, or an array of three or
// four elements, with ephemeral false when absent. Duplicates, missing fields, trailing text and a
// mistyped ephemeral fail under parsing enroll response; a status outside 2xx gives enrollment
// rejected with the code, its reason phrase and a body excerpt decoded by its charset, with any
// copy of the token shown as [redacted].
TEST(Enrollment, ResponsesAndRejections) {
    const std::string ok = R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k"})";
    struct Case {
        const char* name;
        Reply reply;
        std::optional<EnrollResponse> expected;  // or the error below
        std::vector<std::string> chain{};        // positions dropped from the inner messages
    } cases[] = {
        {"plain object", Reply::json(200, ok), EnrollResponse{"a1", "t1", "k", false}},
        {"ephemeral and unknown keys",
         Reply::json(201, R"({"x":{"y":[1,2]},"ephemeral":true,"agent_token":"k",)"
                          R"("tenant_id":"t1","agent_id":"a1","Agent_Id":5})"),
         EnrollResponse{"a1", "t1", "k", true}},
        {"white space after the value", Reply::json(200, ok + " \r\n\t"),
         EnrollResponse{"a1", "t1", "k", false}},
        {"array of three", Reply::json(200, R"(["a1","t1","k"])"),
         EnrollResponse{"a1", "t1", "k", false}},
        {"array of four", Reply::json(200, R"(["a1","t1","k",true])"),
         EnrollResponse{"a1", "t1", "k", true}},
        {"array of two",
         Reply::json(200, R"(["a1","t1"])"),
         std::nullopt,
         {"parsing enroll response",
          "invalid length 2, expected struct EnrollResponse with 4 elements"}},
        {"array of five",
         Reply::json(200, R"(["a1","t1","k",true,1])"),
         std::nullopt,
         {"parsing enroll response", "trailing characters"}},
        {"duplicate key",
         Reply::json(200,
                     R"({"agent_id":"a1","agent_id":"a2","tenant_id":"t1","agent_token":"k"})"),
         std::nullopt,
         {"parsing enroll response", "duplicate field `agent_id`"}},
        {"missing token",
         Reply::json(200, R"({"agent_id":"a1","tenant_id":"t1"})"),
         std::nullopt,
         {"parsing enroll response", "missing field `agent_token`"}},
        {"trailing text",
         Reply::json(200, ok + " x"),
         std::nullopt,
         {"parsing enroll response", "trailing characters"}},
        {"ephemeral null",
         Reply::json(200,
                     R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k","ephemeral":null})"),
         std::nullopt,
         {"parsing enroll response", "invalid type: null, expected a boolean"}},
        {"ephemeral as text",
         Reply::json(200,
                     R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k","ephemeral":"true"})"),
         std::nullopt,
         {"parsing enroll response", "invalid type: string \"true\", expected a boolean"}},
        {"token quoted back in a mistyped field",
         Reply::json(200, R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k","ephemeral":")" +
                              std::string(kToken) + "\"}"),
         std::nullopt,
         {"parsing enroll response", "invalid type: string \"[redacted]\", expected a boolean"}},
        {"204 without body",
         Reply::text(204, ""),
         std::nullopt,
         {"parsing enroll response", "unexpected end of input"}},
        {"401 with a body",
         Reply::text(401, "token expired"),
         std::nullopt,
         {"enrollment rejected (status 401 Unauthorized): token expired"}},
        {"body decoded by its charset",
         Reply::text(403, "d\xe9j\xe0 utilis\xe9", "text/plain; charset=ISO-8859-1"),
         std::nullopt,
         {"enrollment rejected (status 403 Forbidden): d\xc3\xa9j\xc3\xa0 utilis\xc3\xa9"}},
        {"500 without body",
         Reply::text(500, ""),
         std::nullopt,
         {"enrollment rejected (status 500 Internal Server Error): "}},
        {"599 unknown status",
         Reply::text(599, "odd"),
         std::nullopt,
         {"enrollment rejected (status 599 <unknown status code>): odd"}},
        {"redirect is not followed",
         Reply::redirect(307, "/elsewhere"),
         std::nullopt,
         {"enrollment rejected (status 307 Temporary Redirect): "}},
        {"token quoted back is masked",
         Reply::text(403, "token " + std::string(kToken) + " was already used"),
         std::nullopt,
         {"enrollment rejected (status 403 Forbidden): token [redacted] was already used"}},
        {"long body cut to an excerpt",
         Reply::text(
             403, std::string(response_text::kExcerptChars - 1, 'r') + "\xc3\xa9\xc3\xa9 and more"),
         std::nullopt,
         {"enrollment rejected (status 403 Forbidden): " +
          std::string(response_text::kExcerptChars - 1, 'r') + "\xc3\xa9…"}},
        {"body cut short", Reply::json(200, ok).cut_after_bytes(10), std::nullopt, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server;
        server.on("POST", "/api/agent/enroll", std::move(c.reply));
        // Registered so that a followed redirect would succeed with a second request; the count
        // check below shows that neither happens.
        server.on("POST", "/elsewhere", Reply::json(200, ok));
        log::Capture capture;
        const auto r = enroll(server.url(), kToken, kMachineId, "desk");
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << r.error().chain_text();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            // Whatever the failure, the token must not be quoted back in any error message,
            // including parser messages that echo a mistyped value.
            EXPECT_FALSE(token_in(r.error()));
            // Cases with no expected chain, such as the body cut short, pin only the outer text.
            if (c.chain.empty()) {
                EXPECT_EQ(r.error().text(), "parsing enroll response");
            } else {
                std::vector<std::string> chain;
                // without_place drops the position part of each message, so the comparison does
                // not depend on where the parser stopped.
                for (const std::string& message : r.error().chain())
                    chain.push_back(testing_config::without_place(Error(message)));
                // Only the second message, the parser's own, is compared by prefix; the outer
                // message and any others must match exactly.
                if (chain.size() > 1 && c.chain.size() > 1 && chain[1].starts_with(c.chain[1])) {
                    chain[1] = c.chain[1];  // only the beginning of the parser's wording
                }
                EXPECT_EQ(chain, c.chain);
            }
        }
        EXPECT_EQ(server.requests().size(), 1u);  // one request, never retried or redirected
        EXPECT_TRUE(token_never_logged(capture));
    }
}

// A refusal and a success answer both stop reading at 1 MiB: the refusal reports the cap in place
// of its body excerpt, and the success answer reports it as the whole error.
TEST(Enrollment, AnAnswerPastTheCapEndsTheTransferThere) {
    // 50 MiB, that is 52,428,800 bytes, far past the cap.
    constexpr std::uint64_t kAsked = std::uint64_t{50} << 20;
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"refusal with an endless body", Reply::endless(500),
         "enrollment rejected (status 500 Internal Server Error): answer is larger than 1 MiB"},
        {"50 MiB answer", Reply::filler_of(200, kAsked, "application/json"),
         "enroll answer is larger than 1 MiB"},
    };
    // The enrollment has no overall time limit of its own; this one only
    // keeps a broken cap from hanging the test.
    http::Options options = enroll_http_options();
    options.timeout = 60s;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server;
        server.on("POST", "/api/agent/enroll", std::move(c.reply));
        // enroll_with takes explicit options, so the test can add its own timeout without touching
        // the defaults.
        const auto r = enroll_with(options, server.url(), kToken, kMachineId, "desk");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.text) << r.error().chain_text();
        // Waits until the server is done with the connection, so the byte count below is final.
        ASSERT_TRUE(server.wait_idle(20s));
        // The server must have sent less than a quarter of the 50 MiB, about 12.5 MiB, showing the
        // client ended the transfer instead of draining the whole answer.
        EXPECT_LT(server.body_bytes_sent(), kAsked / 4);
    }
}

// Every case fails before a request reaches a server, and the outer error is always the POST line
// with at least one cause beneath it.
TEST(Enrollment, TransportFailuresSendNothingOrReportThePost) {
    std::string closed_url;
    {
        StandInServer gone;
        closed_url = gone.url();
    }
    StandInServer server;
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"empty base", ""},
        {"no scheme", server.url().substr(std::string("http://").size())},
        {"not http", "file:///etc"},
        {"nobody listening", closed_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = enroll(c.url, kToken, kMachineId, "desk");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "POST /api/agent/enroll");
        EXPECT_GE(r.error().chain().size(), 2u);
        EXPECT_FALSE(token_in(r.error()));
    }
    // No case, including the one built from this server's address, delivered a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST(Enrollment, HttpSettings) {
    // Defaults: no User-Agent, no overall timeout, a 30 second connect timeout and no redirects.
    const http::Options options = enroll_http_options();
    EXPECT_EQ(options.user_agent, "");
    EXPECT_EQ(options.timeout, std::nullopt);
    EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(30s));
    EXPECT_EQ(options.follow_redirects, false);

    // With no overall limit, a slow server is waited for.
    StandInServer server;
    // The gate holds the reply until it is opened, here 300 ms after the thread starts, three
    // times the 100 ms connect timeout.
    auto gate = std::make_shared<testing::Gate>();
    server.on("POST", "/api/agent/enroll", Reply::json(200, R"(["a1","t1","k"])").held_by(gate));
    std::thread opener([&] {
        std::this_thread::sleep_for(300ms);
        gate->open();
    });
    http::Options quick_connect = options;
    quick_connect.connect_timeout = 100ms;
    // Succeeds because the connect timeout covers only connecting, and no overall limit ends the
    // wait for the held reply.
    const auto r = enroll_with(quick_connect, server.url(), kToken, kMachineId, "desk");
    // Joined before any ASSERT can return from the test, since destroying a joinable std::thread
    // ends the program.
    opener.join();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(r->agent_id, "a1");
}

// enroll_agent_config normalises the URL, enrolls, and fills an AgentConfig from the answer and
// the machine details; the result must also survive a TOML round trip unchanged.
TEST(Enrollment, FreshConfigurationOfTheEnrolledMachine) {
    StandInServer server;
    server.on("POST", "/api/agent/enroll",
              Reply::json(200, R"({"agent_id":"a1","tenant_id":"t1","agent_token":"k",)"
                               R"("ephemeral":true})"));
    log::Capture capture;
    // Trailing slashes on the base are trimmed, so the stored server_url equals server.url() and
    // the request path carries no doubled slash.
    const auto config = enroll_agent_config(server.url("//"), kToken, kMachineId, "desk");
    ASSERT_TRUE(config.ok()) << config.error().chain_text();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/agent/enroll");
    EXPECT_TRUE(warnings(capture).empty());  // loopback: not upgraded, normalised once

    agent_config::AgentConfig expected;
    expected.server_url = server.url();
    expected.agent_token = "k";
    expected.agent_id = "a1";
    expected.tenant_id = "t1";
    expected.ephemeral = true;
    expected.machine_id = kMachineId;
    expected.machine_name = "desk";
    // The schema version and the virtual desktop apps come from fixed defaults, not from the
    // server's answer.
    expected.config_schema_version = "0.3.0-rc.300";
    expected.virtual_desktop_apps = virtual_desktop_apps::default_virtual_desktop_apps();
    EXPECT_EQ(*config, expected);
    // Checked on its own, after the equality above.
    EXPECT_FALSE(config->runtime_flag);

    // Writing to TOML and reading back must give the same configuration again.
    const auto text = agent_config::agent_config_to_toml(*config);
    ASSERT_TRUE(text.ok());
    const auto back = agent_config::parse_agent_config_toml(*text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, expected);
}

// A rejection comes through unchanged as the outer error text, and no configuration is returned.
TEST(Enrollment, FailedEnrollmentBuildsNoConfiguration) {
    StandInServer server;
    server.on("POST", "/api/agent/enroll", Reply::text(401, "no"));
    const auto config = enroll_agent_config(server.url(), kToken, kMachineId, "desk");
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), "enrollment rejected (status 401 Unauthorized): no");
}

}  // namespace
}  // namespace veltaro::enrollment
