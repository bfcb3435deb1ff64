// The sweep's one rule, on files: only names of the form, only regular
// files of this user, never through a link, never what a live process
// holds (a temporary file of this process's own included).

#include "veltaro/base/sweep.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "veltaro/base/file_io.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::sweep {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

TEST(Sweep, RemovesOnlyAbandonedFilesOfTheFormAndNeverFollowsALink) {
    TempDir tmp;
    const fs::path dir = tmp / "cfg";
    fs::create_directories(dir);
    const fs::path victim = tmp.write("victim", "keep");
    tmp.write("cfg/c.tmp.41", "abandoned");
    tmp.write("cfg/c.tmp.42", "held by a live peer");
    testing::HeldByPeer peer(dir / "c.tmp.42");
    auto own = file_io::PrivateTempFile::create(dir / "c.tmp.43");  // held by this process
    ASSERT_TRUE(own.ok()) << own.error().text();
    fs::create_symlink(victim, dir / "c.tmp.44");
    fs::create_directory(dir / "c.tmp.45");
    for (const char* other : {"c.tmp.046", "c.tmp.", "c.tmp.47x", "d.tmp.48", "c.tmp.12345678901"})
        tmp.write(std::string("cfg/") + other, "not of the form");
    const Form form{Form::Kind::File,
                    [](std::string_view name) { return is_prefix_and_process_id(name, "c.tmp."); }};

    remove_abandoned(dir, form);

    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"c.tmp.", "c.tmp.046", "c.tmp.12345678901",
                                                       "c.tmp.42", "c.tmp.43", "c.tmp.44",
                                                       "c.tmp.45", "c.tmp.47x", "d.tmp.48"}));
    EXPECT_EQ(testing::read_file(victim), "keep");

    peer.kill();
    remove_abandoned(dir, form);
    EXPECT_FALSE(fs::exists(dir / "c.tmp.42"));
    EXPECT_TRUE(fs::exists(dir / "c.tmp.43"));
}

}  // namespace
}  // namespace veltaro::sweep
