/*
 * Tests the progress event wire format and the replay log. Each ProgressEvent holds one of twenty
 * kinds in a variant and is serialised as {"type":...}, plus a "data" object for kinds that carry
 * fields, escaped the same way as the project's JSON writer. The replay log records every event
 * except DownloadProgress in order and hands out copies as snapshots. When its lock is poisoned it
 * warns and carries on, and it stays consistent under concurrent writers and readers.
 */
#include "veltaro/setup_core/progress.hpp"

#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltaro::progress {
namespace {

using E = ProgressEvent;

// Serialises one event; a failure both fails the test and returns "<error>", so callers can
// compare text without checking the result.
std::string wire(const ProgressEvent& event) {
    auto text = progress_event_to_json(event);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "<error>";
}

std::vector<std::string> wire_all(const std::vector<ProgressEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(wire(e));
    return out;
}

// The rows cover all twenty kinds: kinds without fields have no "data" key, an absent digest
// becomes null, and the extreme uint64, uint32 and int32 values print exactly.
TEST(ProgressWire, EveryKindInItsFixedForm) {
    struct Case {
        ProgressEvent event;
        const char* text;
    } cases[] = {
        {E::Started{}, R"({"type":"Started"})"},
        {E::PreflightStarted{}, R"({"type":"PreflightStarted"})"},
        {E::PreflightOk{"clean"}, R"({"type":"PreflightOk","data":{"existing":"clean"}})"},
        {E::PreflightWarning{"cross flavour"},
         R"({"type":"PreflightWarning","data":{"message":"cross flavour"}})"},
        {E::AssetResolving{"linux-x86_64"},
         R"({"type":"AssetResolving","data":{"artifact":"linux-x86_64"}})"},
        {E::AssetResolved{"v1.2.3", 12, std::nullopt},
         R"({"type":"AssetResolved","data":{"tag":"v1.2.3","sizeBytes":12,"digest":null}})"},
        {E::AssetResolved{"v1", 0, "sha256:ab"},
         R"({"type":"AssetResolved","data":{"tag":"v1","sizeBytes":0,"digest":"sha256:ab"}})"},
        {E::DownloadStarted{std::numeric_limits<std::uint64_t>::max()},
         R"({"type":"DownloadStarted","data":{"totalBytes":18446744073709551615}})"},
        {E::DownloadProgress{8}, R"({"type":"DownloadProgress","data":{"receivedBytes":8}})"},
        {E::DownloadVerified{true}, R"({"type":"DownloadVerified","data":{"sha256Match":true}})"},
        {E::DownloadVerified{false}, R"({"type":"DownloadVerified","data":{"sha256Match":false}})"},
        {E::MsiSpawned{std::numeric_limits<std::uint32_t>::max()},
         R"({"type":"MsiSpawned","data":{"pid":4294967295}})"},
        {E::MsiCompleted{-1603, "Other(-1603)"},
         R"j({"type":"MsiCompleted","data":{"code":-1603,"decoded":"Other(-1603)"}})j"},
        {E::MsiCompleted{std::numeric_limits<std::int32_t>::min(), "x"},
         R"({"type":"MsiCompleted","data":{"code":-2147483648,"decoded":"x"}})"},
        {E::ExtractStarted{"/tmp/veltaro-setup/v1/a.tar.gz"},
         R"({"type":"ExtractStarted","data":{"archive":"/tmp/veltaro-setup/v1/a.tar.gz"}})"},
        {E::ExtractDone{"/opt/veltaro"},
         R"({"type":"ExtractDone","data":{"tunnelBinary":"/opt/veltaro"}})"},
        {E::IntegrationStarted{}, R"({"type":"IntegrationStarted"})"},
        {E::IntegrationDone{true, false},
         R"({"type":"IntegrationDone","data":{"pathUpdated":true,"shortcutCreated":false}})"},
        {E::EnrollStarted{}, R"({"type":"EnrollStarted"})"},
        {E::EnrollOk{"tunnel_client", "tc-1", "t-1"},
         R"({"type":"EnrollOk","data":{"principalKind":"tunnel_client","principalId":"tc-1","tenantId":"t-1"}})"},
        {E::Done{}, R"({"type":"Done"})"},
        {E::Error{"install", "download installer: download cancelled"},
         R"({"type":"Error","data":{"step":"install","message":"download installer: download cancelled"}})"},
        {E::SystemContextError{"harden", "icacls failed", "run as admin"},
         R"({"type":"SystemContextError","data":{"stage":"harden","message":"icacls failed","hint":"run as admin"}})"},
    };
    std::set<std::string> kinds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wire(c.event), c.text);
        kinds.insert(std::string(c.event.kind_name()));
        // The same text under the download's name.
        auto body = progress_event_json_body(c.event);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(*body, c.text);
    }
    // Collecting kind names into a set shows each of the twenty kinds appears in the table at
    // least once.
    EXPECT_EQ(kinds.size(), 20u);
}

