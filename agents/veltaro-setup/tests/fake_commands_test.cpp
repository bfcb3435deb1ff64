// The test build's scripted command table and call record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_commands.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::testing_build {
namespace {

// Collects each answer a call delivers, so a test can check that a call answered exactly once and
// with what.
struct Sink : AnswerSink {
    std::vector<PageAnswer> answers;
    void deliver(PageAnswer answer) override { answers.push_back(std::move(answer)); }
};

// Records each text it is sent, along with whether the install flag was set while it was sending.
struct RecordingChannel : Channel {
    std::vector<std::string> sent;
    bool in_flight_seen = false;
    Result<void> send(std::string text) override {
        in_flight_seen = install_run::INSTALL_IN_FLIGHT.load();
        sent.push_back(std::move(text));
        return {};
    }
};

// Parses `args` as JSON and calls `value()` without a check, so the tests pass only valid JSON;
// the channel lookup ignores the value it is given and returns `channel`, which is null by
// default.
PageCall make_call(const std::string& command, const std::string& args, std::shared_ptr<Sink> sink,
                   std::shared_ptr<RecordingChannel> channel = {}) {
    return PageCall(
        command, invoke_args::Arguments::json(json_reader::parse(args).value()), sink,
        [channel](const json_reader::Value&) -> std::shared_ptr<Channel> { return channel; });
}

// An answer may be a single object or a list used call after call; once the list runs out, its
// last entry repeats.
TEST(FakeCommands, AnswersAsScriptedCallAfterCall) {
    auto fake = FakeCommands::parse(R"({
        "cmd_default_server_url": {"resolve": "https://x"},
        "cmd_validate_token": [{"reject": "first"}, {"resolve": {"issuer": null}}],
        "cmd_cancel_in_progress": {}
    })");
    ASSERT_TRUE(fake) << fake.error().text();
    struct Case {
        const char* command;
        bool handled;
        PageAnswer answer;
    };
    const Case cases[] = {
        {"cmd_default_server_url", true, {true, R"("https://x")"}},
        {"cmd_validate_token", true, {false, "first"}},
        {"cmd_validate_token", true, {true, R"({"issuer":null})"}},
        {"cmd_validate_token", true, {true, R"({"issuer":null})"}},  // the last one repeats
        {"cmd_cancel_in_progress", true, {true, "null"}},
        {"cmd_install", false, {}},
    };
    // Each case gets a fresh sink; the inner block ends the call before its answers are counted.
    for (const auto& c : cases) {
        auto sink = std::make_shared<Sink>();
        {
            PageCall call = make_call(c.command, "{}", sink);
            EXPECT_EQ((*fake)->invoke(call), c.handled) << c.command;
            // A command missing from the script is not handled and left unanswered, so the test
            // rejects it itself and still expects exactly one answer.
            if (!c.handled) {
                EXPECT_FALSE(call.answered());
                call.reject("left to the shell");
            }
        }
        ASSERT_EQ(sink->answers.size(), 1u) << c.command;
        if (c.handled) {
            EXPECT_EQ(sink->answers[0], c.answer) << c.command;
        }
    }
}

TEST(FakeCommands, AnInstallSendsItsEventsHoldsTheFlagAndAnswersLast) {
    auto fake = FakeCommands::parse(R"({"cmd_install": {
        "holdInstallInFlight": true,
        "events": [{"type": "Started"}, {"type": "Done", "data": {"n": 1.50}}],
        "resolve": {"tag": "v1"}}})");
    ASSERT_TRUE(fake) << fake.error().text();
    // `next_answer` returns the answer the next call would get without making a call.
    const FakeAnswer* answer = (*fake)->next_answer("cmd_install");
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->runs_on_worker());

    auto sink = std::make_shared<Sink>();
    auto channel = std::make_shared<RecordingChannel>();
    PageCall call =
        make_call("cmd_install", R"({"onEvent": {"__veltaroChannel__": 1}})", sink, channel);
    // The events are sent on the call's channel in script order, the number `1.50` keeps its
    // written form, and the flag is set while they are sent.
    perform(*answer, call);
    EXPECT_EQ(channel->sent, (std::vector<std::string>{R"({"type":"Started"})",
                                                       R"({"type":"Done","data":{"n":1.50}})"}));
    EXPECT_TRUE(channel->in_flight_seen);
    // The flag is already cleared when the answer arrives, so the page never sees it set after its
    // install has answered.
    EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load()) << "cleared before the answer";
    ASSERT_EQ(sink->answers.size(), 1u);
    // The resolved value is written compactly, with no white space.
    EXPECT_EQ(sink->answers[0], (PageAnswer{true, R"({"tag":"v1"})"}));
}

// Each script error is reported with the command it belongs to and the key that is wrong.
TEST(FakeCommands, ScriptsThatCannotBeFollowedAreRefused) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"[]", "the script is not an object of command names"},
        {R"({"x": 1})", "fake command `x`: an answer is not an object"},
        {R"({"x": []})", "fake command `x`: no answer"},
        {R"({"x": {"reject": 1}})", "fake command `x`: `reject` is not a text"},
        {R"({"x": {"resolve": 1, "reject": "no"}})",
         "fake command `x`: an answer both resolves and rejects"},
        {R"({"x": {"delayMs": -1}})",
         "fake command `x`: `delayMs` is not a whole number of milliseconds"},
        {R"({"x": {"events": {}}})", "fake command `x`: `events` is not a list"},
        {R"({"x": {"sometimes": true}})", "fake command `x`: unknown key `sometimes`"},
    };
    for (const auto& c : cases) {
        auto fake = FakeCommands::parse(c.script);
        ASSERT_FALSE(fake) << c.script;
        EXPECT_EQ(fake.error().text(), c.error) << c.script;
    }
    // A file that cannot be read gives an error naming the path.
    auto missing = FakeCommands::load("/nonexistent/commands.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "reading the fake command script /nonexistent/commands.json");
}

// Each call is written as one line of JSON with a trailing newline.
TEST(CallRecord, WritesOneJsonLinePerCallWithTheArgumentsAsSent) {
    testing::TempDir dir;
    CallRecord record(dir / "calls.log");
    auto sink = std::make_shared<Sink>();
    PageCall named = make_call(
        "cmd_save_state", R"({"state": {"step": "token", "k": "a\"b\n", "n": 1e3, "k": 2}})", sink);
    // Byte arguments are recorded as a list of numbers under `bytes`.
    PageCall bytes("cmd_x", invoke_args::Arguments::bytes({1, 2, 255}), sink);
    record.call(named);
    record.call(bytes);
    EXPECT_EQ(
        testing::read_file(dir / "calls.log"),
        R"({"kind":"call","command":"cmd_save_state","args":{"state":{"step":"token","k":"a\"b\n","n":1e3,"k":2}}})"
        "\n"
        R"({"kind":"call","command":"cmd_x","args":{"bytes":[1,2,255]}})"
        "\n");
    // Recording does not answer a call, so both calls are resolved here.
    named.resolve("null");
    bytes.resolve("null");
}

}  // namespace
}  // namespace veltaro::testing_build
