/*
 * Exercises the http client against a local StandInServer. The server records every request it
 * receives and plays scripted replies: sized, chunked, endless, gated, cut short, redirecting or
 * served over TLS with a certificate that signs itself. get and post_json return the whole answer
 * (status, content type, body) or a Failure that carries a phase, a status, a cause and sometimes
 * a body. get_streamed hands the head and then each body chunk to callbacks, and either callback
 * can stop the transfer. The tests check the 1 MiB cap on whole answers, which redirects are
 * followed, URL and scheme checks, certificate verification, time-outs and cut connections, and
 * that each failure reports the right phase.
 */
#include "veltaro/base/http.hpp"

#include "veltaro/testing/stand_in_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;
using testing::StandInServer;

// A fixed agent string, so the tests can compare it with the User-Agent header the server
// recorded.
constexpr const char* kUserAgent = "veltaro-setup/0.4.48";

// The default 10 s time-out is ample for a local server. Tests pass 300 ms to provoke time-outs,
// or 60 s when a large body must be transferred.
http::Options options(std::chrono::milliseconds timeout = 10s) {
    http::Options o;
    o.user_agent = kUserAgent;
    o.timeout = timeout;
    return o;
}

// Formats each request as "METHOD target", with the query string kept, so a redirect chain can be
// compared in order.
std::vector<std::string> paths_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r.method + " " + r.target);
    return out;
}

// Everything a streamed GET handed to its callbacks.
struct Received {
    std::vector<std::string> events;  // "head 200" and "chunk <data>", in call order
    std::string body;
};

// The callbacks hold received by reference, so it must outlive the transfer. The first chunk is
// the one that arrives while body is still empty, and only that chunk returns at_first_chunk, so
// passing Flow::Stop stops right after the first piece.
http::StreamCallbacks recording(Received& received,
                                http::Flow at_first_chunk = http::Flow::Continue) {
    http::StreamCallbacks callbacks;
    callbacks.on_head = [&received](const http::ResponseHead& head) {
        // The head event records both status and content type, e.g. "head 200 application/zip".
        received.events.push_back(fmt::format("head {} {}", head.status, head.content_type));
        return http::Flow::Continue;
    };
    callbacks.on_chunk = [&received, at_first_chunk](std::string_view chunk) {
        const bool first = received.body.empty();
        received.events.push_back(fmt::format("chunk {}", chunk));
        received.body.append(chunk);
        return first ? at_first_chunk : http::Flow::Continue;
    };
    return callbacks;
}

class Http : public ::testing::Test {
  protected:
    void SetUp() override {
        // Requests to the stand-in server must not go through a proxy.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            // Both spellings of each proxy variable are cleared before every test.
            unsetenv(name);
        }
    }

    // A fixture member, so each test starts with a fresh server and an empty request log.
    StandInServer server;
};

TEST_F(Http, WholeGetReturnsStatusContentTypeAndBodyBytesAsSent) {
    // A body with a NUL, invalid UTF-8 and a content coding the client never
    // asked for: it must arrive byte for byte, undecoded.
    const std::string bytes("\x1f\x8b\x00\xff raw", 8);
    // The route is registered without a query string, but the request below carries one. The
    // server matches on the path and records the full target.
    server.on("GET", "/api/tunnel/installer/linux-x86_64/health",
              Reply::text(200, bytes, "application/octet-stream")
                  .with_header("Content-Encoding", "gzip"));

    auto got = http::get(server.url("/api/tunnel/installer/linux-x86_64/health?version=latest"),
                         options());

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_EQ(got.value().status, 200);
    EXPECT_EQ(got.value().content_type, "application/octet-stream");
    EXPECT_EQ(got.value().body, bytes);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tunnel/installer/linux-x86_64/health?version=latest");
    EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
    // No Accept-Encoding is sent, so the client asked for no coding. The gzip header therefore
    // leaves the body undecoded.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
}

