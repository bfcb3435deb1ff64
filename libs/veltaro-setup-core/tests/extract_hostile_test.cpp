// The hostile-archive corpus: for every archive the exact error (or the safe
// result), and proof that nothing outside the destination was created or
// changed.

#include "extract_sandbox.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;
using testing::describe_one;
using testing::error_text;
using testing::Sandbox;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveKind;
using veltaro::testing::gzip;
using veltaro::testing::raw_tar;
using veltaro::testing::raw_zip;
using veltaro::testing::RawTarEntry;
using veltaro::testing::RawZipEntry;

// Replaces every "{dest}" and then every "{root}" with the sandbox's paths, so that expected
// messages can name per-run absolute paths. For example, with dest "/tmp/s/dest", "create
// {dest}/x" becomes "create /tmp/s/dest/x".
std::string fill(std::string text, const Sandbox& box) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dest}", box.dest().native()},
                              {"{root}", box.root().native()}}) {
        // The search resumes past the inserted value, so a sandbox path that itself contains a
        // placeholder is not expanded a second time.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            at += value.size();
        }
    }
    return text;
}

// Each call returns a fresh builder, so a case can chain entries onto it without sharing state
// with other cases.
ArchiveBuilder tar() {
    return ArchiveBuilder(ArchiveKind::TarGz);
}
ArchiveBuilder zip() {
    return ArchiveBuilder(ArchiveKind::Zip);
}

// One hostile archive and what must come of it. Tables fill it by position in this field order, so
// a case's fifth to eighth values are setup, check, staged_want and staged_check. An entry like
// "..., link(...), {}, "<ok>", holds(...)" sets up a link, has no common check, expects success on
// the staged road and checks that road alone.
struct Hostile {
    const char* label;
    const char* file;  // archive name; its ending picks the format
    // Built from the sandbox, so a case can put absolute paths under the sandbox root into entry
    // names and link targets.
    std::function<std::string(const Sandbox&)> bytes;
    // Compared with error_text of the result, so a success is written "<ok>".
    const char* want;  // "{dest}" and "{root}" filled in
    // Runs before the archive is written and before both snapshots, so what it makes counts as the
    // state that must be kept.
    std::function<void(const Sandbox&)> setup = {};
    // After a success on either road, and after a failure of the branch.
    std::function<void(const Sandbox&)> check = {};
    // Through extract_archive, where it differs from `want`, and what is
    // checked then besides `check`.
    const char* staged_want = nullptr;
    // Runs on the staged road after success or failure alike.
    std::function<void(const Sandbox&)> staged_check = {};
};

// Each archive goes down both roads: the format branch, which writes into
// the destination as it stands, and extract_archive, which unpacks into a
// private folder first and, when it fails, leaves the destination exactly as
// it was.
void run(const std::vector<Hostile>& cases) {
    // Every case runs twice, each time in a new sandbox, so the branch road's partial writes never
    // reach the staged run.
    for (const Hostile& c : cases) {
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (staged ? " (extract_archive)" : " (branch)"));
            Sandbox box;
            // The destination exists before setup, because setup lambdas place links and FIFOs
            // directly in it.
            fs::create_directories(box.dest());
            if (c.setup)
                c.setup(box);
            const auto archive = box.archive(c.file, c.bytes(box));
            // Taken after setup, so whatever setup placed outside or in the destination is part of
            // what must not change.
            const auto before = box.outside_dest();
            const auto dest_before = box.dest_tree();
            // Any name that does not end in ".zip" goes to the tar.gz branch.
            const bool zip = std::string_view(c.file).ends_with(".zip");
            const auto result = !staged ? (zip ? extract_zip(archive, box.dest())
                                               : extract_tar_gz(archive, box.dest()))
                                        : extract_archive(archive, box.dest());
            // staged_want replaces want only on the extract_archive road, and only when a case
            // gives one.
            const char* want = staged && c.staged_want != nullptr ? c.staged_want : c.want;
            EXPECT_EQ(error_text(result), fill(want, box));
            // Nothing outside the destination may change on either road, even when the branch
            // fails halfway.
            EXPECT_EQ(box.outside_dest(), before);
            // Only the staged road promises an untouched destination on failure; the branch may
            // leave what it wrote before the bad entry.
            if (staged && !result.ok()) {
                EXPECT_EQ(box.dest_tree(), dest_before);
            }
            // Whatever the outcome, extract_archive must leave no entry whose path starts with
            // kWorkPrefix.
            if (staged) {
                for (const auto& [path, what] : box.dest_tree())
                    EXPECT_FALSE(path.starts_with(kWorkPrefix)) << path;
            }
            // On the branch road the check runs even after a failure, to inspect what was written
            // up to that point; on the staged road it runs only after a success.
            if (c.check && (result.ok() || !staged))
                c.check(box);
            if (staged && c.staged_check)
                c.staged_check(box);
        }
    }
}

