// The one queue to the page: order across threads, batches, answers after
// what was sent before them, limits per drain, and page reloads.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/outbox.hpp"

namespace veltaro::shell {
namespace {

// Records every delivery script and runs drains by hand, as the GUI thread
// would.
struct FakePage : Outbox::Page {
    // Holds each delivery script in the order `evaluate` received it, so tests can compare exact
    // script text.
    std::vector<std::string> scripts;
    // Batches and answers go into one list in the order they happened, which is what lets a test
    // check that an answer came after the batch holding the items posted before it.
    std::vector<std::string> timeline;  // "batch:N" and "answer:NAME@DELIVERED"
    std::uint64_t current = 1;

    // Counts the items of a batch by counting each occurrence of `["` in the script; each item is
    // written as an array that opens with a quoted kind, so `[["c",1,"1"],["c",1,"2"]]` gives 2.
    void evaluate(std::string script) override {
        std::size_t items = 0;
        // The search restarts one past the last hit, so every opening is counted exactly once.
        for (std::size_t at = script.find("[\""); at != std::string::npos;
             at = script.find("[\"", at + 1))
            ++items;
        timeline.push_back("batch:" + std::to_string(items));
        scripts.push_back(std::move(script));
    }
    // The reload test shows that items posted with any other generation than this one are not
    // delivered.
    std::uint64_t generation() const override { return current; }
};

// Wires a fake page to an outbox whose scheduler only records each requested delay and counts the
// requests; tests then run drains by hand.
struct Harness {
    FakePage page;
    std::atomic<int> scheduled{0};
    std::vector<std::chrono::milliseconds> delays;
    // Guards `delays`, since posts from worker threads call the scheduler concurrently.
    std::mutex mutex;
    // Declared after `page`, `scheduled`, `delays` and `mutex`: members are built in declaration
    // order, so everything the outbox and its scheduler use exists before the outbox does.
    Outbox outbox{page, [this](std::chrono::milliseconds delay) {
                      std::lock_guard lock(mutex);
                      delays.push_back(delay);
                      ++scheduled;
                  }};

    void message(std::uint64_t channel, std::string text, std::uint64_t generation = 1) {
        // Posts a channel message with an empty third field, tagged with the page generation that
        // is current by default.
        outbox.post({DeliveryItem::Kind::ChannelMessage, channel, "", std::move(text), generation});
    }
    void answer(std::string name) {
        // `name` is captured by value because the callback runs later, inside a drain; it is given
        // the running count of delivered items.
        outbox.post_answer([this, name](std::uint64_t delivered) {
            page.timeline.push_back("answer:" + name + "@" + std::to_string(delivered));
        });
    }
    // The cap of 100 drains keeps a drain that delivers nothing from looping forever.
    void drain_all() {
        for (int i = 0; i < 100 && outbox.pending() > 0; ++i)
            outbox.drain();
    }
};

// Traced: "1" and "2" go out as one batch and "first" sees 2; "3" goes next and both later answers
// see 3, because the count is a running total over all drains, not per batch.
TEST(Outbox, MessagesBeforeAnAnswerAreDeliveredFirstAndCounted) {
    Harness h;
    h.message(1, "1");
    h.message(1, "2");
    h.answer("first");
    h.message(1, "3");
    h.answer("second");
    h.answer("third");
    h.drain_all();
    EXPECT_EQ(h.page.timeline, (std::vector<std::string>{"batch:2", "answer:first@2", "batch:1",
                                                         "answer:second@3", "answer:third@3"}));
    // A channel message is delivered as `["c",channel,text]`, with the text placed as posted.
    EXPECT_EQ(h.page.scripts[0], R"(__veltaroDeliver([["c",1,"1"],["c",1,"2"]]);)");
}

// Four threads post 5000 numbered messages each, each on its own channel, while a fifth thread
// drains.
TEST(Outbox, KeepsTheOrderOfEachThreadAndLosesNothing) {
    Harness h;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&h, t] {
            for (int i = 0; i < kEach; ++i)
                h.message(static_cast<std::uint64_t>(t), std::to_string(i));
        });
    }
    // The GUI thread drains while the others post.
    std::atomic<bool> posting{true};
    // Keeps draining until posting has stopped and the queue is empty, so items posted just before
    // the flag was cleared are still delivered.
    std::thread gui([&] {
        while (posting || h.outbox.pending() > 0)
            h.outbox.drain();
    });
    for (auto& thread : threads)
        thread.join();
    // The flag is cleared only after every worker has joined, so by then no further post can
    // arrive.
    posting = false;
    gui.join();

    // `next` holds the value expected next on each channel; channel numbers equal thread indexes,
    // so they index it directly.
    std::vector<int> next(kThreads, 0);
    std::size_t total = 0;
    for (const auto& script : h.page.scripts) {
        std::size_t at = 0;
        // Skips the five characters of `["c",` to reach the channel number; the value is read just
        // after the opening quote that follows the next comma.
        while ((at = script.find("[\"c\",", at)) != std::string::npos) {
            at += 5;
            int channel = std::stoi(script.substr(at));
            std::size_t quote = script.find('"', script.find(',', at) + 1);
            int value = std::stoi(script.substr(quote + 1));
            // A value out of step on its channel means that thread's order was broken.
            EXPECT_EQ(value, next[channel]) << "channel " << channel;
            next[channel] = value + 1;
            ++total;
        }
    }
    // The exact total shows that no message was lost and none was delivered twice.
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
}

