// The guards of the fake-program fixture the installer tests stand on.

#include "veltaro/testing/fake_programs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "veltaro/base/process.hpp"

namespace veltaro::testing {
namespace {

TEST(FakePrograms, PathHoldsOnlyTheFakesAndComesBackAfterwards) {
    // A FakePrograms fixture narrows PATH to its own bin folder alone while it lives, and puts the
    // previous PATH back when it goes.
    ASSERT_EQ(::setenv("PATH", "/usr/bin:/bin", 1), 0);
    {
        FakePrograms fakes({"dpkg"});
        EXPECT_EQ(std::string(std::getenv("PATH")), fakes.bin().string());
        auto run = process::run_captured("dpkg", {"--version"});
        ASSERT_TRUE(run.ok()) << run.error().chain_text();
        // The fake prints nothing, so the dpkg that ran was the fake.
        EXPECT_EQ(run->out, "");  // the real dpkg would print its version
        auto missing = process::spawn("apt-get", {});
        // apt-get was not among the fakes, so nothing on PATH can run it.
        EXPECT_FALSE(missing.ok()) << "apt-get was reachable";

        const std::string bin = fakes.bin().string();
        ::setenv("PATH", (bin + ":/usr/bin").c_str(), 1);
        // guard_path throws whenever PATH holds anything besides bin: another folder, an empty
        // entry, or no PATH at all.
        EXPECT_THROW(fakes.guard_path(), std::runtime_error);
        ::setenv("PATH", (":" + bin).c_str(), 1);
        EXPECT_THROW(fakes.guard_path(), std::runtime_error);
        ::unsetenv("PATH");
        EXPECT_THROW(fakes.guard_path(), std::runtime_error);
    }
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");
}

TEST(FakePrograms, DestinationRootMustBeInsideTheFixture) {
    FakePrograms fakes;
    EXPECT_NO_THROW(fakes.guard_root(fakes.root()));
    // System folders and an empty path are refused as destination roots.
    for (const char* refused : {"/", "/usr", "", "/tmp"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(fakes.guard_root(refused), std::runtime_error);
    }
    // Leaving the fixture through ".." is refused, and so is the folder above bin.
    EXPECT_THROW(fakes.guard_root(fakes.root() / "../../.."), std::runtime_error);
    EXPECT_THROW(fakes.guard_root(fakes.bin().parent_path()), std::runtime_error);
}

TEST(FakePrograms, RecordsArgumentsVerbatim) {
    FakePrograms fakes({"tool"});
    // Spaces, an empty argument, an option-like one, a newline, quotes and a shell variable; each
    // must be recorded exactly as passed.
    const std::vector<std::string> args = {"a b", "", "-n", "line\nbreak", "q'uo\"te", "$HOME"};
    auto pid = process::spawn("tool", args);
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    ASSERT_TRUE(process::wait(*pid).ok());
    const auto calls = fakes.calls("tool");
    ASSERT_EQ(calls.size(), 1u);
    // Each recorded call carries the pid of its run.
    EXPECT_EQ(calls[0].pid, *pid);
    EXPECT_EQ(calls[0].args, args);
}

}  // namespace
}  // namespace veltaro::testing
