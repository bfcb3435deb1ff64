#pragma once
// The seam between the command table and the application shell that hosts
// the page. Nothing here knows GTK or WebKit: the shell implements the three
// interfaces below, and tests implement them with recording fakes.
//
// A page call is a command name, its arguments (a JSON object, or a raw
// bytes body) and a place to send the answer. The command table either
// takes the call over (`invoke_handler` answers true: the call is answered
// by the table, now or when its install task ends) or leaves it untouched
// (false: the shell rejects it with "Command {} not found").
//
// A call is answered exactly once: the first `resolve` or `reject` goes to
// the shell, every later one is refused and returns false. A call that is
// destroyed without an answer is rejected with "command {} ended without an
// answer", so the page's promise never hangs.
//
// Threads: the shell creates calls on its GUI thread; the table may answer
// from a worker thread and send channel messages from it. The shell must
// deliver what one thread hands it in the order handed over: channel
// messages sent before an answer reach the page before that answer.

#include "veltaro/base/error.hpp"
#include "veltaro/base/invoke_args.hpp"
#include "veltaro/base/json_reader.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltaro {

// The answer of one call.
struct PageAnswer {
    // True: `payload` is the result's JSON text and resolves the page's
    // promise. False: `payload` is the error text and rejects it.
    bool ok = true;
    std::string payload;
    friend bool operator==(const PageAnswer&, const PageAnswer&) = default;
};

// The shell's receiver of one call's answer. Called at most once per call,
// from any thread.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    virtual void deliver(PageAnswer answer) = 0;
};

// A channel the page created (the `onEvent` argument of an install): one
// JSON text per message, in the order sent.
class Channel {
  public:
    virtual ~Channel() = default;
    // Hands one message to the page. Callable from any thread. Fails when
    // the page or the channel is gone; callers may ignore that.
    virtual Result<void> send(std::string json_text) = 0;
};

// The application, as the exit command needs it.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Asks the event loop to end; the process then exits with `code`. Fails
    // when the request can't be delivered to the loop.
    virtual Result<void> request_exit(int code) = 0;
    // Releases what the shell holds for the application, its windows and
    // web views, and ends the process at once with `code`.
    [[noreturn]] virtual void exit_now(int code) = 0;
};

// Finds the channel that an argument value refers to; null when the value
// is not a channel reference of the calling page.
using ChannelLookup = std::function<std::shared_ptr<Channel>(const json_reader::Value& reference)>;

class PageCall {
  public:
    PageCall(std::string command, invoke_args::Arguments arguments,
             std::shared_ptr<AnswerSink> sink, ChannelLookup channels = {},
             std::shared_ptr<AppHandle> app = {});
    ~PageCall();
    PageCall(PageCall&&) noexcept;
    PageCall& operator=(PageCall&&) noexcept;
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;

    // The command name exactly as the page sent it.
    const std::string& command() const { return command_; }
    const invoke_args::Arguments& arguments() const { return arguments_; }

    // The channel `reference` names, or null.
    std::shared_ptr<Channel> channel(const json_reader::Value& reference) const;
    // The application handle; null when the shell gave none.
    const std::shared_ptr<AppHandle>& app() const { return app_; }

    // Resolves the call with `json_text`. False when it was answered already.
    bool resolve(std::string json_text);
    // Rejects the call with `text`. False when it was answered already.
    bool reject(std::string text);
    // True once resolve or reject has succeeded (or the call was moved from).
    bool answered() const;

  private:
    bool answer(PageAnswer answer);

    std::string command_;
    invoke_args::Arguments arguments_;
    std::shared_ptr<AnswerSink> sink_;
    ChannelLookup channels_;
    std::shared_ptr<AppHandle> app_;
};

}  // namespace veltaro
