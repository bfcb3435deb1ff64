#include "veltaro/setup_core/asset_resolver.hpp"

#include "veltaro/setup_core/staging.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include "veltaro/testing/scoped_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro::asset_resolver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using testing::Piece;
using testing::PublishedArtifact;
using testing::Reply;
using testing::ServiceStandIn;

constexpr const char* kUserAgent = "veltaro-setup/0.4.48";
constexpr const char* kLabel = "CLI archive";

// The full chain of an error, for failure output.
std::string chain(const Result<ArtifactHealth>& r) {
    return r.ok() ? "ok" : r.error().chain_text();
}

// Arguments follow the record's field order, which is also the order of its array form.
ArtifactHealth health(std::string tag, std::string target, std::string filename, std::uint64_t size,
                      std::optional<std::string> digest, std::string uri) {
    return ArtifactHealth{std::move(tag), std::move(target), std::move(filename),
                          size,           std::move(digest), std::move(uri)};
}

TEST(ArtifactHealthJson, ReplyTable) {
    const ArtifactHealth full = health("v1", "linux-x86_64", "a.tar.gz", 12, "sha256:ab", "/d/a");
    const ArtifactHealth no_digest =
        health("v1", "linux-x86_64", "a.tar.gz", 12, std::nullopt, "/d/a");
    // The cases show several rules. target may also come as platform or flavour, and any two of
    // these count as a duplicate of target. Key order and unknown keys don't matter, and digest
    // may be null or absent. The array form takes exactly six elements. size must be an integer
    // from 0 to 18446744073709551615, and one past that is still told as an integer.
    struct Case {
        const char* body;
        std::optional<ArtifactHealth> record;  // none: refused
        const char* reason = "";               // start of the reader's message
    } cases[] = {
        {R"({"tag":"v1","target":"linux-x86_64","filename":"a.tar.gz","size":12,"digest":"sha256:ab","uri":"/d/a"})",
         full},
        {R"({"uri":"/d/a","digest":"sha256:ab","size":12,"filename":"a.tar.gz","platform":"linux-x86_64","tag":"v1"})",
         full},
        {R"({"tag":"v1","flavour":"linux-x86_64","filename":"a.tar.gz","size":12,"digest":"sha256:ab","uri":"/d/a"})",
         full},
        {R"({"tag":"v1","target":"linux-x86_64","platform":"linux-x86_64","filename":"a.tar.gz","size":12,"uri":"/d/a"})",
         std::nullopt, "duplicate field `target`"},
        {R"({"tag":"v1","flavour":"x","flavour":"x","filename":"a.tar.gz","size":12,"uri":"/d/a"})",
         std::nullopt, "duplicate field `target`"},
        {R"({"tag":"v1","tag":"v2","target":"x","filename":"a.tar.gz","size":12,"uri":"/d/a"})",
         std::nullopt, "duplicate field `tag`"},
        {R"({"tag":"v1","target":"linux-x86_64","filename":"a.tar.gz","size":12,"digest":null,"uri":"/d/a"})",
         no_digest},
        {R"({"tag":"v1","target":"linux-x86_64","filename":"a.tar.gz","size":12,"uri":"/d/a"})",
         no_digest},
        {R"({"x":{"nested":[1,{"y":null}]},"tag":"v1","TAG":5,"target":"linux-x86_64","filename":"a.tar.gz","size":12,"uri":"/d/a","extra":[]})",
         no_digest},
        {R"(["v1","linux-x86_64","a.tar.gz",12,"sha256:ab","/d/a"])", full},
        {R"(["v1","linux-x86_64","a.tar.gz",12,null,"/d/a"])", no_digest},
        {R"(["v1","linux-x86_64","a.tar.gz",12,null])", std::nullopt, "invalid length 5"},
        {R"(["v1","linux-x86_64","a.tar.gz",12,null,"/d/a","more"])", std::nullopt,
         "trailing characters"},
        {R"({"tag":"v1","target":"t","filename":"f","size":-1,"uri":"/d/a"})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"({"tag":"v1","target":"t","filename":"f","size":1.5,"uri":"/d/a"})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"tag":"v1","target":"t","filename":"f","size":"12","uri":"/d/a"})", std::nullopt,
         "invalid type: string \"12\", expected u64"},
        {R"({"tag":"v1","target":"t","filename":"f","size":18446744073709551616,"uri":"/d/a"})",
         std::nullopt, "invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"tag":"v","target":"t","filename":"f","size":18446744073709551615,"uri":"/"})",
         health("v", "t", "f", 18446744073709551615u, std::nullopt, "/")},
        {R"({"tag":"v1","target":"t","filename":"f","size":1,"digest":7,"uri":"/d/a"})",
         std::nullopt, "invalid type: integer `7`, expected a string"},
        {R"({"size":12,"filename":"f"})", std::nullopt, "missing field `tag`"},
        {R"({"tag":"v1","target":"t","filename":"f","size":12})", std::nullopt,
         "missing field `uri`"},
        {R"({"tag":"v1","target":"t","filename":"f","size":12,"uri":"/d/a"} x)", std::nullopt,
         "trailing characters"},
        {" \r\n\t{\"tag\":\"v1\",\"target\":\"t\",\"filename\":\"f\",\"size\":12,\"uri\":\"/\"} \n",
         health("v1", "t", "f", 12, std::nullopt, "/")},
        {"", std::nullopt, ""},
        {"null", std::nullopt, "invalid type: null, expected struct ArtifactHealth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = artifact_health_from_json(c.body);
        if (c.record) {
            ASSERT_TRUE(parsed.ok()) << chain(parsed);
            EXPECT_EQ(*parsed, *c.record);
        } else {
            ASSERT_FALSE(parsed.ok());
            // An empty reason matches any message, as in the case of the empty body.
            EXPECT_THAT(parsed.error().text(), ::testing::StartsWith(c.reason));
        }
    }
}

