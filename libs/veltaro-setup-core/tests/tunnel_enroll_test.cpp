#include "veltaro/setup_core/tunnel_enroll.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/setup_core/machine_id.hpp"
#include "veltaro/testing/service_stand_in.hpp"

#include <gmock/gmock.h>
#include "veltaro/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace veltaro::tunnel_enroll {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::ServiceStandIn;

constexpr const char* kUserAgent = "veltaro-setup/0.4.48";
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";

class TunnelEnroll : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "VELTARO_TUNNEL_ENROLL_BASE_URL"}) {
            env.set(name, std::nullopt);
        }
        env.set("HOSTNAME", "test-host");
    }

    Result<TunnelEnrollment> enroll(const std::string& server,
                                    tunnel_enroll::EnrollOptions options = {}) {
        return tunnel_enroll::enroll(server, kToken, "Workstation 7", "0.4.48", kUserAgent,
                                     options);
    }

    std::string enroll_url() const { return service.origin() + "/api/tunnel-client/enroll"; }

    testing::ScopedEnv env;
    ServiceStandIn service;
};

TEST_F(TunnelEnroll, SendsTheExactRequestAndReturnsTheIdentity) {
    service.accept_token(kToken);
    service.set_identity({"tc-42", "tenant-7", "long-lived-secret"});
    log::Capture capture;

    auto enrolled = enroll(service.origin());
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().chain_text();
    EXPECT_EQ(enrolled->tunnel_client_id, "tc-42");
    EXPECT_EQ(enrolled->tenant_id, "tenant-7");
    EXPECT_EQ(enrolled->tunnel_client_token, "long-lived-secret");
    EXPECT_EQ(enrolled->server_url, service.origin());
    EXPECT_EQ(enrolled->machine_name, "Workstation 7");

    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/tunnel-client/enroll");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), kUserAgent);
    EXPECT_EQ(r.body, std::string(R"({"enrollment_token":")") + kToken +
                          R"(","machine_name":"Workstation 7","machine_id":")" +
                          machine_id::compute_machine_id("Workstation 7") +
                          R"(","os":"linux","client_version":"0.4.48"})");
    EXPECT_TRUE(capture.events().empty());  // nothing is logged, the tokens least of all
}

TEST_F(TunnelEnroll, BaseIsTheOverrideOrTheServerWithoutTrailingSlashes) {
    struct Case {
        const char* name;
        std::optional<std::string> override_base;
        std::string server;
        std::string target;
    } cases[] = {
        {"server with two slashes", std::nullopt, service.origin() + "//",
         "/api/tunnel-client/enroll"},
        {"server with a path", std::nullopt, service.origin() + "/tenant/",
         "/tenant/api/tunnel-client/enroll"},
        {"override wins", service.origin() + "/proxy///", "https://unused.invalid//",
         "/proxy/api/tunnel-client/enroll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("VELTARO_TUNNEL_ENROLL_BASE_URL", c.override_base);
        service.server().on("POST", c.target.substr(0, c.target.find('?')),
                            Reply::json(200, R"(["id","tenant","secret"])"));
        auto enrolled = enroll(c.server);
        ASSERT_TRUE(enrolled.ok()) << enrolled.error().chain_text();
        EXPECT_EQ(enrolled->server_url, c.server);  // exactly as given
        EXPECT_EQ(service.server().requests().back().target, c.target);
    }
}

TEST_F(TunnelEnroll, EmptyOverrideIsUsedAsTheBase) {
    env.set("VELTARO_TUNNEL_ENROLL_BASE_URL", "");
    auto enrolled = enroll(service.origin());
    ASSERT_FALSE(enrolled.ok());
    EXPECT_EQ(enrolled.error().text(), "POST /api/tunnel-client/enroll");
    EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(TunnelEnroll, RefusalsCarryTheStatusAndTheDecodedBody) {
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"401 with a body", Reply::text(401, "enrollment token expired"),
         "enrollment failed (HTTP 401 Unauthorized): enrollment token expired"},
        {"401 without a body", Reply::text(401, ""), "enrollment failed (HTTP 401 Unauthorized): "},
        {"403 in latin-1", Reply::text(403, "acc\xe8s refus\xe9", "text/plain; charset=iso-8859-1"),
         "enrollment failed (HTTP 403 Forbidden): acc\xc3\xa8s refus\xc3\xa9"},
        {"unknown status", Reply::text(499, "{\"error\":\"x\"}", "application/json"),
         "enrollment failed (HTTP 499 <unknown status code>): {\"error\":\"x\"}"},
        {"echoed token", Reply::text(400, std::string("bad token ") + kToken + "!"),
         "enrollment failed (HTTP 400 Bad Request): bad token [redacted]!"},
        {"redirect not followed", Reply::redirect(307, "/elsewhere"),
         "enrollment failed (HTTP 307 Temporary Redirect): "},
        {"long body cut to an excerpt",
         Reply::text(403, std::string(response_text::kExcerptChars + 500, 'r')),
         "enrollment failed (HTTP 403 Forbidden): " +
             std::string(response_text::kExcerptChars, 'r') + "…"},
        {"token across the cut",
         Reply::text(403,
                     std::string(response_text::kExcerptChars - 3, 'r') + kToken + " was used"),
         "enrollment failed (HTTP 403 Forbidden): " +
             std::string(response_text::kExcerptChars - 3, 'r') + "[re…"},
    };
    service.server().on("POST", "/elsewhere", Reply::json(200, R"(["id","tenant","secret"])"));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_tunnel_enroll_reply(c.reply);
        auto enrolled = enroll(service.origin());
        ASSERT_FALSE(enrolled.ok());
        EXPECT_EQ(enrolled.error().text(), c.text);
        EXPECT_THAT(enrolled.error().chain_text(), Not(HasSubstr(std::string(kToken, 3))));
    }
    for (const auto& r : service.server().requests())
        EXPECT_EQ(r.target, "/api/tunnel-client/enroll");  // never went to /elsewhere
}