TEST(Outbox, ADrainStopsAtItsLimitsAndSchedulesTheRest) {
    Harness h;
    for (std::size_t i = 0; i < Outbox::kDrainItems + 10; ++i)
        h.message(1, "x");
    // Only the first post asks for a drain; later posts rely on the request that is already
    // pending.
    EXPECT_EQ(h.scheduled, 1) << "one drain is asked for, not one per message";
    h.outbox.drain();
    EXPECT_EQ(h.page.timeline.size(), 1u);
    EXPECT_EQ(h.page.timeline[0], "batch:" + std::to_string(Outbox::kDrainItems));
    EXPECT_EQ(h.outbox.pending(), 10u);
    // A drain that leaves items behind asks for another drain at once, with zero delay, instead of
    // waiting to coalesce.
    EXPECT_EQ(h.scheduled, 2) << "the rest is scheduled at once";
    EXPECT_EQ(h.delays.back(), std::chrono::milliseconds(0));
    h.outbox.drain();
    EXPECT_EQ(h.page.timeline.back(), "batch:10");

    // Large messages end a drain by size as well.
    std::string big(Outbox::kDrainBytes / 2 + 1, 'b');
    h.message(1, big);
    h.message(1, big);
    h.message(1, big);
    h.outbox.drain();
    EXPECT_EQ(h.outbox.pending(), 1u);
}

// A message asks for a drain after `kCoalesce`, so more messages can join the batch; an answer
// asks for a drain with no delay.
TEST(Outbox, MessagesWaitBrieflyForCompanyButAnswersDoNot) {
    Harness h;
    h.message(1, "1");
    h.message(1, "2");
    ASSERT_EQ(h.delays.size(), 1u);
    EXPECT_EQ(h.delays[0], Outbox::kCoalesce);
    h.answer("now");
    ASSERT_EQ(h.delays.size(), 2u);
    EXPECT_EQ(h.delays[1], std::chrono::milliseconds(0));
    h.answer("also");
    // A second answer makes no new request while the zero-delay one is still outstanding.
    EXPECT_EQ(h.delays.size(), 2u) << "an urgent drain is already asked for";
}

TEST(Outbox, ItemsOfAnEarlierPageLoadAreNotDeliveredToALaterOne) {
    Harness h;
    h.message(1, "old", 1);
    h.page.current = 2;  // the page was reloaded
    h.message(1, "new", 2);
    h.answer("after-reload");
    h.drain_all();
    // Only "new" is delivered and the answer sees 1: the item tagged with the old generation was
    // dropped, not counted.
    EXPECT_EQ(h.page.timeline, (std::vector<std::string>{"batch:1", "answer:after-reload@1"}));
    EXPECT_EQ(h.page.scripts[0], R"(__veltaroDeliver([["c",1,"new"]]);)");
}

