// Times extract::extract_archive against `bsdtar -xf` on the same generated
// release-like archives (.tar.gz and .zip of one tree: about 200 MiB in a few
// thousand files of mixed sizes, some folders and links), several rounds,
// a fresh destination each time, everything on one file system.
//
// Environment: BENCH_DIR (parent of the work folder; default the temporary
// folder), BENCH_ROUNDS (default 5).

#include "veltaro/setup_core/extract.hpp"
#include "veltaro/testing/archive_builder.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using veltaro::testing::ArchiveEntry;
using veltaro::testing::ArchiveKind;
using veltaro::testing::ArchiveWriter;

namespace {

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

struct FileSpec {
    std::string path;
    std::uint64_t size;
    unsigned mode;
    std::uint64_t seed;
};

// Content that compresses about as well as a program: runs of random bytes
// between repeated stretches.
void fill_chunk(std::string& chunk, std::uint64_t offset, void* ctx) {
    const auto* file = static_cast<const FileSpec*>(ctx);
    Rng rng{file->seed ^ (offset * 0x9E3779B97F4A7C15ull) ^ 0x1234567ull};
    const std::size_t n = 256 * 1024;
    chunk.resize(n);
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 64 + rng.next() % 448;
        bool random = rng.next() % 2 == 0;
        std::uint64_t v = rng.next();
        for (std::size_t k = 0; k < run && i < n; ++k, ++i) {
            if (random && k % 8 == 0)
                v = rng.next();
            chunk[i] = static_cast<char>(random ? (v >> ((k % 8) * 8)) : ("veltaro-"[k % 8]));
        }
    }
}

struct Tree {
    std::vector<std::string> dirs;
    std::vector<FileSpec> files;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::uint64_t bytes = 0;
};

Tree make_tree() {
    Tree t;
    Rng rng{42};
    const char* tops[] = {"bin", "lib", "share", "plugins", "docs", "locale"};
    for (const char* top : tops) {
        t.dirs.push_back(std::string("veltaro/") + top + "/");
        for (int i = 0; i < 8; ++i) {
            t.dirs.push_back(std::string("veltaro/") + top + "/d" + std::to_string(i) + "/");
        }
    }
    // A few large files, some medium ones, thousands of small ones.
    auto add = [&](std::uint64_t size, unsigned mode) {
        const std::string& dir = t.dirs[rng.next() % t.dirs.size()];
        FileSpec f{dir + "f" + std::to_string(t.files.size()), size, mode, rng.next()};
        t.bytes += size;
        t.files.push_back(f);
    };
    for (int i = 0; i < 4; ++i)
        add((20 + rng.next() % 20) << 20, 0755);
    for (int i = 0; i < 100; ++i)
        add((64 << 10) + rng.next() % (640 << 10), 0644);
    for (int i = 0; i < 3000; ++i)
        add(256 + rng.next() % (12 << 10), i % 10 == 0 ? 0755 : 0644);
    for (int i = 0; i < 60; ++i) {
        const FileSpec& f = t.files[rng.next() % t.files.size()];
        t.links.push_back({"veltaro/bin/link" + std::to_string(i), "../../" + f.path});
    }
    return t;
}

void write_archive(const Tree& t, ArchiveKind kind, const fs::path& file) {
    ArchiveWriter w(kind, file);
    for (const auto& d : t.dirs)
        w.add({ArchiveEntry::Type::Directory, d, {}, {}, 0755});
    for (const auto& f : t.files) {
        w.add_file_streamed(f.path, f.size, f.mode, fill_chunk, const_cast<FileSpec*>(&f));
    }
    for (const auto& [name, target] : t.links) {
        w.add({ArchiveEntry::Type::Symlink, name, {}, target, 0777});
    }
    if (kind == ArchiveKind::TarGz) {
        for (int i = 0; i < 20; ++i) {
            w.add({ArchiveEntry::Type::HardLink,
                   "veltaro/lib/hard" + std::to_string(i),
                   {},
                   t.files[static_cast<std::size_t>(i) * 7 + 200].path,
                   0644});
        }
    }
    w.close();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_ours(const fs::path& archive, const fs::path& dest) {
    auto start = std::chrono::steady_clock::now();
    auto r = veltaro::extract::extract_archive(archive, dest);
    double s = seconds_since(start);
    if (!r.ok()) {
        std::fprintf(stderr, "extract_archive failed: %s\n", r.error().chain_text().c_str());
        std::exit(1);
    }
    return s;
}

double time_bsdtar(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest);
    std::string a = archive.native(), d = dest.native();
    char* argv[] = {const_cast<char*>("bsdtar"),
                    const_cast<char*>("-xf"),
                    a.data(),
                    const_cast<char*>("-C"),
                    d.data(),
                    nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot start bsdtar\n");
        std::exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    double s = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bsdtar failed\n");
        std::exit(1);
    }
    return s;
}

// path -> size (files) or link text, to check both tools made the same tree.
// A ZIP entry recording a link is a file holding the link text for
// extract_archive, and a link for bsdtar: `links_as_files` counts such a link
// as a file of its text's size.
std::map<std::string, std::string> summary(const fs::path& root, bool links_as_files = false) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = it->path().lexically_relative(root).native();
        if (it->is_symlink()) {
            const std::string target = fs::read_symlink(it->path()).native();
            out[rel] = links_as_files ? std::to_string(target.size()) : "-> " + target;
        } else if (it->is_regular_file()) {
            out[rel] = std::to_string(it->file_size());
        } else {
            out[rel] = "dir";
        }
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    const char* base_env = std::getenv("BENCH_DIR");
    const fs::path base = base_env != nullptr ? fs::path(base_env) : fs::temp_directory_path();
    std::string work_name = (base / "veltaro-bench-extract-XXXXXX").native();
    if (::mkdtemp(work_name.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = work_name;
    const char* rounds_env = std::getenv("BENCH_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 5;

    const Tree tree = make_tree();
    std::printf("tree: %zu files, %zu folders, %zu links, %.1f MiB\n", tree.files.size(),
                tree.dirs.size(), tree.links.size(), static_cast<double>(tree.bytes) / (1 << 20));
    int status = 0;
    for (ArchiveKind kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
        const char* label = kind == ArchiveKind::TarGz ? "tar.gz" : "zip";
        const fs::path archive = work / (std::string("release.") + label);
        write_archive(tree, kind, archive);
        std::printf("%s: archive %.1f MiB\n", label,
                    static_cast<double>(fs::file_size(archive)) / (1 << 20));

        std::vector<double> ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            const fs::path a = work / "ours", b = work / "bsdtar";
            // Alternate which tool goes first.
            if (round % 2 == 0) {
                ours.push_back(time_ours(archive, a));
                theirs.push_back(time_bsdtar(archive, b));
            } else {
                theirs.push_back(time_bsdtar(archive, b));
                ours.push_back(time_ours(archive, a));
            }
            if (round == 0 && summary(a) != summary(b, kind == ArchiveKind::Zip)) {
                std::fprintf(stderr, "%s: the two trees differ\n", label);
                status = 1;
            }
            fs::remove_all(a);
            fs::remove_all(b);
        }
        const double mo = median(ours), mt = median(theirs);
        std::printf(
            "%s: extract_archive median %.3f s (min %.3f), bsdtar -xf median %.3f s (min %.3f), "
            "ratio %.3f (goal <= 1.15)\n",
            label, mo, *std::min_element(ours.begin(), ours.end()), mt,
            *std::min_element(theirs.begin(), theirs.end()), mo / mt);
        fs::remove(archive);
    }
    fs::remove_all(work);
    return status;
}
