#pragma once
// Test archives built at test time.
//
// `ArchiveBuilder` / `ArchiveWriter` use the libarchive writer and make ZIP or
// gzip-compressed tar archives with entries of every kind, their paths stored
// exactly as given ("../x", "/etc/x" included). `raw_zip` and `raw_tar` write
// the bytes by hand for the forms that writer refuses or normalises (host
// system and attributes of a ZIP entry, encryption flags, wrong checksums,
// lying sizes, arbitrary tar type bytes and header fields). All of them throw
// std::runtime_error when something can't be written; they are fixtures.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::testing {

enum class ArchiveKind { Zip, TarGz };

struct ArchiveEntry {
    enum class Type { File, Directory, Symlink, HardLink, Fifo, CharDevice, BlockDevice };
    Type type = Type::File;
    std::string path;      // stored unchanged
    std::string data;      // contents of a file (ZIP: also what a link entry holds)
    std::string link;      // target of a symbolic or hard link
    unsigned mode = 0644;  // permission bits
};

// Streams entries into an archive file; nothing is held in memory beyond one
// entry. `close` (or the destructor) writes the end of the archive.
class ArchiveWriter {
  public:
    ArchiveWriter(ArchiveKind kind, const std::filesystem::path& file);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    void add(const ArchiveEntry& entry);
    // A regular file whose `size` bytes come from `fill(buffer, offset)`
    // chunk by chunk, for large entries.
    void add_file_streamed(const std::string& path, std::uint64_t size, unsigned mode,
                           void (*fill)(std::string& chunk, std::uint64_t offset, void* ctx),
                           void* ctx);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Collects entries and writes them as one archive.
class ArchiveBuilder {
  public:
    explicit ArchiveBuilder(ArchiveKind kind) : kind_(kind) {}

    ArchiveBuilder& file(std::string path, std::string data, unsigned mode = 0644);
    ArchiveBuilder& dir(std::string path, unsigned mode = 0755);
    ArchiveBuilder& symlink(std::string path, std::string target);
    ArchiveBuilder& hardlink(std::string path, std::string target);
    ArchiveBuilder& fifo(std::string path);
    ArchiveBuilder& char_device(std::string path);
    ArchiveBuilder& block_device(std::string path);
    ArchiveBuilder& add(ArchiveEntry entry);

    // The archive's bytes.
    std::string bytes() const;
    // Writes the archive to `file` and returns `file`.
    std::filesystem::path write(const std::filesystem::path& file) const;

  private:
    ArchiveKind kind_;
    std::vector<ArchiveEntry> entries_;
};

// One hand-written ZIP entry (local header, data, central-directory record).
struct RawZipEntry {
    std::string name;  // raw bytes, NUL and backslashes allowed
    std::string data;
    std::uint8_t system = 3;  // host of "version made by": 3 Unix, 0 DOS
    std::uint32_t external_attributes = 0100644u << 16;
    std::uint16_t flags = 0;  // bit 0: encrypted, bit 11: UTF-8 name
    // 0 stored; 8 deflate (written as uncompressed deflate blocks); any other
    // value labels the stored bytes with that (unsupported) method.
    std::uint16_t method = 0;
    std::optional<std::uint32_t> crc;                // instead of the real CRC-32
    std::optional<std::uint32_t> uncompressed_size;  // instead of the real size
};
std::string raw_zip(const std::vector<RawZipEntry>& entries);

// One hand-written ustar header and its data.
struct RawTarEntry {
    std::string name;  // at most 100 bytes
    char type = '0';
    std::string data;
    std::string link;                         // linkname field, at most 100 bytes
    std::string mode_field = "0000644";       // stored as given (may be junk)
    std::optional<std::uint64_t> size_field;  // instead of data.size()
};
// An uncompressed tar stream; `end_marker` adds the two zero blocks.
std::string raw_tar(const std::vector<RawTarEntry>& entries, bool end_marker = true);

// `bytes` as one gzip member.
std::string gzip(std::string_view bytes);

// CRC-32 (the ZIP and gzip checksum).
std::uint32_t crc32(std::string_view bytes);

// Writes `bytes` to `file` and returns `file`.
std::filesystem::path write_bytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace veltaro::testing
