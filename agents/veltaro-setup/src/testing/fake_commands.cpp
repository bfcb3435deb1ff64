/*
 * Answers the program's page commands from a script and records the calls made. parse reads a JSON
 * object that maps each command name to one answer object or a list of them, checking every key.
 * invoke fetches the command's next answer and performs it either on the calling thread or on a
 * detached thread that takes over the call. perform runs an answer's steps in a fixed order
 * (install flag, channel events, delay, file wait) before resolving or rejecting. CallRecord
 * writes each call as one JSON line, using json_text to write parsed values back out.
 */
#include "testing/fake_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/bridge_protocol.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::testing_build {

namespace {

Error bad(std::string_view command, std::string_view why) {
    return make_error("fake command `{}`: {}", command, why);
}

// Only numbers the reader classes as unsigned pass, so 250 is accepted while -5 or 2.5 are
// refused.
Result<std::uint64_t> milliseconds(const json_reader::Value& value, std::string_view command,
                                   std::string_view key) {
    if (!value.is_number() || value.as_number().kind != json_reader::NumberKind::Unsigned)
        return bad(command, fmt::format("`{}` is not a whole number of milliseconds", key));
    return value.as_number().unsigned_value;
}

// Each key is checked against its expected type, and an unknown key fails the whole script. An
// answer with neither resolve nor reject is allowed and later resolves with null.
Result<FakeAnswer> read_answer(const json_reader::Value& given, std::string_view command) {
    if (!given.is_object())
        return bad(command, "an answer is not an object");
    FakeAnswer answer;
    for (const auto& member : given.as_object()) {
        const json_reader::Value& value = member.value;
        if (member.key == "resolve") {
            answer.resolve = value;
        } else if (member.key == "reject") {
            if (!value.is_string())
                return bad(command, "`reject` is not a text");
            answer.reject = value.as_string();
        } else if (member.key == "events") {
            if (!value.is_array())
                return bad(command, "`events` is not a list");
            answer.events.assign(value.as_array().begin(), value.as_array().end());
        } else if (member.key == "channel") {
            if (!value.is_string())
                return bad(command, "`channel` is not a text");
            answer.channel = value.as_string();
        } else if (member.key == "eventDelayMs") {
            VELTARO_TRY(answer.event_delay_ms, milliseconds(value, command, member.key));
        } else if (member.key == "delayMs") {
            VELTARO_TRY(answer.delay_ms, milliseconds(value, command, member.key));
        } else if (member.key == "awaitFile") {
            if (!value.is_string())
                return bad(command, "`awaitFile` is not a text");
            answer.await_file = value.as_string();
        } else if (member.key == "holdInstallInFlight") {
            if (!value.is_bool())
                return bad(command, "`holdInstallInFlight` is not a boolean");
            answer.hold_install_in_flight = value.as_bool();
        } else {
            return bad(command, fmt::format("unknown key `{}`", member.key));
        }
    }
    if (answer.resolve && answer.reject)
        return bad(command, "an answer both resolves and rejects");
    return answer;
}

void sleep_ms(std::uint64_t ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Numbers are written back with their source text, so 1.50 stays 1.50. Strings and keys go through
// string_literal, and the output carries no spaces.
std::string json_text(const json_reader::Value& value) {
    switch (value.kind()) {
        case json_reader::Kind::Null:
            return "null";
        case json_reader::Kind::Bool:
            return value.as_bool() ? "true" : "false";
        case json_reader::Kind::Number:
            return value.as_number().text;
        case json_reader::Kind::String:
            return shell::string_literal(value.as_string());
        case json_reader::Kind::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value.as_array()) {
                if (!first)
                    out += ',';
                first = false;
                out += json_text(item);
            }
            return out + "]";
        }
        case json_reader::Kind::Object: {
            std::string out = "{";
            bool first = true;
            for (const auto& member : value.as_object()) {
                if (!first)
                    out += ',';
                first = false;
                out += shell::string_literal(member.key);
                out += ':';
                out += json_text(member.value);
            }
            return out + "}";
        }
    }
    return "null";
}

// The file is opened and closed for every line under the mutex, so lines from calls on different
// threads do not interleave. A failed open drops the line, and the result of the write is ignored.
void CallRecord::append(const std::string& json_line) {
    std::lock_guard lock(mutex_);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = json_line + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Object arguments are written as JSON, while byte arguments become a list of numbers: the bytes
// 0x01 0xff give {"bytes":[1,255]}.
void CallRecord::call(const PageCall& call) {
    std::string args;
    if (const auto* object = std::get_if<json_reader::Value>(&call.arguments().body)) {
        args = json_text(*object);
    } else {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(call.arguments().body);
        args = R"({"bytes":[)";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0)
                args += ',';
            args += std::to_string(bytes[i]);
        }
        args += "]}";
    }
    append(R"({"kind":"call","command":)" + shell::string_literal(call.command()) + R"(,"args":)" +
           args + "}");
}

