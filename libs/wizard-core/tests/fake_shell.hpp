#pragma once
// A recording stand-in for the application shell, for tests of the command
// table and the install pipelines: answer sinks, channels and an
// application handle that record what they are given.

#include "veltaro/base/json_reader.hpp"
#include "veltaro/wizard_core/commands.hpp"
#include "veltaro/wizard_core/page_call.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltaro::testing {

// Collects the answers of one call; more than one is a fault of the table.
class RecordingSink : public AnswerSink {
  public:
    void deliver(PageAnswer answer) override {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
        }
        changed_.notify_all();
    }
    // The first answer, waiting for it up to `limit`.
    std::optional<PageAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !answers_.empty(); });
        if (answers_.empty())
            return std::nullopt;
        return answers_.front();
    }
    std::vector<PageAnswer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PageAnswer> answers_;
};

// Records every message; a hook sees each one as it is sent (on the sending
// thread), and sends can be made to fail.
class RecordingChannel : public Channel {
  public:
    Result<void> send(std::string json_text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(json_text);
            hook = hook_;
        }
        if (hook)
            hook(json_text);
        if (fail_sends_)
            return Error("the page is gone");
        return {};
    }
    void on_message(std::function<void(const std::string& json_text)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    void fail_sends(bool fail) { fail_sends_ = fail; }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The "type" of every message, DownloadProgress included.
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const std::string& m : messages())
            out.push_back(type_of(m));
        return out;
    }
    // The messages without DownloadProgress.
    std::vector<std::string> recorded_kinds() const {
        std::vector<std::string> out;
        for (const std::string& m : messages()) {
            if (type_of(m) != "DownloadProgress")
                out.push_back(m);
        }
        return out;
    }
    static std::string type_of(const std::string& message) {
        auto parsed = json_reader::parse(message);
        if (!parsed)
            return "<not JSON>";
        const json_reader::Value* type = parsed->find("type");
        return type && type->is_string() ? type->as_string() : "<no type>";
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::function<void(const std::string&)> hook_;
    std::atomic<bool> fail_sends_{false};
};

class FakeApp : public AppHandle {
  public:
    Result<void> request_exit(int code) override {
        exit_requests.push_back(code);
        if (refuse)
            return Error("the event loop is gone");
        return {};
    }
    [[noreturn]] void exit_now(int code) override { std::_Exit(code); }

    std::vector<int> exit_requests;
    bool refuse = false;
};

// Calls the command table as the shell does. Channels are referred to from
// arguments as {"__channel": <number>}.
class FakeShell {
  public:
    struct Invocation {
        bool handled = false;
        std::shared_ptr<RecordingSink> sink;
        std::optional<PageAnswer> wait() const { return sink->wait(); }
    };

    // Registers `channel`; its reference as JSON text.
    std::string add_channel(std::shared_ptr<Channel> channel) {
        channels_->push_back(std::move(channel));
        return "{\"__channel\":" + std::to_string(channels_->size() - 1) + "}";
    }

    Invocation call(std::string name, std::string_view arguments_json = "{}") {
        auto parsed = json_reader::parse(arguments_json);
        if (!parsed)
            std::abort();
        return invoke(std::move(name), invoke_args::Arguments::json(std::move(*parsed)));
    }
    Invocation call_with_bytes(std::string name) {
        return invoke(std::move(name), invoke_args::Arguments::bytes({1, 2, 3}));
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();

  private:
    Invocation invoke(std::string name, invoke_args::Arguments arguments) {
        auto sink = std::make_shared<RecordingSink>();
        auto channels = channels_;
        PageCall call(
            std::move(name), std::move(arguments), sink,
            [channels](const json_reader::Value& ref) -> std::shared_ptr<Channel> {
                const json_reader::Value* id = ref.find("__channel");
                if (!id || !id->is_number() ||
                    id->as_number().kind != json_reader::NumberKind::Unsigned)
                    return nullptr;
                const auto n = id->as_number().unsigned_value;
                return n < channels->size() ? (*channels)[n] : nullptr;
            },
            app);
        const bool handled = commands::invoke_handler(call);
        if (!handled)
            call.reject("Command " + call.command() + " not found");
        return Invocation{handled, sink};
    }

    std::shared_ptr<std::vector<std::shared_ptr<Channel>>> channels_ =
        std::make_shared<std::vector<std::shared_ptr<Channel>>>();
};

}  // namespace veltaro::testing