// 300 bytes in one component, so creating it fails and the expected message is the create error
// with the full path.
const std::string kLongName(300, 'n');

// Names that leave the destination lexically. Tar refusals carry the safe_join message; zip
// refusals give the entry index and the stored name.
TEST(HostileArchives, PathsThatLeaveTheDestination) {
    run({
        {"tar absolute path", "a.tar.gz",
         [](const Sandbox& b) { return tar().file(fill("{root}/outside/evil", b), "x").bytes(); },
         "archive entry is absolute: {root}/outside/evil"},
        {"tar parent component", "a.tar.gz",
         [](const Sandbox&) { return tar().file("../outside/evil", "x").bytes(); },
         "archive entry contains '..' component: ../outside/evil"},
        {"tar inner parent component", "a.tar.gz",
         [](const Sandbox&) { return tar().file("a/../../outside/evil", "x").bytes(); },
         "archive entry contains '..' component: a/../../outside/evil"},
        {"zip absolute path", "a.zip",
         [](const Sandbox& b) { return zip().file(fill("{root}/outside/evil", b), "x").bytes(); },
         "zip entry 0 has unsafe path {root}/outside/evil"},
        {"zip climbing name", "a.zip",
         [](const Sandbox&) { return zip().file("ok", "1").file("../outside/evil", "x").bytes(); },
         "zip entry 1 has unsafe path ../outside/evil"},
        {"zip backslash climbing name", "a.zip",
         [](const Sandbox&) {
             // The expected message shows forward slashes, so on the zip road backslashes are
             // turned into separators before the check, unlike safe_join, where a backslash is an
             // ordinary byte.
             return raw_zip({RawZipEntry{"..\\outside\\evil", "x", 0, 0x20, 0, 0, {}, {}}});
         },
         "zip entry 0 has unsafe path ../outside/evil"},
        {"zip name that climbs back in", "a.zip",
         [](const Sandbox&) { return zip().file("a/../b", "x").bytes(); },
         "archive entry contains '..' component: a/../b"},
        {"zip name cut at a NUL",
         "a.zip",
         [](const Sandbox&) {
             // The explicit length 17 keeps the NUL and the 14 bytes after it in the name. The
             // case succeeds with one file "ok" holding "x", so the name is read only up to the
             // NUL.
             return raw_zip({RawZipEntry{
                 std::string("ok\0/../../../evil", 17), "x", 3, 0100644u << 16, 0, 0, {}, {}}});
         },
         "<ok>",
         {},
         [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "ok"), "file 0644 x"); }},
        {"tar name of the installer's own folders", "a.tar.gz",
         [](const Sandbox&) {
             // The reserved prefix is refused even after a valid entry; on the staged road that
             // refusal leaves the destination unchanged.
             return tar().file("ok", "1").file(".veltaro-setup-AbCd1234/veltaro", "x").bytes();
         },
         "archive entry .veltaro-setup-AbCd1234/veltaro uses a name kept for the installer's own "
         "folders (.veltaro-setup-…)"},
        {"zip name of the installer's own folders", "a.zip",
         [](const Sandbox&) { return zip().dir(".veltaro-setup-x/").bytes(); },
         "archive entry .veltaro-setup-x/ uses a name kept for the installer's own folders "
         "(.veltaro-setup-…)"},
        {"tar very long name", "a.tar.gz",
         [](const Sandbox&) { return tar().file(kLongName, "x").bytes(); },
         ("create {dest}/" + kLongName).c_str()},
        {"zip very long name", "a.zip",
         [](const Sandbox&) { return zip().file("d/" + kLongName, "x").bytes(); },
         ("create {dest}/d/" + kLongName).c_str()},
    });
}