TEST_F(Http, PostSendsJsonBodyAndHeadersAsGiven) {
    struct Case {
        const char* user_agent;
        std::optional<std::string> expected_user_agent;
    };
    // An empty user_agent means no User-Agent header is sent at all, not an empty one.
    const Case cases[] = {
        {kUserAgent, std::string(kUserAgent)},
        {"", std::nullopt},  // no User-Agent of our own at all
    };
    // The body holds a non-ASCII character, so the Content-Length check below compares a count of
    // bytes, not characters.
    const std::string body =
        R"({"enrollment_token":"tok","machine_name":"héllo","machine_id":"ab","os":"linux","client_version":"0.4.48"})";
    server.on("POST", "/api/tunnel-client/enroll", Reply::json(200, R"({"ok":1})"));

    for (const auto& c : cases) {
        http::Options o = options();
        o.user_agent = c.user_agent;
        auto got = http::post_json(server.url("/api/tunnel-client/enroll"), body, o);
        ASSERT_TRUE(got.ok()) << got.failure().cause;
        EXPECT_EQ(got.value().body, R"({"ok":1})");
        EXPECT_EQ(got.value().content_type, "application/json");

        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // The server keeps requests from every iteration, so the last one belongs to the current
        // case.
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/tunnel-client/enroll");
        EXPECT_EQ(seen.body, body);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(seen.header("User-Agent"), c.expected_user_agent) << c.user_agent;
        EXPECT_EQ(seen.header("Accept-Encoding"), std::nullopt);
    }
}

TEST_F(Http, StatusOutside2xxFailsWithStatusAndBody) {
    struct Case {
        const char* method;
        Reply reply;
        int status;
        const char* cause;
        std::string body;
        const char* content_type;
    };
    // The cause is the status code with its reason phrase; a code with no known phrase, such as
    // 599, gets "<unknown status code>". A Reply with only a status gives an empty body and an
    // empty content type, and Reply::text without a type defaults to text/plain with charset
    // utf-8.
    const Case cases[] = {
        {"GET", Reply::text(404, "no such artifact", "text/plain; charset=iso-8859-1"), 404,
         "404 Not Found", "no such artifact", "text/plain; charset=iso-8859-1"},
        {"GET", Reply{.status = 500}, 500, "500 Internal Server Error", "", ""},
        {"POST", Reply::text(401, "token expired"), 401, "401 Unauthorized", "token expired",
         "text/plain; charset=utf-8"},
        {"GET", Reply::text(599, "odd"), 599, "599 <unknown status code>", "odd",
         "text/plain; charset=utf-8"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own path, so routes from earlier cases cannot answer.
        const std::string path = fmt::format("/status/{}", n++);
        server.on(c.method, path, c.reply);
        auto got = std::string(c.method) == "GET"
                       ? http::get(server.url(path), options())
                       : http::post_json(server.url(path), "{}", options());
        ASSERT_FALSE(got.ok()) << path;
        const auto& failure = got.failure();
        EXPECT_EQ(failure.phase, http::Phase::Status) << path;
        EXPECT_EQ(failure.status, c.status) << path;
        EXPECT_EQ(failure.cause, c.cause) << path;
        // The error text is the same as the cause.
        EXPECT_EQ(failure.error().text(), c.cause) << path;
        EXPECT_EQ(failure.body, c.body) << path;
        EXPECT_EQ(failure.content_type, c.content_type) << path;
    }
}

TEST_F(Http, WholeBodyAnswersAreReadUpToTheCapWhateverTheirStatus) {
    // A body of exactly kCap bytes still fits. One byte more, or a body that never ends, fails as
    // TooLarge, and the status already received is kept.
    constexpr std::uint64_t kCap = http::kMaxAnswerBytes;
    struct Case {
        const char* name;
        const char* method;
        Reply reply;
        std::optional<http::Phase> phase;  // none: success
        int status;
    };
    // The cap applies whatever the status. A refusal of up to kCap bytes fails in the Status phase
    // with its whole body kept. A larger one becomes TooLarge with no body, and so does an endless
    // redirect answer to a POST, because a POST takes a redirect as its answer.
    const Case cases[] = {
        {"answer at the cap", "GET", Reply::filler_of(200, kCap), std::nullopt, 200},
        {"answer one byte past", "GET", Reply::filler_of(200, kCap + 1), http::Phase::TooLarge,
         200},
        {"answer without end", "POST", Reply::endless(201), http::Phase::TooLarge, 201},
        {"refusal at the cap", "POST", Reply::filler_of(403, kCap), http::Phase::Status, 403},
        {"refusal one byte past", "GET", Reply::filler_of(404, kCap + 1), http::Phase::TooLarge,
         404},
        {"refusal without end", "POST", Reply::endless(500), http::Phase::TooLarge, 500},
        {"redirect answer without end", "POST",
         Reply::endless(302).with_header("Location", "/elsewhere"), http::Phase::TooLarge, 302},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/capped/{}", n++);
        server.on(c.method, path, c.reply);
        auto got = std::string(c.method) == "GET"
                       ? http::get(server.url(path), options())
                       : http::post_json(server.url(path), "{}", options());
        if (!c.phase) {
            ASSERT_TRUE(got.ok()) << got.failure().cause;
            // Filler bodies are made of 'x' bytes.
            EXPECT_EQ(got.value().body, std::string(kCap, 'x'));
            continue;
        }
        ASSERT_FALSE(got.ok());
        const http::Failure& failure = got.failure();
        EXPECT_EQ(failure.phase, *c.phase) << failure.cause;
        EXPECT_EQ(failure.status, c.status);
        if (*c.phase == http::Phase::Status) {
            EXPECT_EQ(failure.body, std::string(kCap, 'x'));
        } else {
            EXPECT_EQ(failure.cause, "answer is larger than 1 MiB");
            EXPECT_EQ(failure.body, std::nullopt);
        }
    }
}

TEST_F(Http, AnAnswerPastTheCapEndsItsTransferThere) {
    // 50 MiB asked, i.e. 50 << 20 bytes.
    constexpr std::uint64_t kAsked = std::uint64_t{50} << 20;
    server.on("GET", "/huge", Reply::filler_of(200, kAsked, "application/json"));

    auto got = http::get(server.url("/huge"), options(60s));

    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().phase, http::Phase::TooLarge);
    // Waits until the server has finished serving, so that its count of bytes sent is final.
    ASSERT_TRUE(server.wait_idle(20s));
    // What was sent beyond the cap is only what the connection's buffers
    // held when the client closed it.
    EXPECT_LT(server.body_bytes_sent(), kAsked / 4);
}

