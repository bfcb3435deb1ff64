// Times extract::extract_archive against `bsdtar -xf` on the same generated
// release-like archives (.tar.gz and .zip of one tree: about 200 MiB in a few
// thousand files of mixed sizes, some folders and links), several rounds,
// a fresh destination each time, everything on one file system. The tree is
// measured twice: with data about as compressible as a program, and with
// random data, which inflates at another pace (and whose checksums then
// weigh more).
//
// Environment: BENCH_DIR (parent of the scratch folder; default the temporary
// folder), BENCH_ROUNDS (default 5).

#include "veltaro/setup_core/extract.hpp"
#include "bench_support.hpp"
#include "veltaro/testing/archive_builder.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::Payload;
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

void write_archive(const Tree& t, ArchiveKind kind, Payload payload, const fs::path& file) {
    ArchiveWriter w(kind, file);
    for (const auto& d : t.dirs)
        w.add({ArchiveEntry::Type::Directory, d, {}, {}, 0755});
    struct Source {
        Payload payload;
        std::uint64_t seed;
    };
    auto fill = [](std::string& chunk, std::uint64_t offset, void* ctx) {
        const auto* source = static_cast<const Source*>(ctx);
        bench::payload_chunk(source->payload, source->seed, offset, chunk);
    };
    for (const auto& f : t.files) {
        Source source{payload, f.seed};
        w.add_file_streamed(f.path, f.size, f.mode, fill, &source);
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

double time_ours(const fs::path& archive, const fs::path& dest) {
    const auto start = bench::Clock::now();
    auto r = veltaro::extract::extract_archive(archive, dest);
    const double s = bench::seconds_since(start);
    if (!r.ok())
        bench::die("extract_archive failed: " + r.error().chain_text());
    return s;
}

double time_bsdtar(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest);
    const auto start = bench::Clock::now();
    bench::must_succeed("bsdtar", {"-xf", archive.native(), "-C", dest.native()});
    return bench::seconds_since(start);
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
    fmt::print("tree: {} files, {} folders, {} links, {:.1f} MiB\n", tree.files.size(),
               tree.dirs.size(), tree.links.size(), static_cast<double>(tree.bytes) / (1 << 20));
    int status = 0;
    for (Payload payload : bench::kPayloads) {
        for (ArchiveKind kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
            const bool tar = kind == ArchiveKind::TarGz;
            const std::string label =
                fmt::format("{}, {}", tar ? "tar.gz" : "zip", bench::payload_name(payload));
            const fs::path archive = work / (tar ? "release.tar.gz" : "release.zip");
            write_archive(tree, kind, payload, archive);
            fmt::print("{}: archive {:.1f} MiB\n", label,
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
                if (round == 0 && summary(a) != summary(b, !tar)) {
                    fmt::print(stderr, "{}: the two trees differ\n", label);
                    status = 1;
                }
                fs::remove_all(a);
                fs::remove_all(b);
            }
            const double mo = bench::median(ours), mt = bench::median(theirs);
            bench::goal_line(
                fmt::format("{}: extract_archive median {:.3f} s (min {:.3f}), bsdtar -xf median "
                            "{:.3f} s (min {:.3f}), ratio {:.3f} (goal <= 1.15)",
                            label, mo, *std::min_element(ours.begin(), ours.end()), mt,
                            *std::min_element(theirs.begin(), theirs.end()), mo / mt),
                mo / mt <= 1.15);
            fs::remove(archive);
        }
    }
    fs::remove_all(work);
    return status;
}
