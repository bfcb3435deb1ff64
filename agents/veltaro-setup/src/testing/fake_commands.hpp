#pragma once
// Test build only: a scripted stand-in for the page-command table, and the
// record of every page call.
//
// The script is a JSON object from command name to an answer, or to a list
// of answers used one per call in order (the last one then repeats). An
// answer may hold:
//
//   "resolve": <any JSON value>      the call resolves with it (default null)
//   "reject": "<text>"               the call is rejected with the text
//   "holdInstallInFlight": true      INSTALL_IN_FLIGHT is true from the
//                                    call until just before the answer
//   "events": [<JSON value>, ...]    sent first, in order, on the channel
//                                    passed in the argument named by
//                                    "channel" (default "onEvent")
//   "eventDelayMs": N                pause between two events
//   "delayMs": N                     then wait this long
//   "awaitFile": "<path>"            then wait until the file exists (at
//                                    most 120 s)
//
// and is then given.
//
// An answer with any waiting, events or held flag runs on a thread of its
// own, as an install does; any other is answered on the GUI thread at once.
// A name the script doesn't hold is not handled (so the shell answers
// "Command {} not found").
//
// The record is a file of JSON lines, one per call:
//   {"kind":"call","command":"<name>","args":<the arguments as sent>}
// (a bytes body as {"bytes":[...]}), and other kinds that the test build
// adds (see test_build.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltaro/base/error.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::testing_build {

// `value` as compact JSON text, object members in their order, repeated
// keys kept, numbers as written.
std::string json_text(const json_reader::Value& value);

// Appends lines to the record file; thread-safe. Lines are written whole
// with one write each, so readers never see half a line.
class CallRecord {
  public:
    explicit CallRecord(std::filesystem::path file) : file_(std::move(file)) {}
    void append(const std::string& json_line);
    void call(const PageCall& call);

  private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

struct FakeAnswer {
    std::optional<json_reader::Value> resolve;
    std::optional<std::string> reject;
    std::vector<json_reader::Value> events;
    std::string channel = "onEvent";
    std::uint64_t event_delay_ms = 0;
    std::uint64_t delay_ms = 0;
    std::optional<std::string> await_file;
    bool hold_install_in_flight = false;

    bool runs_on_worker() const {
        return !events.empty() || delay_ms > 0 || await_file || hold_install_in_flight;
    }
};

class FakeCommands {
  public:
    // Reads the script. Fails with the file's name and the first problem.
    static Result<std::unique_ptr<FakeCommands>> load(const std::filesystem::path& script);
    static Result<std::unique_ptr<FakeCommands>> parse(std::string_view script);

    // The command-table entry point: true when the script holds the name.
    bool invoke(PageCall& call);

    // The answer the next call of `command` gets (and uses it up), or null.
    const FakeAnswer* next_answer(const std::string& command);

  private:
    struct Entry {
        std::string command;
        std::vector<FakeAnswer> answers;
        std::size_t used = 0;
    };
    std::vector<Entry> entries_;
    std::mutex mutex_;
};

// Carries out `answer` for `call` (on the calling thread).
void perform(const FakeAnswer& answer, PageCall& call);

}  // namespace veltaro::testing_build