TEST_F(TunnelEnroll, AnAnswerPastTheCapEndsTheTransferThere) {
    constexpr std::uint64_t kAsked = std::uint64_t{50} << 20;
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"refusal with an endless body", Reply::endless(500),
         "enrollment failed (HTTP 500 Internal Server Error): answer is larger than 1 MiB"},
        {"50 MiB answer", Reply::filler_of(200, kAsked, "application/json"),
         "tunnel-client enroll answer is larger than 1 MiB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_tunnel_enroll_reply(c.reply);
        const std::uint64_t sent_before = service.server().body_bytes_sent();
        auto enrolled = enroll(service.origin(), {.timeout = 60s});
        ASSERT_FALSE(enrolled.ok());
        EXPECT_EQ(enrolled.error().text(), c.text) << enrolled.error().chain_text();
        ASSERT_TRUE(service.server().wait_idle(20s));
        EXPECT_LT(service.server().body_bytes_sent() - sent_before, kAsked / 4);
    }
}

TEST_F(TunnelEnroll, StandInRefusesAnotherToken) {
    service.accept_token("some-other-token");
    auto enrolled = enroll(service.origin());
    ASSERT_FALSE(enrolled.ok());
    EXPECT_EQ(enrolled.error().text(),
              "enrollment failed (HTTP 401 Unauthorized): enrollment token rejected");
}

TEST_F(TunnelEnroll, AnswerTable) {
    struct Case {
        std::string body;
        bool accepted;
        const char* reason = "";  // start of the reader's message beneath the context
    } cases[] = {
        {R"({"tunnel_client_id":"a","tenant_id":"b","tunnel_client_token":"c"})", true},
        {R"({"extra":{"x":[1]},"tunnel_client_token":"c","tenant_id":"b","tunnel_client_id":"a","more":null})",
         true},
        {R"(["a","b","c"])", true},
        {R"( ["a","b","c"] )", true},
        {R"({"tunnel_client_id":"a","tenant_id":"b"})", false,
         "missing field `tunnel_client_token`"},
        {R"({"tunnel_client_id":"a","tenant_id":"b","tenant_id":"b","tunnel_client_token":"c"})",
         false, "duplicate field `tenant_id`"},
        {R"({})", false, "missing field `tunnel_client_id`"},
        {R"(["a","b"])", false, "invalid length 2"},
        {R"(["a","b","c","d"])", false, "trailing characters"},
        {R"({"tunnel_client_id":1,"tenant_id":"b","tunnel_client_token":"c"})", false,
         "invalid type: integer `1`, expected a string"},
        {R"(["a","b","c"] x)", false, "trailing characters"},
        {"", false, ""},
        // The reader quotes a string it did not expect; the token never.
        {std::string("\"") + kToken + "\"", false,
         "invalid type: string \"[redacted]\", expected struct TunnelEnrollResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.set_tunnel_enroll_reply(Reply::json(200, c.body));
        auto enrolled = enroll(service.origin());
        if (c.accepted) {
            ASSERT_TRUE(enrolled.ok()) << enrolled.error().chain_text();
            EXPECT_EQ(enrolled->tunnel_client_id, "a");
            EXPECT_EQ(enrolled->tenant_id, "b");
            EXPECT_EQ(enrolled->tunnel_client_token, "c");
        } else {
            ASSERT_FALSE(enrolled.ok());
            EXPECT_EQ(enrolled.error().text(), "parsing tunnel-client enroll response");
            ASSERT_GE(enrolled.error().chain().size(), 2u);
            EXPECT_THAT(enrolled.error().chain()[1], ::testing::StartsWith(c.reason));
            EXPECT_THAT(enrolled.error().chain_text(), Not(HasSubstr(kToken)));
        }
    }
}

TEST_F(TunnelEnroll, TimeOutsBeforeTheHeadAndInTheBody) {
    auto never = std::make_shared<Gate>();
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"before the head", Reply::json(200, "{}").held_by(never), "POST " + enroll_url()},
        {"in the body",
         Reply::chunks({testing::Piece{"[\"a\","}, testing::Piece{"\"b\",\"c\"]", 0ms, never}},
                       "application/json"),
         "parsing tunnel-client enroll response"},
        {"refusal whose body never ends",
         [&] {
             Reply r = Reply::chunks({testing::Piece{"partial"}, testing::Piece{"x", 0ms, never}});
             r.status = 500;
             return r;
         }(),
         "enrollment failed (HTTP 500 Internal Server Error): "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_tunnel_enroll_reply(c.reply);
        auto enrolled = enroll(service.origin(), {.timeout = 1s});
        ASSERT_FALSE(enrolled.ok());
        EXPECT_EQ(enrolled.error().text(), c.text) << enrolled.error().chain_text();
    }
}

TEST_F(TunnelEnroll, RefusedConnectionNamesTheUrl) {
    std::string closed;
    {
        testing::StandInServer gone;
        closed = gone.url();
    }
    auto enrolled = enroll(closed + "/");
    ASSERT_FALSE(enrolled.ok());
    EXPECT_EQ(enrolled.error().text(), "POST " + closed + "/api/tunnel-client/enroll");
}

}  // namespace
}  // namespace veltaro::tunnel_enroll
