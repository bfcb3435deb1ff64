#pragma once
// The one queue from any thread to the page.
//
// Channel messages, application events and call answers are handed over in
// one FIFO, from any thread, and carried out on the GUI thread in exactly
// the order handed over. Consecutive messages and events are delivered in
// batches, one script per batch; an answer first flushes the batch before
// it, and is told how many items the page has been given before it, so the
// page can hold the answer back until they have all arrived: messages sent
// before an answer reach the page before that answer, whichever road the
// web view's answer takes.
//
// A drain takes at most `kDrainItems` items and `kDrainBytes` bytes of
// message text, then gives the event loop back and continues in the next
// drain, so a flood of messages never holds the loop for long. Nothing is
// dropped while the page that should receive it is shown; items meant for a
// page that has since been reloaded are skipped.
//
// The outbox knows no GTK: the shell gives it a `Page` to deliver to, and
// drains run on the GUI thread's GLib main context (or where a scheduler
// given instead says). It is the shell's one road from worker threads to
// the GUI thread.
//
// Who calls what: any thread posts; only the GUI thread drains, and only
// there are the page's `evaluate` and an answer's `send` called.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "shell/bridge_protocol.hpp"

namespace veltaro::shell {

class Outbox {
  public:
    // Where a drain delivers to; called on the GUI thread only.
    class Page {
      public:
        virtual ~Page() = default;
        // Runs one delivery script in the page.
        virtual void evaluate(std::string script) = 0;
        // The current page load; items of another load are skipped.
        virtual std::uint64_t generation() const = 0;
    };

    // Asks the GUI thread to call `drain` after `delay` (zero: as soon as
    // it can). Callable from any thread.
    using Scheduler = std::function<void(std::chrono::milliseconds delay)>;

    // Messages wait this long for company before a drain is scheduled; an
    // answer is delivered at once.
    static constexpr std::chrono::milliseconds kCoalesce{4};
    static constexpr std::size_t kDrainItems = 4096;
    static constexpr std::size_t kDrainBytes = 1u << 20;

    // Drains on the default GLib main context, the GUI thread's: each drain
    // asked for runs there as an idle or timeout source, whenever the loop
    // next runs (also when asked for before the loop started). The outbox
    // must outlive every drain it asked for; the shell's is never destroyed.
    explicit Outbox(Page& page);
    // Drains when and where `scheduler` says; it must call `drain` once for
    // each request, sooner or later, or items wait for good.
    Outbox(Page& page, Scheduler scheduler);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues a channel message or an application event.
    void post(DeliveryItem item);
    // Queues an answer: `send` runs on the GUI thread once every item
    // queued before it has been handed to the page, with the number of items
    // handed to the current page load so far.
    using AnswerSend = std::function<void(std::uint64_t delivered)>;
    void post_answer(AnswerSend send);

    // Delivers what is queued (within the drain limits); schedules the next
    // drain when items remain. GUI thread only.
    void drain();

    // Items waiting (for tests and diagnostics).
    std::size_t pending() const;

  private:
    using Item = std::variant<DeliveryItem, AnswerSend>;
    void push(Item item, bool urgent);

    Page& page_;
    Scheduler scheduler_;
    mutable std::mutex mutex_;
    std::deque<Item> queue_;
    bool scheduled_ = false;         // a drain is scheduled and not yet started
    bool scheduled_urgent_ = false;  // that drain was asked for without delay
    // Items handed to the page load `delivered_generation_` (GUI thread).
    std::uint64_t delivered_ = 0;
    std::uint64_t delivered_generation_ = 0;
};

}  // namespace veltaro::shell
