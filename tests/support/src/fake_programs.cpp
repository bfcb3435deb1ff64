/*
 * Replaces a set of programs with shell scripts in a private bin folder and makes that folder the
 * only entry of PATH, so code under test runs the fakes and each call is logged. Each script
 * appends its pid, its name, its argument count and its arguments, NUL-separated, to one log, runs
 * an optional shell action, then exits with a set code or kills itself with a signal. exit_with,
 * kill_with and act rewrite one script, and calls() reads the log back into calls. guard_path and
 * guard_root refuse a PATH or a destination that reaches outside the test's folder.
 */
#include "veltaro/testing/fake_programs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace veltaro::testing {

namespace fs = std::filesystem;

namespace {

// True when `path` lies strictly inside `folder`; both canonical.
bool inside(const fs::path& path, const fs::path& folder) {
    // With folder /t, /t/a gives "a" and is inside; /t itself gives "." and /u gives "../u", both
    // outside.
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

fs::path canonical_or_throw(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and keeps the rest, so a path not yet made
    // can still be checked.
    fs::path out = fs::weakly_canonical(path, ec);
    if (ec)
        throw std::runtime_error("fake programs: cannot resolve " + path.string());
    return out;
}

}  // namespace

FakePrograms::FakePrograms(std::vector<std::string> programs)
    : bin_(dir_ / "bin"), root_(dir_ / "root"), log_(dir_ / "calls.log") {
    fs::create_directories(bin_);
    fs::create_directories(root_);
    { std::ofstream touch(log_, std::ios::binary); }
    for (auto& program : programs) {
        // A name is joined to bin_, so an empty name or one holding '/' is refused.
        if (program.empty() || program.find('/') != std::string::npos)
            throw std::runtime_error("fake programs: bad program name " + program);
        programs_.emplace_back(std::move(program), Behaviour{});
        write_script(programs_.back().first, programs_.back().second);
    }
    // The old PATH is kept for the destructor, which unsets PATH when there was none.
    if (const char* old = std::getenv("PATH"))
        saved_path_ = old;
    if (::setenv("PATH", bin_.c_str(), 1) != 0)
        throw std::runtime_error("fake programs: cannot set PATH");
    // PATH is checked at once, so a fake whose folder can't be resolved fails the constructor.
    guard_path();
}

FakePrograms::~FakePrograms() {
    if (saved_path_) {
        ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

// Wraps text in single quotes and writes each quote inside as '\'' so the shell reads it back
// unchanged: it's becomes 'it'\''s'.
std::string FakePrograms::shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

void FakePrograms::write_script(const std::string& program, const Behaviour& behaviour) const {
    std::string script = "#!/bin/sh\n";
    // printf repeats its '%s\0' format for every argument, so each field ends in NUL; a NUL can't
    // occur inside an argument, so the fields never run together.
    script += "printf '%s\\0' \"$$\" " + shell_quote(program) + " \"$#\" \"$@\" >> " +
              shell_quote(log_.native()) + "\n";
    if (!behaviour.action.empty())
        script += behaviour.action + "\n";
    // A signal takes precedence over the exit code; exit 125 is reached only when the signal does
    // not end the shell.
    if (behaviour.signal) {
        script += "kill -" + std::to_string(*behaviour.signal) + " $$\nexit 125\n";
    } else {
        script += "exit " + std::to_string(behaviour.code) + "\n";
    }
    const fs::path path = bin_ / program;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << script;
        if (!out)
            throw std::runtime_error("fake programs: cannot write " + path.string());
    }
    if (::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("fake programs: cannot chmod " + path.string());
}

// Found by a linear search; a name not given to the constructor throws.
FakePrograms::Behaviour& FakePrograms::behaviour(const std::string& program) {
    for (auto& [name, behaviour] : programs_) {
        if (name == program)
            return behaviour;
    }
    throw std::runtime_error("fake programs: " + program + " is not faked");
}

void FakePrograms::exit_with(const std::string& program, int code) {
    Behaviour& b = behaviour(program);
    b.code = code;
    // The signal is cleared because the script would otherwise still kill itself.
    b.signal.reset();
    write_script(program, b);
}

void FakePrograms::kill_with(const std::string& program, int signal) {
    Behaviour& b = behaviour(program);
    b.signal = signal;
    write_script(program, b);
}

void FakePrograms::act(const std::string& program, std::string shell) {
    Behaviour& b = behaviour(program);
    b.action = std::move(shell);
    write_script(program, b);
}

void FakePrograms::remove(const std::string& program) {
    (void)behaviour(program);
    std::error_code ec;
    fs::remove(bin_ / program, ec);
    if (ec)
        throw std::runtime_error("fake programs: cannot remove " + program);
}

// Splits the log at each NUL, then reads each call as pid, name, argument count and that many
// arguments. A call by pid 42 to tar with -x and f is logged as "42", "tar", "2", "-x", "f". A
// last field without its NUL and fewer than three fields at the end are dropped; a count running
// past the end throws.
std::vector<FakePrograms::Call> FakePrograms::calls() const {
    const std::string data = read_file(log_);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(data.substr(start, end - start));
    std::vector<Call> out;
    for (std::size_t i = 0; i + 3 <= fields.size();) {
        Call call;
        call.pid = static_cast<pid_t>(std::stol(fields[i]));
        call.program = fields[i + 1];
        const std::size_t argc = std::stoul(fields[i + 2]);
        i += 3;
        if (i + argc > fields.size())
            throw std::runtime_error("fake programs: truncated call log");
        call.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i),
                         fields.begin() + static_cast<std::ptrdiff_t>(i + argc));
        i += argc;
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<FakePrograms::Call> FakePrograms::calls(std::string_view program) const {
    std::vector<Call> out;
    for (auto& call : calls()) {
        if (call.program == program)
            out.push_back(std::move(call));
    }
    return out;
}

// Every PATH entry must resolve to the fakes' folder, so no real program can be found through
// PATH, and no name in kGuardedPrograms may be a link there.
void FakePrograms::guard_path() const {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        throw std::runtime_error("fake programs: PATH is unset (the default path is real)");
    const fs::path own = canonical_or_throw(bin_);
    std::string_view rest = path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // An empty entry is the working folder.
        if (entry.empty() || canonical_or_throw(fs::path(entry)) != own) {
            throw std::runtime_error("fake programs: PATH reaches " + std::string(entry) +
                                     ", not only the fakes");
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    for (std::string_view program : kGuardedPrograms) {
        std::error_code ec;
        const fs::path candidate = own / program;
        if (fs::is_symlink(fs::symlink_status(candidate, ec)))
            throw std::runtime_error("fake programs: " + candidate.string() + " is a link");
    }
}

// Throws unless `destination` resolves to a path strictly inside the test's own folder.
void FakePrograms::guard_root(const fs::path& destination) const {
    if (destination.empty() ||
        !inside(canonical_or_throw(destination), canonical_or_throw(dir_.path()))) {
        throw std::runtime_error("fake programs: refusing destination root " +
                                 destination.string());
    }
}

// Makes shell text that finds the argument following `option` and copies the contents of `tree`
// into it with cp -a; "tree/." copies what is in the folder, not the folder itself. With option
// "--root" and arguments "--root /t/root x", dest becomes /t/root.
std::string FakePrograms::copy_tree_action(const fs::path& tree, std::string_view option) {
    std::string action;
    action += "dest=\nprev=\n";
    action += "for a in \"$@\"; do\n";
    action += "    if [ \"$prev\" = " + shell_quote(option) + " ]; then dest=$a; fi\n";
    action += "    prev=$a\n";
    action += "done\n";
    action += "/bin/cp -a " + shell_quote((tree / ".").native()) + " \"$dest/\"\n";
    return action;
}

}  // namespace veltaro::testing
