// Extraction of well-formed archives: formats, entry kinds, modes, links
// inside the destination, re-extraction, and the errors of damaged archives.

#include "extract_sandbox.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::Sandbox;
using testing::Tree;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveEntry;
using veltaro::testing::ArchiveKind;
using veltaro::testing::gzip;
using veltaro::testing::raw_tar;
using veltaro::testing::raw_zip;
using veltaro::testing::RawTarEntry;
using veltaro::testing::RawZipEntry;

// Each case extracts a one-file archive under a name that differs only in letter case or prefix,
// and the contents column shows which builder's bytes were picked. "client.TgZ" still reads as
// tar.gz, and ".zip", with nothing before the dot, still counts as a zip, so the choice rests on
// the lower-cased suffix alone.
TEST(ExtractArchive, PicksTheFormatFromTheLowerCasedFinalName) {
    const std::string zip = ArchiveBuilder(ArchiveKind::Zip).file("veltaro", "z", 0755).bytes();
    const std::string tgz = ArchiveBuilder(ArchiveKind::TarGz).file("veltaro", "t", 0755).bytes();
    struct Case {
        const char* name;
        const std::string* bytes;
        const char* contents;
    } cases[] = {
        {"client.zip", &zip, "z"},    {"client.ZIP", &zip, "z"},    {".zip", &zip, "z"},
        {"client.tar.gz", &tgz, "t"}, {"client.TAR.GZ", &tgz, "t"}, {"client.TgZ", &tgz, "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // error_text gives "<ok>" for a successful result; any other string is the error's own
        // text, compared whole.
        ASSERT_EQ(error_text(extract_archive(box.archive(c.name, *c.bytes), box.dest())), "<ok>");
        EXPECT_EQ(box.dest_tree(), (Tree{{"veltaro", std::string("file 0755 ") + c.contents}}));
    }

    // Every name here carries valid tar.gz bytes, so the rejection can only come from the name.
    // "client.zip.part" and "client.gz" end in other suffixes, and "tgz" lacks the dot that ".tgz"
    // needs.
    for (const char* name : {"client.tar.bz2", "client.zip.part", "client.gz", "tgz"}) {
        SCOPED_TRACE(name);
        Sandbox box;
        const auto archive = box.archive(name, tgz);
        EXPECT_EQ(error_text(extract_archive(archive, box.dest())),
                  "unexpected archive extension on " + archive.native() +
                      " (want .zip / .tar.gz / .tgz)");
        EXPECT_TRUE(fs::is_directory(box.dest()));  // created before the name is looked at
        EXPECT_TRUE(box.dest_tree().empty());
    }
}

TEST(ExtractArchive, CreatingTheDestinationFailsUnderAFile) {
    Sandbox box;
    const auto archive = box.archive("c.zip", ArchiveBuilder(ArchiveKind::Zip).bytes());
    // The destination sits two levels under the sandbox's outside folder, and the expected error
    // names the full destination path that could not be created.
    const auto dest = box.outside() / "victim" / "dest";
    EXPECT_EQ(error_text(extract_archive(archive, dest)), "creating dest dir " + dest.native());
}

// Entries come out of tree order and with "./" segments. "share/doc/README" has no folder entries
// before it, and "./a/./b" is stored as "a/b" with "a" made as a folder. Links stay links when
// they point inside the destination: relative, absolute through the destination path, or "." for
// the destination itself.
TEST(ExtractTarGz, WritesFoldersFilesModesAndInsideLinks) {
    Sandbox box;
    // The absolute link target is built from the real destination path so that it resolves inside
    // the extraction.
    const std::string d = box.dest().native();
    const auto archive = box.archive(
        "c.tar.gz", ArchiveBuilder(ArchiveKind::TarGz)
                        .dir("bin/", 0700)
                        .dir("lib/")
                        .file("lib/veltaro-real", "ELF", 0755)
                        .file("share/doc/README", "read me", 0640)  // parents made on demand
                        .symlink("bin/veltaro", "../lib/veltaro-real")
                        .symlink("abs", d + "/lib/veltaro-real")
                        .symlink("self", ".")
                        .file("./a/./b", "ab", 04755)
                        .file("empty", "", 0600)
                        .bytes());
    ASSERT_EQ(error_text(extract_archive(archive, box.dest())), "<ok>");
    EXPECT_EQ(box.dest_tree(), (Tree{
                                   {"a", "dir"},
                                   {"a/b", "file 0755 ab"},  // no set-user-id from an archive
                                   {"abs", "link -> " + d + "/lib/veltaro-real"},
                                   {"bin", "dir"},
                                   {"bin/veltaro", "link -> ../lib/veltaro-real"},
                                   {"empty", "file 0600 "},
                                   {"lib", "dir"},
                                   {"lib/veltaro-real", "file 0755 ELF"},
                                   {"self", "link -> ."},
                                   {"share", "dir"},
                                   {"share/doc", "dir"},
                                   {"share/doc/README", "file 0640 read me"},
                               }));
    // The folder entry "bin/" asked for 0700, and stat checks the folder itself. The tree strings
    // carry no mode for folders, so only this check shows a folder's mode.
    struct stat st {};
    ASSERT_EQ(::stat((box.dest() / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "folders never get the entry's mode";
}

// "docs" and "docs/a" have no entries of their own and are made on demand. The 0700 asked for
// "bin/" is checked below, as in the tar.gz test.
TEST(ExtractZip, WritesFoldersFilesModesAndLinksAsFiles) {
    Sandbox box;
    const auto archive = box.archive("c.zip", ArchiveBuilder(ArchiveKind::Zip)
                                                  .dir("bin/", 0700)
                                                  .file("bin/veltaro", "ELF", 0755)
                                                  .file("docs/a/b.txt", "deep", 0600)
                                                  .symlink("latest", "bin/veltaro")
                                                  .bytes());
    ASSERT_EQ(error_text(extract_archive(archive, box.dest())), "<ok>");
    EXPECT_EQ(box.dest_tree(), (Tree{
                                   {"bin", "dir"},
                                   {"bin/veltaro", "file 0755 ELF"},
                                   {"docs", "dir"},
                                   {"docs/a", "dir"},
                                   {"docs/a/b.txt", "file 0600 deep"},
                                   // A recorded link is a file holding the link
                                   // text; its 0777 loses group and other write.
                                   {"latest", "file 0755 bin/veltaro"},
                               }));
    struct stat st {};
    ASSERT_EQ(::stat((box.dest() / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ExtractZip, ModesFollowTheHostSystemAndAttributes) {
    // As the ZIP reader reports them (Unix modes kept, DOS attributes mapped,
    // 0664 when the entry carries no usable mode), then cleared of the bits
    // a file never gets from an archive.
    struct Case {
        const char* name;
        // The host-system byte the entry records. The case names tie 3 to Unix and 0 to DOS, and
        // 10 is a system whose mode bits are not used.
        std::uint8_t system;
        // For Unix entries the whole st_mode sits in the upper 16 bits, hence the shift. For
        // "unix4750", 0104750 << 16 carries a regular-file type with 04750; the set-user-id bit
        // goes and 0750 remains. "other-system" falls back to 0664, which the mask 022 makes 0644.
        std::uint32_t attributes;
        const char* want;
    } cases[] = {
        {"unix755", 3, 0100755u << 16, "file 0755 x"},
        {"unix4750", 3, 0104750u << 16, "file 0750 x"},
        {"dos", 0, 0x20, "file 0644 x"},
        {"dos-read-only", 0, 0x01, "file 0444 x"},
        {"zero-attributes", 3, 0, "file 0644 x"},
        {"other-system", 10, 0100700u << 16, "file 0644 x"},
        {"dos-folder-bit", 0, 0x10, "dir"},  // the reader takes it as a folder
        {"trailing-backslash\\", 3, 0100644u << 16, "dir"},
    };
    // All cases go into one archive, so a single extraction checks every one and a mismatch shows
    // up in the tree comparison.
    std::vector<RawZipEntry> entries;
    Tree want;
    for (const Case& c : cases) {
        RawZipEntry e;
        e.name = c.name;
        e.system = c.system;
        e.external_attributes = c.attributes;
        // Folder cases carry no data; the others carry "x", which is what each expected file
        // string ends with.
        e.data = std::string(c.want).starts_with("dir") ? "" : "x";
        entries.push_back(e);
        std::string name = c.name;
        // The entry named with a trailing backslash becomes a folder named without it, so
        // "trailing-backslash\\" is expected under the key "trailing-backslash".
        if (name.ends_with("\\"))
            name.pop_back();
        want[name] = c.want;
    }
    Sandbox box;
    // extract_zip is called directly, so no file-name check is involved.
    ASSERT_EQ(error_text(extract_zip(box.archive("m.zip", raw_zip(entries)), box.dest())), "<ok>");
    EXPECT_EQ(box.dest_tree(), want);
}

// A file whose entry's mode leaves its owner no read access is flushed to
// the disk all the same before it is moved into place, and keeps its mode.
TEST(ExtractArchive, AFileItsOwnerMayNotReadIsInstalledWithItsMode) {
    Sandbox box;
    ArchiveBuilder builder(ArchiveKind::TarGz);
    // None of these modes has group or other write, so the mask leaves each one unchanged. 0311,
    // for example, keeps owner write and execute plus group and other execute.
    const unsigned modes[] = {0311, 0200, 0100};
    // "{:04o}" zero-pads to four octal digits, so 0311 gives "m0311" and 0100 gives "m0100".
    for (unsigned mode : modes)
        builder.file(fmt::format("m{:04o}", mode), "x", mode);
    ASSERT_EQ(error_text(extract_archive(box.archive("m.tgz", builder.bytes()), box.dest())),
              "<ok>");
    for (unsigned mode : modes)
        EXPECT_EQ(veltaro::testing::mode_of(box.dest() / fmt::format("m{:04o}", mode)), mode);
}

TEST(ExtractArchive, FileModesLoseSetIdStickyAndGroupOrOtherWrite) {
    // What a file ends with for the mode its entry stores (mask 022).
    struct Case {
        unsigned stored;
        const char* want;
    } cases[] = {
        {0755, "0755"},  {0777, "0755"},  {0666, "0644"},  {0644, "0644"},  {0600, "0600"},
        {0444, "0444"},  {0700, "0700"},  {04777, "0755"}, {04755, "0755"}, {02755, "0755"},
        {01777, "0755"}, {06775, "0755"}, {0620, "0600"},  {0602, "0600"},  {0511, "0511"},
    };
    // Both formats run the same mode table, so zip and tar.gz must agree on every case.
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        const bool is_zip = kind == ArchiveKind::Zip;
        SCOPED_TRACE(is_zip ? "zip" : "tar.gz");
        ArchiveBuilder builder(kind);
        Tree want;
        for (const Case& c : cases) {
            // The widest stored value, 06775, formats as "m6775": five characters plus the nul,
            // well inside the buffer.
            char name[16];
            std::snprintf(name, sizeof name, "m%04o", c.stored);
            builder.file(name, "x", c.stored);
            want[name] = std::string("file ") + c.want + " x";
        }
        // A ZIP link is written as a file; in tar.gz a device entry is a
        // plain file and a hard link copies the earlier file's data.
        builder.add({ArchiveEntry::Type::Symlink, "link", "t", "t", 0777});
        if (is_zip) {
            want["link"] = "file 0755 t";
        } else {
            want["link"] = "link -> t";
            // A character device carries no data, so it becomes an empty file, with its 0666
            // masked to 0644.
            builder.add({ArchiveEntry::Type::CharDevice, "device", "", "", 0666});
            want["device"] = "file 0644 ";
            // The hard link names "m0755", added earlier in the same archive, so it gets that
            // file's "x" as its data.
            builder.add({ArchiveEntry::Type::HardLink, "hard", "", "m0755", 04777});
            want["hard"] = "file 0755 x";
        }
        Sandbox box;
        const auto archive = box.archive(is_zip ? "m.zip" : "m.tar.gz", builder.bytes());
        ASSERT_EQ(error_text(extract_archive(archive, box.dest())), "<ok>");
        EXPECT_EQ(box.dest_tree(), want);
    }
}

TEST(ExtractArchive, ModeThatCannotBeReadLeavesTheCreationMode) {
    // Mode 0644 less the mask (022 here), as for an entry without a mode,
    // and never 0000. The tar reader recognises an archive only by a first
    // header whose mode reads, so the junk one comes second.
    RawTarEntry junk{"junk", '0', "j", {}, "rw-r--r", {}};
    // "0000000" reads as mode zero. It is handled like a missing mode, so the file ends up 0644
    // rather than 0000.
    RawTarEntry zeros{"zeros", '0', "z", {}, "0000000", {}};
    // System 3 with only the regular-file type bits in the upper half and no permission bits, so
    // the entry carries no usable mode.
    RawZipEntry unix_type_only{"no-bits", "n", 3, 0100000u << 16, 0, 0, {}, {}};
    Sandbox box;
    // extract_tar_gz is called directly, so the archive's name plays no part. Both calls write
    // into the same destination, so the final tree holds all three files.
    ASSERT_EQ(
        error_text(extract_tar_gz(box.archive("t.tgz", gzip(raw_tar({zeros, junk}))), box.dest())),
        "<ok>");
    ASSERT_EQ(error_text(extract_zip(box.archive("z.zip", raw_zip({unix_type_only})), box.dest())),
              "<ok>");
    EXPECT_EQ(
        box.dest_tree(),
        (Tree{{"junk", "file 0644 j"}, {"zeros", "file 0644 z"}, {"no-bits", "file 0644 n"}}));
}

TEST(ExtractArchive, UnderAnOpenUmaskNothingItMakesIsWritableByOthers) {
    Sandbox box;
    // Entries without a mode (all zero bits in tar, DOS attributes 0 in ZIP),
    // folders from entries and made on demand, and modes open to all.
    const std::string tgz = gzip(raw_tar({
        {"d/", '5', "", {}, "0000000", {}},
        {"d/sub/f", '0', "f", {}, "0000000", {}},
        {"open/", '5', "", {}, "0000777", {}},
        {"open/x", '0', "x", {}, "0000777", {}},
    }));
    const std::string zip = raw_zip({
        {"zd/sub/zf", "zf", 0, 0, 0, 0, {}, {}},
        {"zopen", "zo", 3, 0100777u << 16, 0, 0, {}, {}},
    });
    // "new" does not exist yet, so the extraction also creates the destination's parent, whose
    // mode is checked with the rest.
    const fs::path made = box.root() / "new";
    // umask is process-wide. It is opened to 0 only around the two extractions and restored before
    // any ASSERT can return early, so later tests never run under an open mask.
    const mode_t old_mask = ::umask(0);
    const std::string tar_result =
        error_text(extract_archive(box.archive("t.tar.gz", tgz), made / "root"));
    const std::string zip_result =
        error_text(extract_archive(box.archive("z.zip", zip), made / "root"));
    ::umask(old_mask);
    ASSERT_EQ(tar_result, "<ok>");
    ASSERT_EQ(zip_result, "<ok>");

    // With umask 0, mode-less entries still end up 0644 and 0777 entries 0755, so the extractor
    // applies 022 itself and does not depend on the process mask.
    EXPECT_EQ(testing::describe_tree(made / "root"), (Tree{
                                                         {"d", "dir"},
                                                         {"d/sub", "dir"},
                                                         {"d/sub/f", "file 0644 f"},
                                                         {"open", "dir"},
                                                         {"open/x", "file 0755 x"},
                                                         {"zd", "dir"},
                                                         {"zd/sub", "dir"},
                                                         {"zd/sub/zf", "file 0644 zf"},
                                                         {"zopen", "file 0755 zo"},
                                                     }));
    // The destination, its missing parent and every folder below: 0755.
    for (const char* folder :
         {"", "root", "root/d", "root/d/sub", "root/open", "root/zd", "root/zd/sub"}) {
        struct stat st {};
        // lstat reports a link in a folder's place as a link, not as the folder it points at.
        ASSERT_EQ(::lstat((made / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
}

TEST(ExtractTarGz, EveryOtherKindBecomesARegularFile) {
    Sandbox box;
    // The orphan hard link names a target that no earlier entry wrote, so there is no data to copy
    // and it becomes an empty file.
    const auto archive = box.archive("k.tar.gz", ArchiveBuilder(ArchiveKind::TarGz)
                                                     .file("bin/real", "payload", 0755)
                                                     .hardlink("bin/copy", "bin/real")
                                                     .hardlink("orphan", "not/in/archive")
                                                     .fifo("fifo")
                                                     .char_device("chr")
                                                     .block_device("blk")
                                                     .bytes());
    ASSERT_EQ(error_text(extract_tar_gz(archive, box.dest())), "<ok>");
    // Every kind that is not a file or folder lands as 0644, whatever the builder stored.
    // "bin/copy" also gets 0644 and not the 0755 of "bin/real", so a hard link takes the data but
    // not the mode.
    EXPECT_EQ(box.dest_tree(), (Tree{
                                   {"bin", "dir"},
                                   {"bin/real", "file 0755 payload"},
                                   // A hard link gets the data of the earlier entry.
                                   {"bin/copy", "file 0644 payload"},
                                   {"orphan", "file 0644 "},
                                   {"fifo", "file 0644 "},
                                   {"chr", "file 0644 "},
                                   {"blk", "file 0644 "},
                               }));
}

TEST(ExtractTarGz, TypeBytesAsTheTarReaderReadsThem) {
    // Only name, type and data are set; the other fields keep RawTarEntry's defaults.
    auto entry = [](std::string name, char type, std::string data = {}) {
        RawTarEntry e;
        e.name = std::move(name);
        e.type = type;
        e.data = std::move(data);
        return e;
    };
    RawTarEntry junk_mode = entry("junk-mode", '0', "j");
    // "rw-r--r" is not octal digits, so the mode cannot be read. The entry comes last because the
    // reader only recognises an archive whose first header has a mode it can read.
    junk_mode.mode_field = "rw-r--r";
    Sandbox box;
    const auto archive = box.archive(
        "t.tar.gz", gzip(raw_tar({
                        entry("nul-type", '\0', "n"),
                        entry("contiguous", '7', "c"),
                        entry("unknown", 'Q', "q"),
                        entry("old-style-dir/", '0'),  // the tar reader takes it as a folder
                        entry("pax-global", 'g', "18 comment=hello\n"),  // consumed by the reader
                        entry("after-global", '0', "a"),
                        junk_mode,
                    })));
    ASSERT_EQ(error_text(extract_tar_gz(archive, box.dest())), "<ok>");
    EXPECT_EQ(box.dest_tree(), (Tree{
                                   {"nul-type", "file 0644 n"},
                                   {"contiguous", "file 0644 c"},
                                   {"unknown", "file 0644 q"},
                                   {"old-style-dir", "dir"},
                                   {"after-global", "file 0644 a"},
                                   {"junk-mode", "file 0644 j"},  // no mode: 0644 less the mask
                               }));
}

TEST(ExtractArchive, ASecondExtractionReplacesItsEntriesAndKeepsTheRest) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        SCOPED_TRACE(kind == ArchiveKind::Zip ? "zip" : "tar.gz");
        const char* name = kind == ArchiveKind::Zip ? "c.zip" : "c.tar.gz";
        Sandbox box;
        ASSERT_EQ(error_text(extract_archive(box.archive(name, ArchiveBuilder(kind)
                                                                   .file("a", "first a")
                                                                   .file("b", "first b")
                                                                   .file("ro", "old", 0444)
                                                                   .bytes()),
                                             box.dest())),
                  "<ok>");
        // A program running from "a" holds it open.
        const int held = ::open((box.dest() / "a").c_str(), O_RDONLY | O_CLOEXEC);
        // The held descriptor stands for the running program. A replacement that wrote into the
        // existing file would change what this descriptor reads.
        ASSERT_GE(held, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(held, &before), 0);
        ASSERT_EQ(error_text(extract_archive(box.archive(name, ArchiveBuilder(kind)
                                                                   .file("a", "second")
                                                                   .file("c", "new c", 0755)
                                                                   .file("ro", "new", 0444)
                                                                   .bytes()),
                                             box.dest())),
                  "<ok>");
        // "b" from the first archive stays because the second archive does not name it; the
        // destination is not emptied first.
        EXPECT_EQ(box.dest_tree(), (Tree{{"a", "file 0644 second"},
                                         {"b", "file 0644 first b"},
                                         {"c", "file 0755 new c"},
                                         {"ro", "file 0444 new"}}));
        struct stat after {};
        ASSERT_EQ(::stat((box.dest() / "a").c_str(), &after), 0);
        // A different inode shows that a new file took over the name rather than the old one being
        // rewritten. "ro" at 0444 is replaced the same way, even though its mode does not let the
        // owner write to it.
        EXPECT_NE(after.st_ino, before.st_ino) << "the new file is a new inode";
        // The buffer is zeroed and longer than the 7 bytes of "first a", so after pread the text
        // is still nul-terminated for EXPECT_STREQ.
        char old[16] = {};
        EXPECT_EQ(::pread(held, old, sizeof old, 0), 7);
        EXPECT_STREQ(old, "first a") << "the file in use was never written to";
        ::close(held);
    }
}

TEST(ExtractArchive, ReportsTheTopLevelEntriesItWrote) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        SCOPED_TRACE(kind == ArchiveKind::Zip ? "zip" : "tar.gz");
        Sandbox box;
        // The first extraction, always from a zip, puts "old" in place, so the list can show that
        // only entries of the new archive are reported.
        ASSERT_EQ(
            error_text(extract_archive(
                box.archive("old.zip",
                            ArchiveBuilder(ArchiveKind::Zip).file("old/veltaro", "1").bytes()),
                box.dest())),
            "<ok>");
        std::vector<std::string> written;
        const char* name = kind == ArchiveKind::Zip ? "new.zip" : "new.tar.gz";
        // The fourth argument receives the names; {} passes the default limits.
        ASSERT_EQ(error_text(extract_archive(box.archive(name, ArchiveBuilder(kind)
                                                                   .dir("b")
                                                                   .file("b/x", "x")
                                                                   .file("./a/y", "y")
                                                                   .file("b/z", "z")
                                                                   .file("top", "t")
                                                                   .bytes()),
                                             box.dest(), {}, &written)),
                  "<ok>");
        // Top-level names come in first-seen order, each once. "b" comes from its folder entry and
        // not again for "b/x" or "b/z"; "a" comes from "./a/y" with the "./" dropped; then "top".
        // "old" is absent.
        EXPECT_EQ(written, (std::vector<std::string>{"b", "a", "top"}));
    }
}

TEST(ExtractTarGz, ALinkReplacesAFileButNotAFolder) {
    Sandbox box;
    ASSERT_EQ(error_text(extract_tar_gz(box.archive("1.tar.gz", ArchiveBuilder(ArchiveKind::TarGz)
                                                                    .file("veltaro", "old")
                                                                    .file("dir/keep", "k")
                                                                    .bytes()),
                                        box.dest())),
              "<ok>");
    ASSERT_EQ(error_text(extract_tar_gz(box.archive("2.tar.gz", ArchiveBuilder(ArchiveKind::TarGz)
                                                                    .file("veltaro-2", "new")
                                                                    .symlink("veltaro", "veltaro-2")
                                                                    .bytes()),
                                        box.dest())),
              "<ok>");
    // The second archive's link takes the place of the regular file "veltaro" that the first
    // archive wrote.
    EXPECT_EQ(testing::describe_one(box.dest() / "veltaro"), "link -> veltaro-2");

    // A link named "dir" would take the place of a folder that holds "dir/keep". The extraction
    // fails instead, naming the link's path, and the folder and its file stay.
    auto r = extract_tar_gz(
        box.archive("3.tar.gz",
                    ArchiveBuilder(ArchiveKind::TarGz).symlink("dir", "veltaro-2").bytes()),
        box.dest());
    EXPECT_EQ(error_text(r), "symlink → " + (box.dest() / "dir").native());
    EXPECT_EQ(testing::describe_one(box.dest() / "dir/keep"), "file 0644 k");
}

TEST(ExtractArchive, DamagedArchivesFailWithTheStepThatBroke) {
    // One sandbox serves all cases, so the empty tree checked after the loop covers every failed
    // extraction into the same destination.
    Sandbox box;
    const std::string d = box.dest().native();
    RawZipEntry bad_crc{"f", "hello", 3, 0100644u << 16, 0, 0, 1, {}};
    RawZipEntry encrypted{"f", "hello", 3, 0100644u << 16, 1, 0, {}, {}};
    RawZipEntry unsupported{"f", "hello", 3, 0100644u << 16, 0, 99, {}, {}};
    RawZipEntry ok{"ok", "fine", 3, 0100644u << 16, 0, 0, {}, {}};
    // Deflate data whose first block has the reserved block type: the entry
    // opens, its data does not decompress.
    std::string bad_deflate =
        raw_zip({ok, RawZipEntry{"f", "hello", 3, 0100644u << 16, 0, 8, {}, {}}});
    // The offset adds a 30-byte local header, the 2-byte name and 4 stored bytes of "ok", then the
    // second 30-byte header and the 1-byte name "f". The write therefore lands on the first byte
    // of f's compressed data.
    bad_deflate[30 + 2 + 4 + 30 + 1] = '\x07';
    // 2000 data bytes span four 512-byte tar blocks, so the cut at 1024 keeps the header and only
    // the first 512 data bytes. The failure then comes while f is being written.
    RawTarEntry file{"f", '0', std::string(2000, 'x'), {}, "0000644", {}};
    std::string bad_checksum = raw_tar({file});
    // Offset 148 is where a tar header's checksum field starts. The case below expects this
    // changed header to fail as a tar entry read.
    bad_checksum[148] = '7';
    std::string truncated_data = raw_tar({file}, false).substr(0, 1024);
    // A symlink entry (type '2') built without a link name.
    std::string no_link = raw_tar({RawTarEntry{"l", '2', {}, {}, "0000777", {}}});
    // A whole tar archive in one gzip member, its trailer (CRC-32, then the
    // length) damaged or missing. The tar reader has all it needs before the
    // trailer; the gzip stream is still read to its end.
    const std::string whole = gzip(raw_tar({RawTarEntry{"ok", '0', "fine", {}, "0000644", {}}}));
    std::string gzip_crc = whole;
    // size-8 is the first byte of the gzip trailer's CRC-32 and size-1 the last byte of its
    // length, so each flip damages only the trailer; gzip_cut drops all 8 trailer bytes.
    gzip_crc[gzip_crc.size() - 8] ^= 0x01;
    std::string gzip_length = whole;
    gzip_length[gzip_length.size() - 1] ^= 0x01;
    const std::string gzip_cut = whole.substr(0, whole.size() - 8);
    // "\x1f\x8b" is the gzip magic, so what follows the sound member begins like a second member
    // and then holds garbage.
    const std::string bad_second_member = whole + "\x1f\x8b" + std::string(30, 'g');
    RawZipEntry deflated_crc{"f", "hello", 3, 0100644u << 16, 0, 8, 7, {}};

    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"garbage.zip", "this is not a zip archive", "parsing zip {archive}"},
        {"crc.zip", raw_zip({ok, bad_crc}), "extract → {dest}/f"},
        {"encrypted.zip", raw_zip({ok, encrypted}), "zip entry 1"},
        {"method.zip", raw_zip({unsupported}), "zip entry 0"},
        {"deflate.zip", bad_deflate, "extract → {dest}/f"},
        {"garbage.tar.gz", "not gzip at all", "reading tar entry"},
        {"plain.tar.gz", raw_tar({file}), "reading tar entry"},
        {"gzipped-garbage.tar.gz", gzip(std::string(600, 'g')), "reading tar entry"},
        {"checksum.tar.gz",
         gzip(raw_tar({RawTarEntry{"first", '0', "x", {}, "0000644", {}}}, false) + bad_checksum),
         "reading tar entry"},
        {"truncated.tar.gz", gzip(truncated_data), "extract → {dest}/f"},
        {"no-link.tar.gz", gzip(no_link), "symlink entry missing link_name"},
        {"gzip-crc.tar.gz", gzip_crc, "reading tar entry"},
        {"gzip-length.tar.gz", gzip_length, "reading tar entry"},
        {"gzip-no-trailer.tar.gz", gzip_cut, "reading tar entry"},
        {"gzip-bad-second-member.tar.gz", bad_second_member, "reading tar entry"},
        {"crc-deflated.zip", raw_zip({ok, deflated_crc}), "extract → {dest}/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = box.archive(c.name, c.bytes);
        std::string want = c.want;
        // "{archive}" is 9 characters and "{dest}" is 6: the counts replace() removes before
        // putting in the real paths.
        if (auto at = want.find("{archive}"); at != std::string::npos) {
            want.replace(at, 9, archive.native());
        }
        if (auto at = want.find("{dest}"); at != std::string::npos)
            want.replace(at, 6, d);
        EXPECT_EQ(error_text(extract_archive(archive, box.dest())), want);
    }
    // Nothing of a failed extraction stays; the branch alone keeps what it
    // wrote, the damaged file included.
    EXPECT_EQ(box.dest_tree(), Tree{});
    // The archive box.archive wrote under "archives" is reused. Writing in place leaves both "ok"
    // and "f", even though f's CRC does not match.
    ASSERT_NE(error_text(extract_zip(box.root() / "archives" / "crc.zip", box.dest())), "<ok>");
    EXPECT_EQ(box.dest_tree(), (Tree{{"f", "file 0644 hello"}, {"ok", "file 0644 fine"}}));

    const auto missing = box.root() / "archives" / "missing.zip";
    // A missing archive fails at opening, before any entry is read, and the message names the
    // format tried.
    EXPECT_EQ(error_text(extract_zip(missing, box.dest())), "opening zip " + missing.native());
    const auto missing_tgz = box.root() / "archives" / "missing.tgz";
    EXPECT_EQ(error_text(extract_tar_gz(missing_tgz, box.dest())),
              "opening tar.gz " + missing_tgz.native());
}

TEST(ExtractTarGz, TheGzipStreamIsOneStreamReadToItsEnd) {
    const std::string tar =
        raw_tar({RawTarEntry{"a", '0', std::string(3000, 'a'), {}, "0000644", {}},
                 RawTarEntry{"b", '0', "b", {}, "0000644", {}}});
    // A sound stream of two entries; damaged flips the first CRC-32 byte of its trailer.
    const std::string whole = gzip(tar);
    std::string damaged = whole;
    damaged[damaged.size() - 8] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
        const char* want;
    } cases[] = {
        // Members one after another, split inside an entry's data.
        {"two members", gzip(tar.substr(0, 1000)) + gzip(tar.substr(1000)), "<ok>"},
        {"bytes after the last member", whole + "not gzip", "<ok>"},
        {"zeros after the last member", whole + std::string(512, '\0'), "<ok>"},
        {"a damaged first of two members", damaged + whole, "reading tar entry"},
        {"a damaged member after the end marker", whole + damaged, "reading tar entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The branch that writes in place checks the stream the same way.
        EXPECT_EQ(error_text(extract_tar_gz(box.archive("t.tar.gz", c.bytes), box.dest())), c.want);
        // Only the successful cases check the tree; failures are judged by their text.
        if (std::string(c.want) == "<ok>") {
            EXPECT_EQ(box.dest_tree(),
                      (Tree{{"a", "file 0644 " + std::string(3000, 'a')}, {"b", "file 0644 b"}}));
        }
    }
}

TEST(ExtractTarGz, AMemberTrailerSplitBetweenTwoReadsIsChecked) {
    // The file is read 128 KiB at a time; a name in the gzip header moves
    // the trailer (CRC-32, length) across that boundary, byte by byte.
    std::string data(100'000, '\0');
    // A linear congruential generator fills the data with bytes deflate can't shrink. This keeps
    // the stream near 100 000 bytes, below the 128 KiB that the name-length sum needs.
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string plain = gzip(raw_tar({RawTarEntry{"f", '0', data, {}, "0000644", {}}}));
    // Byte 3 of a gzip header is its flag byte. With it zero there are no optional fields, so
    // setting 0x08, the name flag, only needs a nul-terminated name after the 10-byte header.
    ASSERT_EQ(plain[3], '\0') << "no header flags";
    for (std::size_t past = 1; past <= 8; ++past) {
        SCOPED_TRACE(past);
        // For past = 3, total is 131075. The name pads named to exactly that length, so the file's
        // last 3 bytes, the end of the trailer's length field, fall in the second read; past = 8
        // puts the whole trailer there.
        const std::size_t total = (128 << 10) + past;
        const std::size_t name = total - plain.size() - 1;
        // Header bytes 4 to 9 are copied unchanged between the new flag byte and the name.
        std::string named = plain.substr(0, 3) + '\x08' + plain.substr(4, 6) +
                            std::string(name, 'n') + '\0' + plain.substr(10);
        ASSERT_EQ(named.size(), total);
        std::string damaged = named;
        damaged[damaged.size() - 8] ^= 0x01;
        Sandbox box;
        EXPECT_EQ(error_text(extract_archive(box.archive("t.tar.gz", named), box.dest())), "<ok>");
        EXPECT_TRUE(veltaro::testing::read_file(box.dest() / "f") == data);
        // The damaged copy extracts into its own folder under the destination, so its failure
        // cannot touch the file just checked.
        EXPECT_EQ(error_text(extract_archive(box.archive("d.tar.gz", damaged), box.dest() / "d")),
                  "reading tar entry");
    }
}

TEST(ExtractArchive, EmptyArchivesExtractAndTheLookupThenFails) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        Sandbox box;
        const auto archive =
            box.archive(kind == ArchiveKind::Zip ? "e.zip" : "e.tgz", ArchiveBuilder(kind).bytes());
        ASSERT_EQ(error_text(extract_archive(archive, box.dest())), "<ok>");
        // An empty archive extracts without error, but the later lookup on the empty destination
        // fails and names the folder it searched.
        auto found = locate_tunnel_binary(box.dest());
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(
            found.error().text(),
            "could not locate veltaro (or legacy veltaro-tunnel) under " + box.dest().native());
    }
}

}  // namespace
}  // namespace veltaro::extract

namespace veltaro::extract {
namespace {

TEST(ExtractArchive, NamesKeepTheirBytesWhateverTheLocale) {
    // The test process runs in the C locale; UTF-8 names still come through.
    Sandbox box;
    // 0x800 is the ZIP flag for a UTF-8 name. The second entry has no flag and holds 0xFF, which
    // is valid in no UTF-8 text. Both must come out byte for byte in the C locale.
    RawZipEntry utf8_flagged{"caf\xC3\xA9", "z", 3, 0100644u << 16, 0x800, 0, {}, {}};
    RawZipEntry raw_bytes{"raw\xFF", "r", 3, 0100644u << 16, 0, 0, {}, {}};
    ASSERT_EQ(error_text(extract_zip(box.archive("n.zip", raw_zip({utf8_flagged, raw_bytes})),
                                     box.dest())),
              "<ok>");
    RawTarEntry tar_raw{"tar\xFE", '0', "t", {}, "0000644", {}};
    ASSERT_EQ(
        error_text(extract_tar_gz(box.archive("n.tgz", gzip(raw_tar({tar_raw}))), box.dest())),
        "<ok>");
    // The expected names are exactly the entries' name bytes, so any conversion on the way would
    // show up as a different key.
    EXPECT_EQ(box.dest_tree(), (Tree{{"caf\xC3\xA9", "file 0644 z"},
                                     {"raw\xFF", "file 0644 r"},
                                     {"tar\xFE", "file 0644 t"}}));
}

}  // namespace
}  // namespace veltaro::extract
