#pragma once
// Fake programs on a private PATH, for code that runs system tools
// (package managers, elevation helpers, tar, ...).
//
// The fixture creates a private bin folder holding one shell script per
// named program and sets PATH to that folder alone for its lifetime (the
// previous value comes back in the destructor). Each script records its
// run (its process id and its arguments) in a shared log, runs the action
// the test gave it, if any, and then exits with the configured code
// (0 unless told otherwise) or kills itself with the configured signal.
// The scripts use only shell built-ins and programs named by absolute path.
//
// Guards, so that no test can reach a real tool: the constructor throws
// when PATH, once set, holds anything outside the private folder, or when a
// program of `kGuardedPrograms` found through it is not a fake; `root()`
// is a private folder to install into, and `guard_root` throws for any
// destination root that is not inside the fixture (so never for "/").
//
//   FakePrograms fakes;                     // apt-get, dpkg, pkexec, sudo, tar
//   fakes.exit_with("dpkg", 1);
//   fakes.remove("apt-get");                // not spawnable
//   ... code under test ...
//   EXPECT_EQ(fakes.calls().at(0).program, "dpkg");

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::testing {

// Programs that must never be reached for real through PATH while a
// fixture exists.
inline constexpr std::string_view kGuardedPrograms[] = {
    "apt-get", "dpkg", "pkexec", "sudo", "tar", "icacls", "msiexec",
};

class FakePrograms {
  public:
    // One recorded run of a fake.
    struct Call {
        pid_t pid = 0;
        std::string program;
        std::vector<std::string> args;  // without argv[0]
    };

    // Fakes `programs` (each exits 0 until configured otherwise) and points
    // PATH at them alone; throws std::runtime_error when the guards fail.
    explicit FakePrograms(std::vector<std::string> programs = {"apt-get", "dpkg", "pkexec", "sudo",
                                                               "tar"});
    ~FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // The fake `program` exits with `code` after its action.
    void exit_with(const std::string& program, int code);
    // The fake `program` kills itself with `signal` after its action.
    void kill_with(const std::string& program, int signal);
    // Shell commands the fake `program` runs, with its arguments in "$@",
    // after recording the run and before exiting. Replaces an earlier action.
    void act(const std::string& program, std::string shell);
    // Deletes the fake `program`, so starting it fails as for a missing tool.
    void remove(const std::string& program);

    // Every run of every fake so far, in order.
    std::vector<Call> calls() const;
    // The runs of `program`, in order.
    std::vector<Call> calls(std::string_view program) const;

    // The private bin folder (the whole of PATH).
    const std::filesystem::path& bin() const { return bin_; }
    // A private, empty folder to use as a destination root.
    const std::filesystem::path& root() const { return root_; }
    // Throws std::runtime_error unless `destination` lies inside the
    // fixture's folder (so "/" and any real system folder are refused).
    void guard_root(const std::filesystem::path& destination) const;
    // Throws std::runtime_error when PATH reaches anything but the fakes.
    void guard_path() const;

    // An action for `act` that copies the contents of `tree` (modes kept)
    // into the folder given as the argument after `option` (for tar: "-C").
    static std::string copy_tree_action(const std::filesystem::path& tree,
                                        std::string_view option = "-C");
    // `text` as one single-quoted shell word.
    static std::string shell_quote(std::string_view text);

  private:
    struct Behaviour {
        std::string action;
        int code = 0;
        std::optional<int> signal;
    };
    void write_script(const std::string& program, const Behaviour& behaviour) const;
    Behaviour& behaviour(const std::string& program);

    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path root_;
    std::filesystem::path log_;
    std::vector<std::pair<std::string, Behaviour>> programs_;
    std::optional<std::string> saved_path_;
};

}  // namespace veltaro::testing
