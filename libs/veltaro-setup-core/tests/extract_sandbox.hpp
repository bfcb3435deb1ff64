#pragma once
// A private folder for extraction tests: `dest` to extract into, `outside`
// with a file that must never change, and snapshots of everything that is
// not under `dest`, to prove that nothing was written outside it.

#include "veltaro/base/error.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace veltaro::extract::testing {

namespace fs = std::filesystem;

using veltaro::testing::describe_one;
using veltaro::testing::describe_tree;
using veltaro::testing::Tree;

// A result's error text, or "<ok>".
inline std::string error_text(const Result<void>& r) {
    return r.ok() ? "<ok>" : r.error().text();
}

class Sandbox {
  public:
    Sandbox() {
        ::umask(022);
        fs::create_directories(outside());
        tmp_.write("outside/victim", "precious");
        fs::create_directories(tmp_.path() / "archives");
    }

    const fs::path& root() const { return tmp_.path(); }
    fs::path dest() const { return tmp_ / "dest"; }
    fs::path outside() const { return tmp_ / "outside"; }

    fs::path archive(const std::string& name, const std::string& bytes) const {
        return veltaro::testing::write_bytes(tmp_ / "archives" / name, bytes);
    }

    // Everything outside `dest`.
    Tree outside_dest() const { return describe_tree(root(), dest()); }
    Tree dest_tree() const { return describe_tree(dest()); }

  private:
    veltaro::testing::TempDir tmp_;
};

}  // namespace veltaro::extract::testing
