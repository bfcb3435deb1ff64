/*
 * Runs Orca against a private speech-dispatcher whose only output module appends each message and
 * a kEnd byte to a log, so a test reads Orca's speech from a file. The constructor writes the
 * configuration files, starts the dispatcher, connects a second client for fences, then starts
 * Orca and waits for "Screen reader on.". spoken, spoken_since and wait_for re-read and split the
 * whole log on each call. fence queues a numbered mark through the second client and waits for it
 * in the log. spoken filters those marks back out, so indices count only Orca's messages.
 */
#include "support/orca.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/wizard.hpp"

namespace veltaro::e2e {

namespace {

namespace fs = std::filesystem;

// The same paths are checked by orca_unavailable and used to start the programs.
constexpr const char* kOrca = "/usr/bin/orca";
constexpr const char* kDispatcher = "/usr/bin/speech-dispatcher";
constexpr const char* kGenericModule = "/usr/lib/speech-dispatcher-modules/sd_generic";
// What the output module writes after each message.
constexpr char kEnd = '\036';
constexpr const char* kFencePrefix = "e2e fence ";

bool is_fence(const std::string& message) {
    // rfind at position 0 is a starts-with test.
    return message.rfind(kFencePrefix, 0) == 0;
}

// The messages of the output module's log.
std::vector<std::string> messages_in(const fs::path& log) {
    std::vector<std::string> out;
    const std::string text = slurp(log);
    // Only text ended by kEnd counts. "a\036b\036c" gives ["a", "b"], so a message still being
    // written is skipped until its end byte arrives.
    std::size_t start = 0;
    for (std::size_t end = text.find(kEnd); end != std::string::npos;
         start = end + 1, end = text.find(kEnd, start))
        out.push_back(text.substr(start, end - start));
    return out;
}

// One SSIP command and its answer's last line ("NNN text").
std::string ssip(int socket, const std::string& command) {
    const std::string line = command + "\r\n";
    if (::send(socket, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("speech-dispatcher: sending " + command);
    std::string answer;
    for (;;) {
        char c = 0;
        // One byte at a time, so reading stops exactly at the answer's end and leaves nothing of a
        // later answer unread on the reused socket.
        if (::recv(socket, &c, 1, 0) != 1)
            throw std::runtime_error("speech-dispatcher: no answer to " + command);
        answer += c;
        if (c != '\n')
            continue;
        // "NNN-..." lines go on, "NNN ..." ends the answer.
        const std::size_t last = answer.rfind('\n', answer.size() - 2);
        const std::string final_line = last == std::string::npos ? answer : answer.substr(last + 1);
        if (final_line.size() >= 4 && final_line[3] == ' ')
            return final_line;
    }
}

}  // namespace

std::optional<std::string> orca_unavailable() {
    // The first program that is missing or not executable is the one named.
    for (const char* program : {kOrca, kDispatcher, kGenericModule}) {
        if (::access(program, X_OK) != 0)
            return std::string("Orca can't be had here: ") + program +
                   " is not installed (Debian's orca and speech-dispatcher)";
    }
    return std::nullopt;
}

Orca::Orca(const fs::path& folder, const std::vector<std::string>& env)
    : folder_(folder), log_(folder / "speech.log") {
    for (const char* sub : {"speechd/modules", "preferences", "home", "bin"})
        fs::create_directories(folder_ / sub);
    // Orca won't start while its user has another Orca running (it asks
    // pgrep), whichever session that one reads: tests that run at once, as
    // the same user, each have their own. Its pgrep finds no other.
    const fs::path pgrep = folder_ / "bin" / "pgrep";
    // A pgrep that exits 1 reports no match, so Orca never sees another one running.
    std::ofstream(pgrep) << "#!/bin/sh\nexit 1\n";
    fs::permissions(pgrep, fs::perms::owner_all);
    const fs::path socket = folder_ / "speechd" / "socket";
    // The generic module runs its command for each message, with the text
    // quoted for the shell; the command writes it to the log. Its language
    // is UTF-8, and no character splits a message into pieces.
    std::ofstream(folder_ / "speechd" / "modules" / "logger.conf")
        << "GenericExecuteSynth \"printf '%s\\\\036' \\'$DATA\\' >> '" << log_.string() << "'\"\n"
        << "GenericDelimiters \"\x01\"\n"
        << "GenericMaxChunkLength 1000000\n"
        << "AddVoice \"en\" \"MALE1\" \"default\"\n"
        << "GenericLanguage \"en\" \"en\" \"utf-8\"\n";
    std::ofstream(folder_ / "speechd" / "speechd.conf")
        << "CommunicationMethod \"unix_socket\"\n"
        << "SocketPath \"" << socket.string() << "\"\n"
        << "Timeout 0\n"
        << "LogLevel 3\n"
        << "LogDir \"" << (folder_ / "speechd").string() << "\"\n"
        << "AudioOutputMethod \"libao\"\n"
        << "AddModule \"logger\" \"sd_generic\" \"logger.conf\"\n"
        << "DefaultModule \"logger\"\n"
        << "DefaultLanguage \"en\"\n";
    // The output module opens an audio output all the same: libao's null
    // driver, which plays nothing.
    std::ofstream(folder_ / "home" / ".libao") << "default_driver=null\n";

    std::vector<std::string> own;
    std::string path = "/usr/bin:/bin";
    // HOME is dropped and set below. PATH is kept only to put the folder's bin ahead of it; with
    // PATH=/usr/bin it becomes <folder>/bin:/usr/bin, so the fake pgrep is found first.
    for (const auto& entry : env) {
        if (entry.rfind("PATH=", 0) == 0)
            path = entry.substr(5);
        else if (entry.rfind("HOME=", 0) != 0)
            own.push_back(entry);
    }
    own.push_back("HOME=" + (folder_ / "home").string());
    own.push_back("PATH=" + (folder_ / "bin").string() + ":" + path);
    // Points Orca's speech client at this dispatcher's socket.
    own.push_back("SPEECHD_ADDRESS=unix_socket:" + socket.string());
    // GLib's memory backend keeps settings in the process, so nothing is read from or written to
    // the user's own store.
    own.push_back("GSETTINGS_BACKEND=memory");

    ChildOptions dispatcher;
    dispatcher.argv = {kDispatcher,     "--run-single",
                       "--timeout",     "0",
                       "--config-dir",  (folder_ / "speechd").string(),
                       "--socket-path", socket.string(),
                       "--log-dir",     (folder_ / "speechd").string()};
    dispatcher.env = own;
    dispatcher.out = folder_ / "speechd.out";
    dispatcher.err = folder_ / "speechd.err";
    dispatcher_ = Child(dispatcher);

    fence_socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so the length is checked before
    // strcpy.
    if (fence_socket_ < 0 || socket.string().size() >= sizeof address.sun_path)
        throw std::runtime_error("speech-dispatcher's socket path is too long: " + socket.string());
    std::strcpy(address.sun_path, socket.c_str());
    // connect is retried for up to 60 seconds, while the dispatcher comes up and starts listening.
    const bool connected = eventually(
        [&] {
            return ::connect(fence_socket_, reinterpret_cast<sockaddr*>(&address),
                             sizeof address) == 0;
        },
        std::chrono::seconds(60));
    if (!connected)
        throw std::runtime_error(
            "speech-dispatcher did not listen on its socket: " + slurp(folder_ / "speechd.err") +
            slurp(folder_ / "speechd" / "speech-dispatcher.log"));
    ssip(fence_socket_, "SET SELF CLIENT_NAME e2e:fence:main");
    ssip(fence_socket_, "SET SELF PRIORITY MESSAGE");

    ChildOptions orca;
    orca.argv = {kOrca, "--user-prefs", (folder_ / "preferences").string(),
                 "--debug-file=" + (folder_ / "orca-debug.log").string()};
    orca.env = own;
    orca.out = folder_ / "orca.out";
    orca.err = folder_ / "orca.err";
    orca_ = Child(orca);
    // The wait starts at index 0, since Orca has said nothing yet. On failure its stderr, the
    // dispatcher's logs and the speech so far go into the error.
    if (!wait_for(0, "Screen reader on."))
        throw std::runtime_error(
            "Orca did not say it is on: " + slurp(folder_ / "orca.err") +
            "\nspeech-dispatcher: " + slurp(folder_ / "speechd" / "speech-dispatcher.log") +
            slurp(folder_ / "speechd" / "logger.log") + "\nspeech: " + Json(spoken()).dump());
}

Orca::~Orca() {
    // Orca, a client of the dispatcher, stops first, then the fence connection closes, then the
    // dispatcher stops.
    orca_.stop();
    if (fence_socket_ >= 0)
        ::close(fence_socket_);
    dispatcher_.stop();
}

std::vector<std::string> Orca::spoken() const {
    std::vector<std::string> out;
    for (auto& message : messages_in(log_)) {
        if (!is_fence(message))
            out.push_back(std::move(message));
    }
    return out;
}

std::vector<std::string> Orca::spoken_since(std::size_t from) const {
    std::vector<std::string> all = spoken();
    if (from >= all.size())
        return {};
    // A from at or past the end gives an empty list, so from = spoken().size() taken before an
    // action is always valid.
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::optional<std::size_t> Orca::wait_for(std::size_t from, const std::string& text,
                                          std::chrono::milliseconds timeout) {
    std::optional<std::size_t> found;
    // eventually's own result is not used: found stays empty unless a match was seen before the
    // timeout.
    eventually(
        [&] {
            const std::vector<std::string> all = spoken();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i] == text) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void Orca::fence() {
    // Each fence's number is one higher than the last, so a mark left from an earlier fence cannot
    // end this wait.
    const std::string mark = kFencePrefix + std::to_string(++fences_);
    if (ssip(fence_socket_, "SPEAK").rfind("230", 0) != 0)
        throw std::runtime_error("speech-dispatcher refused a message");
    // The text and a lone "." line end the message. Any answer not starting with 225 throws.
    if (ssip(fence_socket_, mark + "\r\n.").rfind("225", 0) != 0)
        throw std::runtime_error("speech-dispatcher did not queue the fence");
    const bool through = eventually(
        [&] {
            // This uses messages_in rather than spoken, because spoken leaves fence marks out.
            for (const auto& message : messages_in(log_)) {
                if (message == mark)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(60));
    if (!through)
        throw std::runtime_error("speech-dispatcher never spoke its fence: " +
                                 slurp(folder_ / "speechd" / "speech-dispatcher.log"));
}

std::string Orca::debug_log() const {
    return slurp(folder_ / "orca-debug.log");
}

}  // namespace veltaro::e2e