class AssetResolver : public ::testing::Test {
  protected:
    void SetUp() override {
        // Requests to the stand-in server must not go through a proxy.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            env.set(name, std::nullopt);
        }
        // Staging paths are built under TMPDIR, so each test's staging area lies inside its own
        // temporary folder.
        env.set("TMPDIR", tmp.path().string());
    }

    // The URL the resolver asks for, as it appears in the expected error texts.
    std::string health_url(std::string_view artifact = "linux-x86_64") const {
        return service.tunnel_installer_base() + "/" + std::string(artifact) +
               "/health?version=latest";
    }

    Result<ArtifactHealth> resolve(asset_resolver::ResolveOptions options = {}) {
        return asset_resolver::resolve(service.tunnel_installer_base(), "linux-x86_64", "latest",
                                       kUserAgent, options);
    }

    testing::ScopedEnv env;
    testing::TempDir tmp;
    ServiceStandIn service;
};

TEST_F(AssetResolver, ResolveAsksTheHealthResourceOfTheArtifact) {
    PublishedArtifact artifact = PublishedArtifact::of("archive bytes");
    service.publish("peruser", artifact);

    auto found =
        asset_resolver::resolve(service.daemon_installer_base(), "peruser", "latest", kUserAgent);
    ASSERT_TRUE(found.ok()) << chain(found);
    // The expected size 13 is the length of "archive bytes".
    EXPECT_EQ(*found, health(artifact.tag, artifact.target, artifact.filename, 13, artifact.digest,
                             artifact.uri));

    // Exactly one GET is made, with the artifact and version pasted into the health path.
    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/agent/installer/peruser/health?version=latest");
    EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
}