TEST_F(Http, AFollowedRedirectsBodyIsHeldToTheCap) {
    // libcurl reads and drops the body of a redirect it follows; without
    // the cap an endless one would be read until the time-out.
    server.on("GET", "/moved", Reply::endless(302).with_header("Location", "/end"));
    server.on("GET", "/end", Reply::text(200, "never reached"));

    // The same redirect is fetched both ways. The streamed call sets only on_chunk, so a missing
    // on_head callback is allowed.
    auto whole = http::get(server.url("/moved"), options(60s));
    http::StreamCallbacks callbacks;
    callbacks.on_chunk = [](std::string_view) { return http::Flow::Continue; };
    auto streamed = http::get_streamed(server.url("/moved"), options(60s), callbacks);

    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(streamed.ok());
    for (const http::Failure* f : {&whole.failure(), &streamed.failure()}) {
        EXPECT_EQ(f->phase, http::Phase::TooLarge);
        EXPECT_EQ(f->status, 302);
        EXPECT_EQ(f->cause, "answer is larger than 1 MiB");
    }
    // Only /moved was ever requested: the redirect body hit the cap before /end could be fetched.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.path, "/moved");
}

TEST_F(Http, StreamedGetReadsPastTheCap) {
    // Streamed GETs have no cap: all three times the cap is delivered to the callback and the call
    // succeeds.
    constexpr std::uint64_t kSize = 3 * http::kMaxAnswerBytes;
    server.on("GET", "/release", Reply::filler_of(200, kSize));
    std::uint64_t received = 0;
    http::StreamCallbacks callbacks;
    callbacks.on_chunk = [&received](std::string_view chunk) {
        received += chunk.size();
        return http::Flow::Continue;
    };

    auto got = http::get_streamed(server.url("/release"), options(60s), callbacks);

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_FALSE(got.value().stopped);
    EXPECT_EQ(received, kSize);
}