Result<std::unique_ptr<FakeCommands>> FakeCommands::load(const std::filesystem::path& script) {
    std::ifstream in(script, std::ios::binary);
    if (!in)
        return make_error("reading the fake command script {}", script.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Any parse error gets the script's path added as context.
    return parse(text).context(fmt::format("fake command script {}", script.string()));
}

Result<std::unique_ptr<FakeCommands>> FakeCommands::parse(std::string_view script) {
    VELTARO_TRY(json_reader::Value root, json_reader::parse(script));
    if (!root.is_object())
        return Error("the script is not an object of command names");
    auto fake = std::make_unique<FakeCommands>();
    for (const auto& member : root.as_object()) {
        // used starts at zero and counts how many calls this command has answered.
        Entry entry{member.key, {}, 0};
        // A single answer object counts as a list of one; an empty list is refused below.
        if (member.value.is_array()) {
            for (const auto& given : member.value.as_array()) {
                VELTARO_TRY(FakeAnswer answer, read_answer(given, member.key));
                entry.answers.push_back(std::move(answer));
            }
        } else {
            VELTARO_TRY(FakeAnswer answer, read_answer(member.value, member.key));
            entry.answers.push_back(std::move(answer));
        }
        if (entry.answers.empty())
            return bad(member.key, "no answer");
        fake->entries_.push_back(std::move(entry));
    }
    return fake;
}

const FakeAnswer* FakeCommands::next_answer(const std::string& command) {
    std::lock_guard lock(mutex_);
    // Only the first entry with a given name is ever reached, so a command named twice keeps its
    // first entry's answers.
    for (auto& entry : entries_) {
        if (entry.command != command)
            continue;
        // Answers are taken in order and the last one repeats: with two answers, the first three
        // calls get indices 0, 1 and 1. The returned pointer stays valid because entries_ is not
        // changed after parse.
        std::size_t index = std::min(entry.used, entry.answers.size() - 1);
        ++entry.used;
        return &entry.answers[index];
    }
    return nullptr;
}

bool FakeCommands::invoke(PageCall& call) {
    const FakeAnswer* answer = next_answer(call.command());
    // A false return leaves the call untouched for the caller to handle.
    if (answer == nullptr)
        return false;
    // Answers that do not run on a worker are performed here, so this thread waits through every
    // delay and file wait they ask for.
    if (!answer->runs_on_worker()) {
        perform(*answer, call);
        return true;
    }
    // Answers live as long as the table, which lives as long as the process.
    std::thread([answer, held = std::move(call)]() mutable { perform(*answer, held); }).detach();
    return true;
}

void perform(const FakeAnswer& answer, PageCall& call) {
    if (answer.hold_install_in_flight)
        install_run::INSTALL_IN_FLIGHT.exchange(true);
    if (!answer.events.empty()) {
        std::shared_ptr<Channel> channel;
        // The channel comes from the argument named by answer.channel. With byte arguments, no
        // such argument, or no channel returned, the events are skipped without an error.
        if (const auto* object = std::get_if<json_reader::Value>(&call.arguments().body)) {
            if (const json_reader::Value* reference = object->find(answer.channel))
                channel = call.channel(*reference);
        }
        // The delay goes between events, not before the first: three events with eventDelayMs 100
        // take about 200 ms. Failed sends are ignored.
        for (std::size_t i = 0; i < answer.events.size() && channel; ++i) {
            if (i > 0)
                sleep_ms(answer.event_delay_ms);
            (void)channel->send(json_text(answer.events[i]));
        }
    }
    sleep_ms(answer.delay_ms);
    if (answer.await_file) {
        // Polls every 10 ms for up to 120 s. On timeout, or when the existence check fails and
        // counts as absent, the call is still answered.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::error_code ec;
        while (!std::filesystem::exists(*answer.await_file, ec) &&
               std::chrono::steady_clock::now() < until)
            sleep_ms(10);
    }
    if (answer.hold_install_in_flight)
        install_run::INSTALL_IN_FLIGHT.exchange(false);
    // A rejection is sent whenever reject is set. Otherwise the call resolves with the resolve
    // value written as JSON, or with null when there is none.
    if (answer.reject)
        call.reject(*answer.reject);
    else
        call.resolve(answer.resolve ? json_text(*answer.resolve) : "null");
}

}  // namespace veltaro::testing_build