TEST_F(AssetResolver, ResolveFailuresCarryTheirContext) {
    auto gate = std::make_shared<Gate>();
    // A time-out before the head is reported as the request ("GET" and the URL), while a time-out
    // inside the body is reported as the parsing failure.
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"status", Reply::text(503, "down"),
         "installer-health GET " + health_url() + " returned 503 Service Unavailable"},
        {"unpublished", Reply::text(404, "no such artifact"),
         "installer-health GET " + health_url() + " returned 404 Not Found"},
        {"unknown status", Reply::text(599, "?"),
         "installer-health GET " + health_url() + " returned 599 <unknown status code>"},
        {"not json", Reply::text(200, "<html>"), "parsing installer-health JSON"},
        {"wrong record", Reply::json(200, R"({"tag":"v1"})"), "parsing installer-health JSON"},
        {"time-out before the head", Reply::json(200, "{}").held_by(gate), "GET " + health_url()},
        {"time-out in the body", Reply::chunks({Piece{"{\"tag\":"}, Piece{"\"v1\"}", 0ms, gate}}),
         "parsing installer-health JSON"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The gate is never opened, so held replies and held chunks outlast the 1-second time-out.
        service.set_health_reply("linux-x86_64", c.reply);
        auto found = resolve({.timeout = 1s});
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().text(), c.text) << found.error().chain_text();
    }
}

TEST_F(AssetResolver, AnAnswerPastTheCapEndsTheLookupThere) {
    // 50 MiB is 52,428,800 bytes, fifty times the 1 MiB cap.
    constexpr std::uint64_t kAsked = std::uint64_t{50} << 20;
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
    } cases[] = {
        {"50 MiB answer", Reply::filler_of(200, kAsked, "application/json"),
         "installer-health answer is larger than 1 MiB"},
        {"refusal whose body never ends", Reply::endless(503),
         "installer-health GET " + health_url() + " returned 503 Service Unavailable"},
        {"redirect whose body never ends",
         Reply::endless(302).with_header("Location", "/elsewhere"),
         "installer-health GET " + health_url() + " returned 302 Found"},
    };
    // A refusal or a redirect whose body never ends still reports its status, while the chain
    // records that the answer passed the cap.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_health_reply("linux-x86_64", c.reply);
        const std::uint64_t sent_before = service.server().body_bytes_sent();
        auto found = resolve({.timeout = 60s});
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().text(), c.text) << found.error().chain_text();
        EXPECT_THAT(found.error().chain_text(), HasSubstr("answer is larger than 1 MiB"));
        // Waiting for the server to go idle makes the byte count final before it is compared.
        ASSERT_TRUE(service.server().wait_idle(20s));
        // Under 13,107,200 bytes sent shows that the client stopped reading near the cap rather
        // than taking all 50 MiB.
        EXPECT_LT(service.server().body_bytes_sent() - sent_before, kAsked / 4);
    }
}