TEST_F(Http, StreamedGetDeliversChunksInOrderAfterTheHead) {
    // The empty piece produces no chunk event, and each non-empty piece is expected as a chunk of
    // its own, after the head event.
    server.on("GET", "/artifact",
              Reply::chunks({{"abc", 20ms}, {"", 20ms}, {"defgh", 20ms}, {"ij", 20ms}}));

    Received received;
    auto got = http::get_streamed(server.url("/artifact"), options(), recording(received));

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_FALSE(got.value().stopped);
    EXPECT_EQ(got.value().head.status, 200);
    EXPECT_THAT(received.events, ElementsAre("head 200 application/octet-stream", "chunk abc",
                                             "chunk defgh", "chunk ij"));
}

TEST_F(Http, StreamedGetOfAnEmptyBodyCallsNoChunkCallback) {
    server.on("GET", "/sized", Reply::text(200, "", "application/zip"));
    server.on("GET", "/chunked", Reply::chunks({}, "application/zip"));

    // An empty body yields only the head event, whether it is sent with a length or chunked.
    for (const char* path : {"/sized", "/chunked"}) {
        Received received;
        auto got = http::get_streamed(server.url(path), options(), recording(received));
        ASSERT_TRUE(got.ok()) << path << ": " << got.failure().cause;
        EXPECT_FALSE(got.value().stopped);
        EXPECT_THAT(received.events, ElementsAre("head 200 application/zip")) << path;
    }
}

// Unlike a whole GET, whose Status failure carries the body, a streamed GET with a non-2xx status
// calls neither callback and keeps no body.
TEST_F(Http, StreamedGetWithStatusOutside2xxReadsNoBody) {
    server.on("GET", "/gone", Reply::text(404, "not here"));

    Received received;
    auto got = http::get_streamed(server.url("/gone"), options(), recording(received));

    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().phase, http::Phase::Status);
    EXPECT_EQ(got.failure().status, 404);
    EXPECT_EQ(got.failure().cause, "404 Not Found");
    EXPECT_EQ(got.failure().body, std::nullopt);
    EXPECT_TRUE(received.events.empty());
}

TEST_F(Http, StreamedGetFollowsRedirectsWithoutDeliveringTheirBodies) {
    Reply moved = Reply::redirect(302, "/releases/1.2.3.zip");
    // The redirect carries its own body and Content-Type, and neither may reach the callbacks: the
    // first event must be the final answer's head.
    moved.body = "moved to 1.2.3";
    moved.headers.emplace_back("Content-Type", "text/plain");
    server.on("GET", "/latest", moved);
    server.on("GET", "/releases/1.2.3.zip", Reply::chunks({{"PK"}, {"zip"}}, "application/zip"));

    Received received;
    auto got = http::get_streamed(server.url("/latest"), options(), recording(received));

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_EQ(received.body, "PKzip");
    EXPECT_EQ(received.events.front(), "head 200 application/zip");
}

TEST_F(Http, StopFromACallbackEndsTheTransferAtOnce) {
    // The second piece never comes unless the test opens the gate: only a
    // prompt stop lets the call return before the time-out.
    auto never = std::make_shared<Gate>();
    // The gate is never opened until after the call, so the second piece can arrive only if the
    // test itself lets it.
    server.on("GET", "/big", Reply::chunks({{"first"}, {"second", 0ms, never}}));

    Received received;
    const auto start = std::chrono::steady_clock::now();
    auto got =
        http::get_streamed(server.url("/big"), options(20s), recording(received, http::Flow::Stop));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_TRUE(got.value().stopped);
    EXPECT_EQ(received.body, "first");
    // Well under the 20 s time-out: returning this fast shows the stop ended the transfer instead
    // of waiting for the stalled piece.
    EXPECT_LT(elapsed, 5s);
    // Opening the gate lets the server finish its handler, so wait_idle can succeed before the
    // server is torn down.
    never->open();
    EXPECT_TRUE(server.wait_idle(5s));
}

