/*
 * Keeps the outbox's queue: posting pushes under the mutex and asks the scheduler for a drain only
 * when none is pending, or when an answer needs a sooner one. A drain takes a bounded slice,
 * evaluates messages of the current page load in batches, and runs each answer right after the
 * batch before it is flushed, with the running count. The default scheduler uses GLib idle or
 * timeout sources.
 */
#include "shell/outbox.hpp"

#include <glib.h>

namespace veltaro::shell {

namespace {

gboolean run_drain(gpointer outbox) {
    static_cast<Outbox*>(outbox)->drain();
    return G_SOURCE_REMOVE;
}

}  // namespace

Outbox::Outbox(Page& page)
    : Outbox(page, [this](std::chrono::milliseconds delay) {
          // The source holds no reference: the outbox outlives its drains.
          if (delay.count() == 0)
              g_idle_add_full(G_PRIORITY_DEFAULT, run_drain, this, nullptr);
          else
              g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_drain,
                                 this, nullptr);
      }) {}

Outbox::Outbox(Page& page, Scheduler scheduler) : page_(page), scheduler_(std::move(scheduler)) {}

void Outbox::post(DeliveryItem item) {
    push(std::move(item), false);
}

void Outbox::post_answer(AnswerSend send) {
    push(std::move(send), true);
}

void Outbox::push(Item item, bool urgent) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        // Example: a message with nothing scheduled asks for a 4 ms drain; an answer after it asks
        // again at zero delay, since that drain is not urgent; a later message asks for nothing.
        if (!scheduled_ || (urgent && !scheduled_urgent_)) {
            schedule = true;
            scheduled_ = true;
            scheduled_urgent_ = scheduled_urgent_ || urgent;
        }
    }
    // Scheduled outside the lock; a drain that runs early finds the item
    // anyway, and an extra drain finds an empty queue and does nothing.
    if (schedule)
        scheduler_(urgent ? std::chrono::milliseconds(0) : kCoalesce);
}

void Outbox::drain() {
    std::vector<Item> taken;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        scheduled_urgent_ = false;
        std::size_t bytes = 0;
        // Bytes are checked before taking, so the last message may carry a drain past kDrainBytes;
        // answers count only toward kDrainItems.
        while (!queue_.empty() && taken.size() < kDrainItems && bytes < kDrainBytes) {
            if (auto* item = std::get_if<DeliveryItem>(&queue_.front()))
                bytes += item->json_text.size();
            taken.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        more = !queue_.empty();
        // Marked scheduled and urgent so a push before the zero-delay follow-up runs asks for no
        // extra drain.
        if (more)
            scheduled_ = scheduled_urgent_ = true;
    }

    const std::uint64_t generation = page_.generation();
    // A new page load restarts the count, so answers report only items handed to the page now
    // shown.
    if (generation != delivered_generation_) {
        delivered_generation_ = generation;
        delivered_ = 0;
    }
    std::vector<DeliveryItem> batch;
    auto flush = [&] {
        if (batch.empty())
            return;
        page_.evaluate(delivery_script(batch));
        delivered_ += batch.size();
        batch.clear();
    };
    for (auto& item : taken) {
        if (auto* message = std::get_if<DeliveryItem>(&item)) {
            if (message->generation == generation)
                batch.push_back(std::move(*message));
        } else {
            flush();
            std::get<AnswerSend>(item)(delivered_);
        }
    }
    flush();

    if (more)
        scheduler_(std::chrono::milliseconds(0));
}

std::size_t Outbox::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace veltaro::shell