TEST_F(AssetResolver, ResolveRequestFailuresNameTheUrl) {
    // The server is destroyed at the end of the block, so its URL names a port nothing answers on.
    std::string closed;
    {
        testing::StandInServer gone;
        closed = gone.url();
    }
    struct Case {
        std::string base;
        // An empty base and an ftp URL both fail as requests: the message is "GET" and the URL,
        // with at least one cause below it.
        std::string url;
    } cases[] = {
        {closed, closed + "/linux-x86_64/health?version=latest"},
        {"", "/linux-x86_64/health?version=latest"},
        {"ftp://127.0.0.1", "ftp://127.0.0.1/linux-x86_64/health?version=latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto found = asset_resolver::resolve(c.base, "linux-x86_64", "latest", kUserAgent);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().text(), "GET " + c.url);
        EXPECT_GE(found.error().chain().size(), 2u);
    }
}

TEST_F(AssetResolver, ResolveConcatenatesWithoutEscaping) {
    // The artifact and version are pasted unescaped: "%20" stays as sent, and "&x=y" becomes a
    // second query parameter.
    service.server().on("GET", "/b/a%20b/health",
                        Reply::json(200, "[\"v\",\"t\",\"f\",1,null,\"/\"]"));
    auto found = asset_resolver::resolve(service.origin() + "/b", "a%20b", "1.0&x=y", kUserAgent);
    ASSERT_TRUE(found.ok()) << chain(found);
    EXPECT_EQ(service.server().requests().at(0).target, "/b/a%20b/health?version=1.0&x=y");
}

// Runs a download into `dest`, recording the progress totals.
struct DownloadRun {
    // Each progress call appends the running total it was given.
    std::vector<std::uint64_t> totals;
    std::atomic<bool> cancel{false};
    std::function<void(std::uint64_t)> on_progress;  // extra work per call

    Result<void> run(const std::string& url, const fs::path& dest,
                     asset_resolver::DownloadOptions options = {}) {
        return asset_resolver::download(
            url, dest, kUserAgent, kLabel, cancel,
            [this](std::uint64_t total) {
                totals.push_back(total);
                if (on_progress)
                    on_progress(total);
            },
            options);
    }
};

class Download : public AssetResolver {
  protected:
    void SetUp() override {
        AssetResolver::SetUp();  // TMPDIR first: the staging path depends on it
        // With TMPDIR set above, this is "veltaro-setup/v0.4.48/veltaro-tunnel.tar.gz" under the
        // test's temporary folder, the path the tests below write to.
        dest = staging::staging_path("v0.4.48", "veltaro-tunnel.tar.gz").value();
        url = service.origin() + "/downloads/a.tar.gz";
    }

    fs::path dest;
    std::string url;

    void serve(Reply reply) { service.set_download_reply("/downloads/a.tar.gz", std::move(reply)); }
};

TEST_F(Download, TotalsAreCumulativePerChunk) {
    auto second = std::make_shared<Gate>();
    auto third = std::make_shared<Gate>();
    // Totals accumulate per chunk: 3, then 3+5=8, then 8+2=10.
    serve(Reply::chunks({Piece{"abc"}, Piece{"defgh", 0ms, second}, Piece{"ij", 0ms, third}}));
    DownloadRun dl;
    // Each chunk is released only once the previous one was reported, so
    // the client sees them one by one.
    dl.on_progress = [&](std::uint64_t total) { (total == 3 ? second : third)->open(); };

    auto done = dl.run(url, dest);
    ASSERT_TRUE(done.ok()) << done.error().chain_text();
    EXPECT_THAT(dl.totals, ElementsAre(3u, 8u, 10u));
    EXPECT_EQ(testing::read_file(dest), "abcdefghij");
    const auto request = service.server().requests().at(0);
    EXPECT_EQ(request.target, "/downloads/a.tar.gz");
    EXPECT_EQ(request.header("User-Agent"), kUserAgent);
}

TEST_F(Download, CancelTakesEffectWhenTheNextChunkArrives) {
    serve(Reply::chunks({Piece{"abc"}, Piece{"defgh", 300ms}, Piece{"ij"}}));
    DownloadRun dl;
    // The flag is set while the server stalls before its second chunk.
    dl.on_progress = [&](std::uint64_t) { dl.cancel.exchange(true); };

    // The flag is set at the first progress call, while the second chunk is still 300 ms away.
    const auto started = std::chrono::steady_clock::now();
    auto done = dl.run(url, dest);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "download cancelled");
    EXPECT_EQ(testing::read_file(dest), "abc");  // the chunk in hand is not written
    EXPECT_THAT(dl.totals, ElementsAre(3u));
    // 250 ms leaves a margin under the 300 ms delay before the second chunk.
    EXPECT_GE(waited, 250ms);  // noticed only when the stalled chunk came
}

