/*
 * Holds one page command with its arguments and a one-shot answer sink. The first resolve or
 * reject delivers a single PageAnswer and gives up the sink, after which answered() is true and
 * any later answer returns false. A call that is destroyed, or overwritten by move assignment,
 * while it still holds its sink rejects with "command {name} ended without an answer", so a
 * dropped call still answers its page once.
 */
#include "veltaro/wizard_core/page_call.hpp"

#include <fmt/core.h>

#include <utility>

namespace veltaro {

PageCall::PageCall(std::string command, invoke_args::Arguments arguments,
                   std::shared_ptr<AnswerSink> sink, ChannelLookup channels,
                   std::shared_ptr<AppHandle> app)
    : command_(std::move(command)),
      arguments_(std::move(arguments)),
      sink_(std::move(sink)),
      channels_(std::move(channels)),
      app_(std::move(app)) {}

PageCall::~PageCall() {
    // A moved-from call has a null sink, so only the call that still owns the sink sends this
    // fallback rejection.
    if (sink_)
        answer(PageAnswer{false, fmt::format("command {} ended without an answer", command_)});
}

PageCall::PageCall(PageCall&& other) noexcept
    : command_(std::move(other.command_)),
      arguments_(std::move(other.arguments_)),
      sink_(std::exchange(other.sink_, nullptr)),
      channels_(std::move(other.channels_)),
      app_(std::move(other.app_)) {}

PageCall& PageCall::operator=(PageCall&& other) noexcept {
    if (this != &other) {
        // The sink this call held is answered before it is replaced; without this, its page would
        // never hear back.
        if (sink_)
            answer(PageAnswer{false, fmt::format("command {} ended without an answer", command_)});
        command_ = std::move(other.command_);
        arguments_ = std::move(other.arguments_);
        sink_ = std::exchange(other.sink_, nullptr);
        channels_ = std::move(other.channels_);
        app_ = std::move(other.app_);
    }
    return *this;
}

std::shared_ptr<Channel> PageCall::channel(const json_reader::Value& reference) const {
    // Without a lookup every reference yields null instead of calling an empty function.
    if (!channels_)
        return nullptr;
    return channels_(reference);
}

bool PageCall::resolve(std::string json_text) {
    return answer(PageAnswer{true, std::move(json_text)});
}

bool PageCall::reject(std::string text) {
    return answer(PageAnswer{false, std::move(text)});
}

bool PageCall::answered() const {
    return sink_ == nullptr;
}

bool PageCall::answer(PageAnswer answer) {
    // The sink is given up with the first answer, so a second one has
    // nowhere to go.
    std::shared_ptr<AnswerSink> sink = std::exchange(sink_, nullptr);
    if (!sink)
        return false;
    sink->deliver(std::move(answer));
    return true;
}

}  // namespace veltaro