TEST_F(Http, StopFromTheHeadCallbackReadsNoBody) {
    server.on("GET", "/artifact", Reply::chunks({{"never delivered"}}));
    int chunks = 0;
    http::StreamCallbacks callbacks;
    // Stopping from the head still counts as success, with stopped set and no chunk delivered.
    callbacks.on_head = [](const http::ResponseHead&) { return http::Flow::Stop; };
    callbacks.on_chunk = [&chunks](std::string_view) {
        ++chunks;
        return http::Flow::Continue;
    };

    auto got = http::get_streamed(server.url("/artifact"), options(), callbacks);

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_TRUE(got.value().stopped);
    EXPECT_EQ(chunks, 0);
}

TEST_F(Http, ExceptionFromACallbackIsRethrown) {
    server.on("GET", "/artifact", Reply::chunks({{"data"}}));
    http::StreamCallbacks callbacks;
    callbacks.on_chunk = [](std::string_view) -> http::Flow { throw std::runtime_error("disk"); };

    // The exception thrown inside on_chunk comes back out of get_streamed as the same type. The
    // cast discards the result, which is marked as one that must be used.
    EXPECT_THROW((void)http::get_streamed(server.url("/artifact"), options(), callbacks),
                 std::runtime_error);
}

TEST_F(Http, TimeOutBeforeTheHeadAndMidBodyAreDifferentPhases) {
    auto gate = std::make_shared<Gate>();  // opened only when the test ends
    struct Case {
        const char* path;
        Reply reply;
        http::Phase phase;
        const char* streamed_body;  // what a streamed GET received before failing
    };
    // A stall before the head fails in the Request phase with nothing received. A stall after
    // "part" fails in the Body phase, and the streamed call has already delivered "part".
    const Case cases[] = {
        {"/stall-head", Reply::text(200, "late").held_by(gate), http::Phase::Request, ""},
        {"/stall-sized", Reply{.pieces = {{"part"}, {"rest", 0ms, gate}}}, http::Phase::Body,
         "part"},
        {"/stall-chunked", Reply::chunks({{"part"}, {"rest", 0ms, gate}}), http::Phase::Body,
         "part"},
    };
    for (const auto& c : cases)
        server.on("GET", c.path, c.reply);

    // Each case runs a whole and a streamed GET with a 300 ms time-out. The 5 s bound checks that
    // neither call waits on the gate.
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto whole = http::get(server.url(c.path), options(300ms));
        ASSERT_FALSE(whole.ok()) << c.path;
        EXPECT_EQ(whole.failure().phase, c.phase) << c.path;
        EXPECT_THAT(whole.failure().cause, HasSubstr("timed out")) << c.path;

        Received received;
        auto streamed = http::get_streamed(server.url(c.path), options(300ms), recording(received));
        ASSERT_FALSE(streamed.ok()) << c.path;
        EXPECT_EQ(streamed.failure().phase, c.phase) << c.path;
        EXPECT_EQ(received.body, c.streamed_body) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.path;
    }
    // Opened only after every case, so each stalled reply stays blocked for the whole test.
    gate->open();
}

TEST_F(Http, ConnectionCutMidBodyFailsWhileReadingTheBody) {
    struct Case {
        const char* path;
        Reply reply;
    };
    // cut_after_bytes(4) closes the connection after four body bytes, both for a sized body and
    // for a chunked one.
    const Case cases[] = {
        {"/cut-sized", Reply::text(200, "0123456789", "application/zip").cut_after_bytes(4)},
        {"/cut-chunked", Reply::chunks({{"0123"}, {"456789"}}).cut_after_bytes(4)},
    };
    for (const auto& c : cases) {
        server.on("GET", c.path, c.reply);

        auto whole = http::get(server.url(c.path), options());
        ASSERT_FALSE(whole.ok()) << c.path;
        EXPECT_EQ(whole.failure().phase, http::Phase::Body) << c.path;

        Received received;
        auto streamed = http::get_streamed(server.url(c.path), options(), recording(received));
        ASSERT_FALSE(streamed.ok()) << c.path;
        EXPECT_EQ(streamed.failure().phase, http::Phase::Body) << c.path;
        // The four bytes sent before the cut are still delivered to the streamed callback before
        // the Body failure.
        EXPECT_EQ(received.body, "0123") << c.path;
    }
}