TEST_F(Download, CancelDuringAStallEndsTheDownloadWithinTwoSeconds) {
    // The server sends nothing more until long after the time-out of the
    // test; the cancel command sets the flag from its own thread meanwhile.
    auto never = std::make_shared<Gate>();
    struct Case {
        const char* name;
        Reply reply;
        bool stalls_mid_body;
        std::string on_disk;
    } cases[] = {
        {"mid-body", Reply::chunks({Piece{"abc"}, Piece{"late", 0ms, never}}), true, "abc"},
        {"before the head", Reply::text(200, "late").held_by(never), false, "<missing>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        serve(c.reply);
        DownloadRun dl;
        // stalled turns true at the first progress call, that is, once "abc" has arrived.
        std::atomic<bool> stalled{false};
        dl.on_progress = [&](std::uint64_t) { stalled = true; };
        const std::size_t requests_before = service.server().requests().size();

        std::atomic<std::chrono::steady_clock::time_point> flag_set{};
        std::thread canceller([&] {
            const auto limit = std::chrono::steady_clock::now() + 5s;
            // The mid-body case waits for that progress call; the case before the head waits for
            // the request to reach the server.
            if (c.stalls_mid_body) {
                while (!stalled && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(5ms);
            } else {
                (void)service.server().wait_for_requests(requests_before + 1, 5s);
            }
            std::this_thread::sleep_for(100ms);  // well into the stall
            flag_set = std::chrono::steady_clock::now();
            dl.cancel = true;
        });
        auto done = dl.run(url, dest);
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();

        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), "download cancelled") << done.error().chain_text();
        // The download must end within 2 seconds of the flag being set, even though the server
        // never sends more.
        EXPECT_LT(ended - flag_set.load(), 2s);
        // Before the head no file exists yet; in mid-body the chunk already received stays on
        // disk.
        EXPECT_EQ(testing::read_file(dest), c.on_disk);
    }
}

TEST_F(Download, FlagSetAfterTheLastChunkDoesNotFailTheDownload) {
    serve(Reply::text(200, "whole body", "application/octet-stream"));
    DownloadRun dl;
    // The only progress call follows the last chunk, so the flag set there no longer fails the
    // download.
    dl.on_progress = [&](std::uint64_t) { dl.cancel.exchange(true); };
    ASSERT_TRUE(dl.run(url, dest).ok());
    EXPECT_EQ(testing::read_file(dest), "whole body");
}

TEST_F(Download, FlagAlreadySetStopsAtTheFirstChunk) {
    serve(Reply::text(200, "never written", "application/octet-stream"));
    DownloadRun dl;
    // With the flag set before the start, the file is created when the head arrives but nothing is
    // written, and progress is never reported.
    dl.cancel = true;
    auto done = dl.run(url, dest);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "download cancelled");
    EXPECT_EQ(testing::read_file(dest), "");  // created on the head, nothing written
    EXPECT_TRUE(dl.totals.empty());
}

TEST_F(Download, ReadErrorsAndTheCancelFlag) {
    struct Case {
        bool cancel_after_first;
        const char* text;
    } cases[] = {
        {false, "reading CLI archive chunk"},
        {true, "download cancelled"},  // the flag is read before the error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The connection is cut after 3 bytes. When the flag was set after the first chunk, the
        // cancel message wins over the read error.
        serve(Reply::text(200, "abcdefghij", "application/octet-stream").cut_after_bytes(3));
        DownloadRun dl;
        dl.on_progress = [&](std::uint64_t) {
            if (c.cancel_after_first)
                dl.cancel.exchange(true);
        };
        auto done = dl.run(url, dest);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), c.text) << done.error().chain_text();
        // Either way the 3 bytes received stay in the file.
        EXPECT_EQ(testing::read_file(dest), "abc");
    }
}

TEST_F(Download, StatusOutside2xxCreatesNoFile) {
    serve(Reply::text(404, "not here"));
    DownloadRun dl;
    auto done = dl.run(url, dest);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "CLI archive GET " + url + " returned 404 Not Found");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fs::is_directory(dest.parent_path()));  // the folders come first
}