TEST(Outbox, ADrainThatRunsLateDeliversEverythingQueuedMeanwhile) {
    // The scheduler only notes the requests; they are carried out once
    // "start-up" is over, as the GUI loop would run them.
    FakePage page;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> requests;
    Outbox outbox(page, [&](std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex);
        requests.push_back(delay);
    });
    // Takes the pending requests under the lock, then drains once for each of them with the lock
    // released; a drain that schedules again takes the same non-recursive mutex, so draining while
    // holding it would deadlock.
    auto run_requests = [&] {
        std::vector<std::chrono::milliseconds> due;
        {
            std::lock_guard lock(mutex);
            due.swap(requests);
        }
        for (std::size_t i = 0; i < due.size(); ++i)
            outbox.drain();
        return due.size();
    };

    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            outbox.post({DeliveryItem::Kind::ChannelMessage, 1, "", std::to_string(i), 1});
    });
    worker.join();
    std::vector<std::string> answered;
    outbox.post_answer(
        [&](std::uint64_t delivered) { answered.push_back("early@" + std::to_string(delivered)); });
    // Posting only records requests here; nothing reaches the page until the requests are run.
    EXPECT_TRUE(page.scripts.empty()) << "nothing runs before the loop";

    // However many requests were noted, the first drain sends all three messages in one script and
    // answers with 3.
    EXPECT_GT(run_requests(), 0u);
    EXPECT_EQ(page.scripts, std::vector<std::string>{
                                R"(__veltaroDeliver([["c",1,"0"],["c",1,"1"],["c",1,"2"]]);)"});
    EXPECT_EQ(answered, std::vector<std::string>{"early@3"});
    EXPECT_EQ(outbox.pending(), 0u);

    // Later items ask for a drain of their own and arrive as well.
    outbox.post_answer(
        [&](std::uint64_t delivered) { answered.push_back("later@" + std::to_string(delivered)); });
    // The later answer makes exactly one request of its own; it sees 3 because no item was posted
    // since.
    EXPECT_EQ(run_requests(), 1u);
    EXPECT_EQ(answered, (std::vector<std::string>{"early@3", "later@3"}));
}

// Uses the outbox as the shell builds it, with no scheduler given, so drains are run by iterations
// of the GLib default main context.
TEST(Outbox, ADrainAskedForBeforeTheMainLoopRunsRunsThere) {
    // The outbox the shell uses: drains run on the default main context.
    // Static, as the shell's is never destroyed: nothing scheduled can
    // outlive it.
    static FakePage page;
    static Outbox outbox(page);
    std::atomic<int> answers{0};
    std::thread worker([&] {
        outbox.post({DeliveryItem::Kind::ChannelMessage, 4, "", "\"from a worker\"", 1});
        outbox.post_answer([&](std::uint64_t delivered) {
            // One message was posted before this answer, so it must see 1.
            EXPECT_EQ(delivered, 1u);
            ++answers;
        });
    });
    worker.join();
    EXPECT_TRUE(page.scripts.empty()) << "no loop has run yet";

    // The loop runs only now; the answer is the fence.
    while (answers.load() < 1)
        g_main_context_iteration(nullptr, TRUE);
    // The text is placed as posted, so the quotes it carries appear inside the item unchanged.
    EXPECT_EQ(page.scripts,
              std::vector<std::string>{R"(__veltaroDeliver([["c",4,"\"from a worker\""]]);)"});

    // The outbox keeps scheduling: a later answer gets its own drain.
    outbox.post_answer([&](std::uint64_t) { ++answers; });
    // The answer posted after the first drain is delivered too, showing that the outbox schedules
    // again after it has drained.
    while (answers.load() < 2)
        g_main_context_iteration(nullptr, TRUE);
    // Both answers ran and nothing is left in the queue.
    EXPECT_EQ(outbox.pending(), 0u);
}

}  // namespace
}  // namespace veltaro::shell