TEST_F(Http, GetFollowsRedirects) {
    // The chain mixes a relative Location carrying a query with an absolute one, and the query
    // reaches the server unchanged.
    server.on("GET", "/start", Reply::redirect(302, "/middle?x=1"));
    server.on("GET", "/middle", Reply::redirect(301, server.url("/end")));
    server.on("GET", "/end", Reply::text(200, "arrived"));

    auto got = http::get(server.url("/start"), options());

    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_EQ(got.value().body, "arrived");
    EXPECT_THAT(paths_of(server.requests()),
                ElementsAre("GET /start", "GET /middle?x=1", "GET /end"));
}

TEST_F(Http, GetFollowsAtMostTenRedirects) {
    struct Case {
        int redirects;
        bool ok;
    };
    // Ten redirects are followed; an eleventh fails in the Request phase.
    for (const Case c : {Case{10, true}, Case{11, false}}) {
        // Each count gets its own route prefix, and before marks how many requests came earlier,
        // so only this case's requests are counted.
        const std::string prefix = fmt::format("/chain{}", c.redirects);
        for (int i = 0; i < c.redirects; ++i) {
            server.on("GET", fmt::format("{}/{}", prefix, i),
                      Reply::redirect(307, fmt::format("{}/{}", prefix, i + 1)));
        }
        server.on("GET", fmt::format("{}/{}", prefix, c.redirects), Reply::text(200, "end"));
        const auto before = server.requests().size();

        auto got = http::get(server.url(prefix + "/0"), options());

        EXPECT_EQ(got.ok(), c.ok) << c.redirects;
        if (!got.ok()) {
            EXPECT_EQ(got.failure().phase, http::Phase::Request);
        }
        // The final answer is fetched only when it is within the limit.
        EXPECT_EQ(server.requests().size() - before,
                  static_cast<std::size_t>(c.ok ? c.redirects + 1 : c.redirects))
            << c.redirects;
    }
}

TEST_F(Http, PostTakesARedirectAsTheAnswer) {
    int n = 0;
    for (int status : {301, 302, 303, 307, 308}) {
        const std::string path = fmt::format("/enroll/{}", n++);
        server.on("POST", path, Reply::redirect(status, "/elsewhere"));
        // /elsewhere answers both POST and GET, so a followed redirect would succeed and show up
        // in the log. Instead every status from 301 to 308 fails in the Status phase.
        server.on("POST", "/elsewhere", Reply::text(200, "should not be reached"));
        server.on("GET", "/elsewhere", Reply::text(200, "should not be reached"));

        auto got = http::post_json(server.url(path), R"({"enrollment_token":"secret"})", options());

        ASSERT_FALSE(got.ok()) << status;
        EXPECT_EQ(got.failure().phase, http::Phase::Status);
        EXPECT_EQ(got.failure().status, status);
    }
    // Every recorded request went to an /enroll/ path, so no redirect was followed.
    for (const auto& r : server.requests())
        EXPECT_EQ(r.path.substr(0, 8), "/enroll/");
}

TEST_F(Http, RedirectToAnotherSchemeIsRefused) {
    struct Case {
        std::string target;
        const char* scheme;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "file"},
        {fmt::format("ftp://127.0.0.1:{}/x", server.port()), "ftp"},
        {fmt::format("gopher://127.0.0.1:{}/x", server.port()), "gopher"},
    };
    int n = 0;
    for (const auto& [target, scheme] : cases) {
        const std::string path = fmt::format("/away/{}", n++);
        server.on("GET", path, Reply::redirect(302, target));

        auto whole = http::get(server.url(path), options());
        ASSERT_FALSE(whole.ok()) << target;
        EXPECT_EQ(whole.failure().phase, http::Phase::Request) << target;
        // Refused by the protocol restriction, not by a failed attempt.
        EXPECT_THAT(whole.failure().cause, HasSubstr(fmt::format("\"{}\" not supported", scheme)));

        Received received;
        auto streamed = http::get_streamed(server.url(path), options(), recording(received));
        ASSERT_FALSE(streamed.ok()) << target;
        EXPECT_EQ(streamed.failure().phase, http::Phase::Request) << target;
        EXPECT_TRUE(received.events.empty()) << target;
    }
    // Only the redirecting requests reached the server.
    EXPECT_EQ(server.requests().size(), 2 * std::size(cases));
}