// Links whose targets, or whose use as a parent, would reach outside the destination.
TEST(HostileArchives, LinksThatLeadOutside) {
    run({
        {"symlink chain: a -> ., a/x -> .., then x/evil", "a.tar.gz",
         [](const Sandbox&) {
             // "a" pointing at "." is accepted. Making "a/x" fails because its parent is a link
             // and not a folder this archive brought, so the error names a/x and x/evil is never
             // written.
             return tar().symlink("a", ".").symlink("a/x", "..").file("x/evil", "x").bytes();
         },
         "symlink → {dest}/a/x"},
        {"zip symlink chain (links are files there)", "a.zip",
         [](const Sandbox&) {
             // In a zip the links become regular files, so "a" is a file, and making the folder
             // for "a/x" fails as mkdir parent.
             return zip().symlink("a", ".").symlink("a/x", "..").file("x/evil", "x").bytes();
         },
         "mkdir parent {dest}/a"},
        {"link outside, then a file through it", "a.tar.gz",
         [](const Sandbox&) {
             // A relative target is joined to the destination and checked as a path, giving
             // {dest}/../outside. It is refused at the link, before l/evil.
             return tar().symlink("l", "../outside").file("l/evil", "x").bytes();
         },
         "archive entry escapes dest dir: {dest}/../outside not under {dest}"},
        {"absolute link outside", "a.tar.gz",
         [](const Sandbox& b) {
             return tar().symlink("l", fill("{root}/outside", b)).file("l/evil", "x").bytes();
         },
         "archive entry escapes dest dir: {root}/outside not under {dest}"},
        {"absolute link that only climbs back in", "a.tar.gz",
         [](const Sandbox& b) {
             return tar().symlink("l", fill("{root}/outside/../dest/x", b)).bytes();
         },
         "archive entry escapes dest dir: {root}/outside/../dest/x not under {dest}"},
        {"'..' after a link to the destination itself", "a.tar.gz",
         [](const Sandbox&) { return tar().symlink("l1", ".").symlink("y", "l1/..").bytes(); },
         "archive entry escapes dest dir: {dest}/l1/.. not under {dest}"},
        {"'..' after a name a later entry could make a link", "a.tar.gz",
         [](const Sandbox&) {
             // "later" does not exist when "y" is checked, but the '..' after it is still refused,
             // because the entry that follows could turn "later" into a link.
             return tar().symlink("y", "later/..").symlink("later", ".").bytes();
         },
         "archive entry escapes dest dir: {dest}/later/.. not under {dest}"},
        {"hard link to a file outside", "a.tar.gz",
         [](const Sandbox&) { return tar().hardlink("h", "../outside/victim").bytes(); },
         "hard link h → ../outside/victim: archive entry contains '..' component: "
         "../outside/victim"},
        {"hard link to an absolute file", "a.tar.gz",
         [](const Sandbox& b) {
             // A hard link's target goes through the entry-name rules, and the message prefixes
             // "hard link h → target:".
             return tar().hardlink("h", fill("{root}/outside/victim", b)).bytes();
         },
         "hard link h → {root}/outside/victim: archive entry is absolute: {root}/outside/victim"},
        {"a link replacing a folder", "a.tar.gz",
         [](const Sandbox&) {
             // A link entry replacing a folder already unpacked is refused by its target check,
             // even though d/f was written before it.
             return tar().dir("d/").file("d/f", "inside").symlink("d", "../outside").bytes();
         },
         "archive entry escapes dest dir: {dest}/../outside not under {dest}"},
        {"a link inside replacing a folder",
         "a.tar.gz",
         [](const Sandbox&) {
             // Here the target is inside, but the folder still cannot become a link. On the branch
             // road the check afterwards shows d/f untouched.
             return tar().dir("d/").file("d/f", "inside").symlink("d", ".").bytes();
         },
         "symlink → {dest}/d",
         {},
         [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "d/f"), "file 0644 inside"); }},
        {"device and FIFO entries",
         "a.tar.gz",
         [](const Sandbox&) { return tar().fifo("p").char_device("c").block_device("b").bytes(); },
         "<ok>",
         {},
         [](const Sandbox& b) {
             // FIFO and device entries become empty regular files with mode 0644.
             for (const char* n : {"p", "c", "b"})
                 EXPECT_EQ(describe_one(b.dest() / n), "file 0644 ");
         }},
    });
}