TEST(ProgressWire, KindNamesFollowTheFixedOrder) {
    const std::vector<ProgressEvent> in_order = {
        E::Started{},
        E::PreflightStarted{},
        E::PreflightOk{},
        E::PreflightWarning{},
        E::AssetResolving{},
        E::AssetResolved{},
        E::DownloadStarted{},
        E::DownloadProgress{},
        E::DownloadVerified{},
        E::MsiSpawned{},
        E::MsiCompleted{},
        E::ExtractStarted{},
        E::ExtractDone{},
        E::IntegrationStarted{},
        E::IntegrationDone{},
        E::EnrollStarted{},
        E::EnrollOk{},
        E::Done{},
        E::Error{},
        E::SystemContextError{},
    };
    // The variant index of each kind must equal its position in this list, so reordering the
    // alternatives or inserting one in between breaks this.
    for (std::size_t i = 0; i < in_order.size(); ++i)
        EXPECT_EQ(in_order[i].kind.index(), i) << in_order[i].kind_name();
}

TEST(ProgressWire, WriteAppendsToTheBuffer) {
    std::string out = "prefix:";
    // write_progress_event appends to the buffer rather than replacing it.
    ASSERT_TRUE(write_progress_event(out, E::Done{}).ok());
    EXPECT_EQ(out, R"(prefix:{"type":"Done"})");
}

TEST(ProgressWire, StringsAreEscapedByTheConventions) {
    struct Case {
        std::string text;
        const char* json;  // the escaped string, quotes included
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\b\f", R"("\b\f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},  // DEL stays raw
        {"caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x86\x92 \xe2\x80\xa8\""},
        {"/slash/", R"("/slash/")"},                   // not escaped
        {"\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\""},  // astral, raw
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string expected =
            std::string(R"({"type":"PreflightOk","data":{"existing":)") + c.json + "}}";
        const std::string got = wire(E::PreflightOk{c.text});
        EXPECT_EQ(got, expected);
        // The project's JSON writer escapes the same way.
        EXPECT_EQ(
            got,
            json_write::compact(json_write::object(
                {{"type", "PreflightOk"}, {"data", json_write::object({{"existing", c.text}})}})));
        // And the text reads back unchanged.
        auto parsed = json_reader::parse(got);
        ASSERT_TRUE(parsed.ok());
        // Round trip: reading the JSON back yields the original bytes, the embedded zero byte
        // included.
        EXPECT_EQ(parsed->find("data")->find("existing")->as_string(), c.text);
    }
}

TEST(ProgressWire, InvalidUtf8IsWrittenAsReplacementCharacters) {
    // Each invalid byte becomes one replacement character, so the two bytes 0xff and 0xfe become
    // two.
    EXPECT_EQ(wire(E::ExtractDone{"/tmp/\xff\xfe.bin"}),
              "{\"type\":\"ExtractDone\",\"data\":{\"tunnelBinary\":\"/tmp/"
              "\xef\xbf\xbd\xef\xbf\xbd.bin\"}}");
}

TEST(ReplayLog, RecordsEveryKindButDownloadProgressInOrder) {
    progress::ReplayLog log;
    // An empty log serialises as an empty JSON array.
    EXPECT_EQ(progress::replay_json(progress::replay_snapshot(log)).value(), "[]");

    progress::record(log, E::Started{});
    // record drops DownloadProgress events, so only three of the five recorded events appear.
    progress::record(log, E::DownloadProgress{3});
    progress::record(log, E::AssetResolving{"linux-x86_64"});
    progress::record(log, E::DownloadProgress{8});
    progress::record(log, E::Done{});

    EXPECT_THAT(
        wire_all(progress::replay_snapshot(log)),
        ::testing::ElementsAre(R"({"type":"Started"})",
                               R"({"type":"AssetResolving","data":{"artifact":"linux-x86_64"}})",
                               R"({"type":"Done"})"));
    EXPECT_EQ(
        progress::replay_json(progress::replay_snapshot(log)).value(),
        R"([{"type":"Started"},{"type":"AssetResolving","data":{"artifact":"linux-x86_64"}},{"type":"Done"}])");
}

TEST(ReplayLog, SnapshotsKeepTheirOwnCopy) {
    progress::ReplayLog log;
    ProgressEvent event = E::Error{"install", "first"};
    progress::record(log, event);
    // record keeps its own copy, so changing the caller's event afterwards does not reach the log.
    std::get<E::Error>(event.kind).message = "changed after recording";

    const auto before = progress::replay_snapshot(log);
    progress::record(log, E::Done{});
    const auto after_record = progress::replay_snapshot(log);
    progress::clear_replay(log);
    progress::clear_replay(log);  // clearing an empty log is fine

    EXPECT_THAT(
        wire_all(before),
        ::testing::ElementsAre(R"({"type":"Error","data":{"step":"install","message":"first"}})"));
    // A snapshot keeps its contents after later records or clears: after_record still holds two
    // events though the log has since been cleared twice.
    EXPECT_EQ(after_record.size(), 2u);
    EXPECT_TRUE(progress::replay_snapshot(log).empty());
}

TEST(ReplayLog, ProcessLogIsOneValueForEveryThread) {
    progress::ReplayLog* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &progress::replay_log(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, &progress::replay_log());
    EXPECT_TRUE(progress::replay_snapshot(progress::replay_log()).empty());
}

TEST(ReplayLog, HealthyLogRecordsWithoutLogging) {
    log::Capture capture;
    progress::ReplayLog log;
    progress::record(log, E::Started{});
    // poisoned() stays false while nothing has failed holding the lock, and record logs nothing.
    EXPECT_FALSE(log.poisoned());
    EXPECT_TRUE(capture.events().empty());
}

TEST(ReplayLog, PoisonedLogWarnsOnEveryRecordAndStillWorks) {
    progress::ReplayLog log;
    progress::record(log, E::Started{});
    // with_lock_held runs the callback while holding the log's lock; the throw escapes with the
    // lock held and marks the log poisoned.
    EXPECT_THROW(progress::test_hooks::with_lock_held(
                     log, [] { throw std::runtime_error("failed while holding the lock"); }),
                 std::runtime_error);
    ASSERT_TRUE(log.poisoned());

    log::Capture capture;
    progress::record(log, E::PreflightStarted{});
    progress::record(log, E::DownloadProgress{1});  // dropped before the lock: no warning
    progress::record(log, E::Done{});
    const auto snapshot = progress::replay_snapshot(log);
    progress::clear_replay(log);
    const auto cleared = progress::replay_snapshot(log);

    const auto events = capture.events();
    // Only the two records that reach the lock warn; the dropped DownloadProgress, the snapshot
    // and the clear add no log event.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.target, "wizard_shared::progress");
        EXPECT_EQ(e.message, "replay log mutex poisoned; recovering");
        EXPECT_TRUE(e.fields.empty());
    }
    // Despite the poison the data is intact: Started, PreflightStarted and Done.
    EXPECT_EQ(snapshot.size(), 3u);
    EXPECT_TRUE(cleared.empty());
    // The flag is never reset, so each later record warns again.
    EXPECT_TRUE(log.poisoned());  // never cleared
}