TEST_F(Download, TimeOutBeforeTheHeadAndInTheBody) {
    auto never = std::make_shared<Gate>();
    struct Case {
        const char* name;
        Reply reply;
        std::string text;
        std::string on_disk;
    } cases[] = {
        {"before the head", Reply::text(200, "late").held_by(never), "GET " + url, "<missing>"},
        {"in the body", Reply::chunks({Piece{"abc"}, Piece{"late", 0ms, never}}),
         "reading CLI archive chunk", "abc"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        serve(c.reply);
        DownloadRun dl;
        // The gate is never opened, so both cases run into the 1-second time-out.
        auto done = dl.run(url, dest, {.timeout = 1s});
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), c.text) << done.error().chain_text();
        EXPECT_EQ(testing::read_file(dest), c.on_disk);
    }
}

TEST_F(Download, ABodyPastTheAnnouncedSizeEndsTheDownloadAndLeavesNoFile) {
    // More than the write buffer, so that bytes reach the file meanwhile.
    constexpr std::uint64_t kAnnounced = std::uint64_t{3} << 20;
    // 3 MiB is 3,145,728 bytes, the number named in the refusal.
    const std::string refusal =
        "CLI archive GET " + url + " sent more than the announced 3145728 bytes";
    struct Case {
        const char* name;
        Reply reply;
        bool refused;
    } cases[] = {
        {"ten times the size", Reply::filler_of(200, 10 * kAnnounced), true},
        {"without end", Reply::endless(200, "application/octet-stream"), true},
        {"one byte past", Reply::filler_of(200, kAnnounced + 1), true},
        {"exactly the size", Reply::filler_of(200, kAnnounced), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        serve(c.reply);
        DownloadRun dl;
        std::uint64_t largest_on_disk = 0;
        // Records the largest file size seen at any progress call, to show that no byte past the
        // announced size reaches the disk.
        dl.on_progress = [&](std::uint64_t) {
            std::error_code ec;
            const auto size = fs::file_size(dest, ec);
            if (!ec)
                largest_on_disk = std::max<std::uint64_t>(largest_on_disk, size);
        };
        const std::uint64_t sent_before = service.server().body_bytes_sent();

        auto done = dl.run(url, dest, {.timeout = 60s, .announced_size = kAnnounced});

        // Totals never pass the announced size, so the bytes beyond it are never reported.
        ASSERT_FALSE(dl.totals.empty());
        EXPECT_LE(dl.totals.back(), kAnnounced);
        EXPECT_LE(largest_on_disk, kAnnounced);
        ASSERT_TRUE(service.server().wait_idle(20s));
        if (!c.refused) {
            ASSERT_TRUE(done.ok()) << done.error().chain_text();
            EXPECT_EQ(fs::file_size(dest), kAnnounced);
            continue;
        }
        // A refused download leaves no file, and under 15 MiB sent shows the client stopped long
        // before the 30 MiB of the ten-times case.
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), refusal);
        EXPECT_FALSE(fs::exists(dest));
        // The connection was closed where the size was crossed.
        EXPECT_LT(service.server().body_bytes_sent() - sent_before, 5 * kAnnounced);
    }
}

TEST_F(Download, EmptyBodyMakesAnEmptyFileWithoutProgress) {
    serve(Reply::text(200, "", "application/octet-stream"));
    DownloadRun dl;
    ASSERT_TRUE(dl.run(url, dest).ok());
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_TRUE(dl.totals.empty());
}

TEST_F(Download, ExistingFileIsTruncated) {
    ASSERT_TRUE(staging::prepare_parent(dest).ok());
    // Writes to the same path as dest, relative to the temporary folder.
    tmp.write("veltaro-setup/v0.4.48/veltaro-tunnel.tar.gz", "an older, longer download");
    serve(Reply::text(200, "new", "application/octet-stream"));
    DownloadRun dl;
    ASSERT_TRUE(dl.run(url, dest).ok());
    EXPECT_EQ(testing::read_file(dest), "new");
}