// Links placed in the destination before the run. The branch road refuses to go through them,
// while the staged road replaces them with what the archive brings.
TEST(HostileArchives, LinksAlreadyInTheDestinationAreNeverFollowed) {
    // Builds a setup step that places a link named `name` in the destination, with its target
    // filled from the sandbox.
    auto link = [](const char* name, std::string target) {
        return [name, target](const Sandbox& b) {
            // A fatal assertion in this lambda only returns from the lambda; the failure is
            // recorded and the run goes on.
            ASSERT_EQ(::symlink(fill(target, b).c_str(), (b.dest() / name).c_str()), 0);
        };
    };
    // Builds a check that one destination path is described as `want`.
    auto holds = [](const char* name, std::string want) {
        return [name, want](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / name), want); };
    };
    run({
        // Unpacked apart from the destination, the new folder takes the
        // link's place as a whole.
        {"tar file below a link to an outside folder",
         "a.tar.gz",
         [](const Sandbox&) { return tar().file("l/evil", "x").bytes(); },
         "mkdir parent {dest}/l",
         link("l", "{root}/outside"),
         {},
         "<ok>",
         holds("l/evil", "file 0644 x")},
        {"zip file below a link to an outside folder",
         "a.zip",
         [](const Sandbox&) { return zip().file("l/sub/evil", "x").bytes(); },
         "mkdir parent {dest}/l/sub",
         link("l", "../outside"),
         {},
         "<ok>",
         holds("l/sub/evil", "file 0644 x")},
        {"folder entry at a link",
         "a.tar.gz",
         [](const Sandbox&) { return tar().dir("l/").bytes(); },
         "mkdir {dest}/l",
         link("l", "../outside"),
         {},
         "<ok>",
         holds("l", "dir")},
        // A link entry is never made in a folder it did not bring.
        {"tar link entry below a link", "a.tar.gz",
         [](const Sandbox&) { return tar().symlink("l/x", "y").bytes(); }, "symlink → {dest}/l/x",
         link("l", "../outside")},
        {"file at a link to an outside file is replaced", "a.zip",
         [](const Sandbox&) { return zip().file("f", "new", 0755).bytes(); }, "<ok>",
         link("f", "../outside/victim"),
         [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "f"), "file 0755 new"); }},
        {"hard link naming a link to an outside file", "a.tar.gz",
         [](const Sandbox&) { return tar().hardlink("h", "s").bytes(); }, "<ok>",
         link("s", "../outside/victim"),
         [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "h"), "file 0644 "); }},
        {"hard link naming a file this archive replaced by a link", "a.tar.gz",
         [](const Sandbox&) {
             // The file "s" is written first, then the link replacing it is refused by its target,
             // so the hard link naming "s" is never made.
             return tar()
                 .file("s", "data")
                 .symlink("s", "../outside/victim")
                 .hardlink("h", "s")
                 .bytes();
         },
         "archive entry escapes dest dir: {dest}/../outside/victim not under {dest}"},
        {"FIFO at a file's place is replaced, not opened", "a.tar.gz",
         [](const Sandbox&) { return tar().file("p", "data").bytes(); }, "<ok>",
         [](const Sandbox& b) { ASSERT_EQ(::mkfifo((b.dest() / "p").c_str(), 0644), 0); },
         [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "p"), "file 0644 data"); }},
    });
}

