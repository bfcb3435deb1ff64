// Extracts an arbitrary byte string as a .zip and as a .tar.gz archive, each
// time into a fresh destination inside a private parent folder, and aborts
// when anything appears outside the destination, anything outside changes,
// or a link in the destination resolves to a place outside it.

#include "veltaro/setup_core/extract.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "extract_fuzz: %s\n", what.c_str());
    std::abort();
}

// A private root: archives/ (the input), work/ (parents of destinations)
// and a sentinel file that must never change. It is removed when the run
// ends.
const fs::path& private_root() {
    static const fs::path root = [] {
        static std::string base = fs::temp_directory_path() / "veltaro-extract-fuzz-XXXXXX";
        if (::mkdtemp(base.data()) == nullptr)
            violation("mkdtemp failed");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(base, ignored);
        });
        fs::create_directories(fs::path(base) / "archives");
        fs::create_directories(fs::path(base) / "work");
        std::ofstream(fs::path(base) / "sentinel") << "unchanged";
        return fs::path(base);
    }();
    return root;
}

std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        out += entry.path().filename().native() + "\n";
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string real(const fs::path& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

void check_links_stay_inside(const fs::path& dest) {
    const std::string real_dest = real(dest);
    if (real_dest.empty())
        return;  // nothing was created
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        const std::string target = real(it->path());
        if (target.empty())
            continue;  // dangling or looping
        if (target != real_dest && target.rfind(real_dest + "/", 0) != 0) {
            violation("link " + it->path().native() + " resolves outside: " + target);
        }
    }
}

void extract_once(const std::string& bytes, const char* name) {
    const fs::path& root = private_root();
    const fs::path archive = root / "archives" / name;
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string parent_name = (root / "work" / "parent-XXXXXX").native();
    if (::mkdtemp(parent_name.data()) == nullptr)
        violation("mkdtemp failed");
    const fs::path parent = parent_name;
    const fs::path dest = parent / "dest";
    const std::string root_before = listing(root);
    const std::string archives_before = listing(root / "archives");

    // Small caps keep each run quick; the checks are the same.
    veltaro::extract::Limits limits;
    limits.max_entries = 2000;
    limits.max_unpacked_bytes = 8 << 20;
    auto result = veltaro::extract::extract_archive(archive, dest, limits);
    (void)result.ok();
    if (result.ok())
        (void)veltaro::extract::locate_tunnel_binary(dest);

    if (listing(parent) != "dest\n")
        violation("parent holds more than dest:\n" + listing(parent));
    if (listing(root) != root_before)
        violation("private root changed:\n" + listing(root));
    if (listing(root / "archives") != archives_before)
        violation("archives folder changed");
    if (listing(root / "work") != parent.filename().native() + "\n")
        violation("work folder changed");
    if (read_all(root / "sentinel") != "unchanged")
        violation("sentinel changed");
    if (read_all(archive) != bytes)
        violation("archive changed");
    check_links_stay_inside(dest);

    // Make every folder removable, then clean up without following links.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(parent, ec);
    fs::remove(archive, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    extract_once(bytes, "input.zip");
    extract_once(bytes, "input.tar.gz");
    return 0;
}