TEST_F(Download, TheStagedFileIsNeverWritableByOthersWhateverTheUmask) {
    // An earlier run's file under a wide umask, and a new one under umask 000.
    ASSERT_TRUE(staging::prepare_parent(dest).ok());
    tmp.write("veltaro-setup/v0.4.48/veltaro-tunnel.tar.gz", "old");
    // Both an existing 0666 file and a new file made under umask 0 must end up 0644.
    fs::permissions(dest, fs::perms(0666));
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an earlier file" : "a new file");
        if (!existing)
            fs::remove(dest);
        const mode_t old_mask = ::umask(0);
        serve(Reply::text(200, "payload", "application/octet-stream"));
        DownloadRun dl;
        auto done = dl.run(url, dest);
        ::umask(old_mask);
        ASSERT_TRUE(done.ok()) << done.error().chain_text();
        EXPECT_EQ(testing::mode_of(dest), 0644u);
        EXPECT_EQ(testing::read_file(dest), "payload");
    }
}

TEST_F(Download, PlantedLinkAtTheStagingFileIsNotFollowed) {
    ASSERT_TRUE(staging::prepare_parent(dest).ok());
    const fs::path victim = tmp.write("victim.txt", "keep me");
    // dest is a link to a file outside the area; the download fails when creating the file, and
    // the target keeps its contents.
    fs::create_symlink(victim, dest);
    serve(Reply::text(200, "payload", "application/octet-stream"));
    DownloadRun dl;
    auto done = dl.run(url, dest);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "creating staging file " + dest.string());
    EXPECT_EQ(testing::read_file(victim), "keep me");
}

TEST_F(Download, UnsafeStagingAreaIsRefusedBeforeAnyRequest) {
    const fs::path decoy = tmp.path() / "decoy";
    fs::create_directory(decoy);
    // The staging area's name is a link to another folder, so preparing the area is refused before
    // any request is sent and nothing lands in that folder.
    fs::create_directory_symlink(decoy, tmp.path() / "veltaro-setup");
    serve(Reply::text(200, "payload", "application/octet-stream"));
    DownloadRun dl;
    auto done = dl.run(url, dest);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().text(), HasSubstr("unsafe staging dir"));
    EXPECT_TRUE(fs::is_empty(decoy));
    EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(Download, WriteFailuresSurfaceWhenTheBufferIsHandedOver) {
    // /dev/full refuses every write; it lies outside the staging area.
    const fs::path full = "/dev/full";
    if (!fs::exists(full))
        GTEST_SKIP() << "no /dev/full here";
    if (::access(full.c_str(), W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not writable for this account here";
    struct Case {
        std::size_t body_size;
        std::string text;
    } cases[] = {
        {10, "flushing staging file"},  // stays in the buffer until the end
        {3 << 20, "writing staging file /dev/full"},
    };
    // Ten bytes stay in the write buffer until the end, so the error shows at the flush; 3 MiB
    // exceeds the buffer, so an earlier write fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body_size);
        serve(Reply::text(200, std::string(c.body_size, 'x'), "application/octet-stream"));
        DownloadRun dl;
        auto done = dl.run(url, full);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), c.text) << done.error().chain_text();
    }
}

TEST_F(Download, RequestFailuresNameTheUrl) {
    std::string closed;
    {
        testing::StandInServer gone;
        closed = gone.url("/a.tar.gz");
    }
    // A URL with no scheme fails as a request, just like a closed port, and neither leaves a file.
    for (const std::string& bad : {closed, std::string("/downloads/a.tar.gz")}) {
        SCOPED_TRACE(bad);
        DownloadRun dl;
        auto done = dl.run(bad, dest);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().text(), "GET " + bad);
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(Download, ProgressCallbackMayBeEmpty) {
    serve(Reply::text(200, "bytes", "application/octet-stream"));
    std::atomic<bool> cancel{false};
    // An empty progress function is accepted and simply not called.
    ASSERT_TRUE(asset_resolver::download(url, dest, kUserAgent, kLabel, cancel, {}).ok());
    EXPECT_EQ(testing::read_file(dest), "bytes");
}

}  // namespace
}  // namespace veltaro::asset_resolver