// The entry limit is 100000, so 100001 copies of one folder entry fail on the last one. In ustar,
// typeflag '5' marks a directory.
TEST(HostileArchives, EntryCountIsCapped) {
    std::vector<RawTarEntry> tar_entries(100'001, RawTarEntry{"d/", '5', {}, {}, "0000755", {}});
    // The high 16 bits of a zip entry's external attributes hold the Unix mode, and 040755 marks a
    // directory.
    std::vector<RawZipEntry> zip_entries(100'001,
                                         RawZipEntry{"d/", {}, 3, 040755u << 16, 0, 0, {}, {}});
    run({
        {"tar.gz with 100001 entries", "bomb.tar.gz",
         [&](const Sandbox&) { return gzip(raw_tar(tar_entries)); },
         "archive entry d/ is entry 100001, over the limit of 100000 entries"},
        {"zip with 100001 entries", "bomb.zip",
         [&](const Sandbox&) { return raw_zip(zip_entries); },
         "archive entry d/ is entry 100001, over the limit of 100000 entries"},
    });
}

// The byte cap, met by a declared size or by data that runs past what its header declared.
TEST(HostileArchives, UnpackedBytesAreCapped) {
    // A header announcing 5 GiB is refused before any byte is written.
    run({{"tar entry of 5 GiB",
          "bomb.tar.gz",
          [](const Sandbox&) {
              // 5 << 30 is 5368709120. The default cap is 4 GiB, so the header alone decides, and
              // "big" is never created on either road.
              return gzip(raw_tar(
                  {RawTarEntry{"big", '0', {}, {}, "0000644", std::uint64_t{5} << 30}}, false));
          },
          "archive entry big declares 5368709120 bytes, over the limit of 4 GiB unpacked",
          {},
          [](const Sandbox& b) { EXPECT_EQ(describe_one(b.dest() / "big"), "missing"); }}});

    // Smaller caps show the two ways a cap is met: announced sizes add up past
    // it, or the data runs on beyond what its header announced. The cap is
    // 1000 bytes unless a case says otherwise.
    RawZipEntry first{"first", std::string(600, 'a'), 3, 0100644u << 16, 0, 0, {}, {}};
    // With a cap of 1000, the first entry's 600 bytes fit, and the second's 600 make 1200, so the
    // second is refused and the message adds the 600 before it.
    RawZipEntry second{"second", std::string(600, 'b'), 3, 0100644u << 16, 0, 0, {}, {}};
    // Holds 5000 bytes under a smaller declared size. Alone it is caught once it passes 1000
    // bytes; after "first" the room left is 1000 - 600 = 400, and the message says so.
    RawZipEntry liar{"liar", std::string(5000, 'c'), 3, 0100644u << 16, 0, 8, {}, 10};
    // Limits appear as {entries, bytes} here, so the default allows 100 entries and 1000 unpacked
    // bytes. A cap of whole MiB or KiB is printed in that unit, as "1 MiB" and "1000 KiB" show.
    struct Case {
        const char* label;
        std::string bytes;
        const char* want;
        Limits limits = {100, 1000};
    } cases[] = {
        {"announced sizes", raw_zip({first, second}),
         "archive entry second declares 600 bytes, over the limit of 1000 bytes unpacked with the "
         "600 bytes before it"},
        {"size lie", raw_zip({liar}),
         "archive entry liar holds more than 1000 bytes, over the limit of 1000 bytes unpacked"},
        {"size lie after another entry", raw_zip({first, liar}),
         "archive entry liar holds more than 400 bytes, over the limit of 1000 bytes unpacked "
         "with the 600 bytes before it"},
        {"cap of whole MiB", tar().file("two", std::string(2 << 20, 't')).bytes(),
         "archive entry two declares 2097152 bytes, over the limit of 1 MiB unpacked",
         Limits{100, 1 << 20}},
        // Everything a tar.gz inflates counts too, its headers and padding
        // included: this cap leaves room for them and for what the stream
        // reads ahead, so that the sizes the headers announce meet it first.
        {"tar sizes",
         tar()
             .file("first", std::string(600 << 10, 'a'))
             .file("second", std::string(600 << 10, 'b'))
             .bytes(),
         "archive entry second declares 614400 bytes, over the limit of 1000 KiB unpacked with "
         "the 614400 bytes before it",
         Limits{100, 1000 << 10}},
    };
    // Only the staged road is tried here, and on refusal the destination tree must be empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        // A zip's first local header begins with the bytes "PK", so that prefix picks the name.
        const bool is_zip = c.bytes.starts_with("PK");
        const auto archive = box.archive(is_zip ? "b.zip" : "b.tar.gz", c.bytes);
        const auto before = box.outside_dest();
        EXPECT_EQ(error_text(extract_archive(archive, box.dest(), c.limits)), fill(c.want, box));
        EXPECT_EQ(box.outside_dest(), before);
        EXPECT_EQ(box.dest_tree(), testing::Tree{});
    }
}