TEST(ReplayLog, ConcurrentRecordsAndSnapshotsNeverLoseOrTearEvents) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 2000;
    progress::ReplayLog log;
    std::atomic<int> writers_done{0};

    // Each writer's events carry its name and a sequence number; a snapshot
    // must hold, for every writer, the sequence 0..n-1 in order.
    auto check = [](const std::vector<ProgressEvent>& snapshot) {
        // check fails on any non-Error event, so a DownloadProgress that slipped into the log is
        // caught too; next[step] starts at 0 for a writer not yet seen.
        std::map<std::string, int> next;
        for (const auto& event : snapshot) {
            const auto* e = std::get_if<E::Error>(&event.kind);
            if (e == nullptr)
                return false;
            if (e->message != fmt::format("{}-{}", e->step, next[e->step]))
                return false;
            ++next[e->step];
        }
        return true;
    };

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&log, &writers_done, w] {
            const std::string step = fmt::format("writer{}", w);
            for (int i = 0; i < kPerWriter; ++i) {
                progress::record(log, E::Error{step, fmt::format("{}-{}", step, i)});
                // The interleaved DownloadProgress records must be dropped, or the count and the
                // check below fail.
                progress::record(log, E::DownloadProgress{static_cast<std::uint64_t>(i)});
            }
            writers_done.fetch_add(1);
        });
    }
    int snapshots = 0;
    std::size_t last_size = 0;
    bool all_consistent = true;
    // The main thread keeps snapshotting until every writer has finished; each snapshot must pass
    // check and be no shorter than the one before, since records are only appended.
    while (writers_done.load() < kWriters) {
        const auto snapshot = progress::replay_snapshot(log);
        all_consistent = all_consistent && check(snapshot) && snapshot.size() >= last_size;
        last_size = snapshot.size();
        ++snapshots;
    }
    for (auto& t : writers)
        t.join();

    const auto final_snapshot = progress::replay_snapshot(log);
    EXPECT_TRUE(all_consistent);
    EXPECT_GT(snapshots, 0);
    // 4 writers × 2000 Error events gives 8000; none of the 8000 DownloadProgress events remain.
    EXPECT_EQ(final_snapshot.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    EXPECT_TRUE(check(final_snapshot));
}

}  // namespace
}  // namespace veltaro::progress