TEST_F(Http, UrlWithoutHttpSchemeIsRefusedBeforeAnyRequest) {
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        const char* cause;
    };
    // With no scheme, or with one the library does not know, such as "htp", the cause is "invalid
    // URL". A known scheme other than http or https gives "unsupported URL scheme".
    const Case cases[] = {
        // No scheme at all: nothing is guessed.
        {"127.0.0.1:" + port + "/x", "invalid URL"},
        {"localhost:" + port + "/x", "invalid URL"},
        {"//127.0.0.1:" + port + "/x", "invalid URL"},
        {"/api/tunnel-client/enroll", "invalid URL"},
        {"", "invalid URL"},
        // A scheme other than http or https.
        {"ftp://127.0.0.1:" + port + "/x", "unsupported URL scheme \"ftp\""},
        {"file:///etc/passwd", "unsupported URL scheme \"file\""},
        {"htp://127.0.0.1:" + port + "/x", "invalid URL"},
        // Not a URL.
        {"http://", "invalid URL"},
        {std::string("http://127.0.0.1:") + port + std::string("/x\0y", 4), "invalid URL"},
    };
    for (const auto& c : cases) {
        auto whole = http::get(c.url, options());
        auto posted = http::post_json(c.url, "{}", options());
        Received received;
        auto streamed = http::get_streamed(c.url, options(), recording(received));
        ASSERT_FALSE(whole.ok()) << c.url;
        ASSERT_FALSE(posted.ok()) << c.url;
        ASSERT_FALSE(streamed.ok()) << c.url;
        for (const http::Failure* f : {&whole.failure(), &posted.failure(), &streamed.failure()}) {
            EXPECT_EQ(f->phase, http::Phase::Request) << c.url;
            EXPECT_THAT(f->cause, HasSubstr(c.cause)) << c.url;
        }
    }
    // No URL in the table ever reached the server, for any of the three calls.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Http, UpperCaseSchemeIsAccepted) {
    server.on("GET", "/x", Reply::text(200, "ok"));
    // The scheme is matched regardless of case.
    auto got = http::get(fmt::format("HTTP://127.0.0.1:{}/x", server.port()), options());
    ASSERT_TRUE(got.ok()) << got.failure().cause;
    EXPECT_EQ(got.value().body, "ok");
}

// TLS peers are always verified: a server whose certificate signs itself is
// refused in the handshake, so no request reaches it (a posted token never
// leaves) and nothing of its answer is taken.
TEST_F(Http, ACertificateThatSignsItselfIsRefusedBeforeAnyRequest) {
    StandInServer tls(testing::Transport::SelfSignedTls);
    tls.on("GET", "/release", Reply::text(200, "BODY-MARKER"));
    tls.on("POST", "/enroll", Reply::json(200, R"({"token":"BODY-MARKER"})"));

    auto whole = http::get(tls.url("/release"), options());
    auto posted = http::post_json(tls.url("/enroll"), R"({"enrollment_token":"t"})", options());
    Received received;
    auto streamed = http::get_streamed(tls.url("/release"), options(), recording(received));

    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(posted.ok());
    ASSERT_FALSE(streamed.ok());
    for (const http::Failure* f : {&whole.failure(), &posted.failure(), &streamed.failure()}) {
        EXPECT_EQ(f->phase, http::Phase::Request);
        EXPECT_THAT(f->cause, HasSubstr("SSL certificate problem: self-signed certificate"));
        // No answer was read, so there is no status (0) and no body.
        EXPECT_EQ(f->status, 0);
        EXPECT_EQ(f->body, std::nullopt);
    }
    EXPECT_TRUE(received.events.empty());
    EXPECT_TRUE(tls.requests().empty());
}

TEST_F(Http, RefusedConnectionFailsBeforeTheHead) {
    std::string url;
    {
        StandInServer gone;
        url = gone.url("/x");
    }
    auto got = http::get(url, options());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().phase, http::Phase::Request);
    // Only the presence of some cause is checked, not its wording.
    EXPECT_FALSE(got.failure().cause.empty());
}

}  // namespace
}  // namespace veltaro