// The gzip cap counts all inflated bytes, not just entry data. A stream is refused even when its
// entries declare almost nothing.
TEST(HostileArchives, EverythingTheGzipStreamInflatesCountsAgainstTheCap) {
    // The cap is 1 MiB; each case's stream inflates to about the cap or
    // past it, while its entries hold a few bytes only.
    constexpr std::uint64_t kCap = 1 << 20;
    // A single entry of two bytes. `tar` is its whole uncompressed form, headers and end marker
    // included.
    const std::string tar = raw_tar({RawTarEntry{"veltaro", '0', "v1", {}, "0000755", {}}});
    const std::string sound = gzip(tar);
    // 256 KiB of zeros per member, so four members inflate to the whole 1 MiB cap on top of the
    // sound tar.
    const std::string zeros_member = gzip(std::string(256 << 10, '\0'));
    std::string four_members;
    for (int i = 0; i < 4; ++i)
        four_members += zeros_member;
    // Each one-byte entry takes a 512-byte header and a 512-byte data block, so 1100 entries
    // inflate to at least 1100 × 1024 = 1126400 bytes, past 1048576.
    std::vector<RawTarEntry> tiny(1100, RawTarEntry{"", '0', "x", {}, "0000644", {}});
    for (std::size_t i = 0; i < tiny.size(); ++i)
        tiny[i].name = fmt::format("f{}", i);
    // The message is the same for every refused case, whatever part of the stream crossed the cap.
    const std::string over =
        "the gzip stream inflates to more than 1048576 bytes, over the limit of "
        "1 MiB unpacked";
    struct Case {
        const char* label;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"members of zeros after the tar's end marker", sound + four_members, over},
        {"zeros after the end marker, in the tar's own member", gzip(tar + std::string(kCap, '\0')),
         over},
        {"a tar of headers and padding: 1100 entries of one byte each", gzip(raw_tar(tiny)), over},
        {"a stream of exactly the cap", sound + gzip(std::string(kCap - tar.size(), '\0')), "<ok>"},
        {"a stream one byte past the cap", sound + gzip(std::string(kCap - tar.size() + 1, '\0')),
         over},
    };
    // Both roads use these limits; the entry limit of 100000 is high enough that only bytes can be
    // refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(staged ? "extract_archive" : "branch");
            Sandbox box;
            const auto archive = box.archive("bomb.tar.gz", c.bytes);
            const auto before = box.outside_dest();
            const Limits limits{100'000, kCap};
            EXPECT_EQ(error_text(staged ? extract_archive(archive, box.dest(), limits)
                                        : extract_tar_gz(archive, box.dest(), limits)),
                      c.want);
            EXPECT_EQ(box.outside_dest(), before);
            // A staged failure must leave the destination tree empty; on success, and on the
            // branch road, its contents are not checked here.
            if (staged && c.want != "<ok>") {
                EXPECT_EQ(box.dest_tree(), testing::Tree{});
            }
        }
    }
}

}  // namespace
}  // namespace veltaro::extract
