/*
 * Builds archives for tests in three ways: through libarchive, either streamed into a file by
 * ArchiveWriter or collected in memory by ArchiveBuilder; byte by byte, where raw_zip and raw_tar
 * write each header field themselves; and as a single gzip stream. Both libarchive paths share
 * new_writer, write_entry and the Sink callbacks, so an entry comes out the same whether it goes
 * to a file or to a string. The raw writers let a test set the CRC, the sizes, the flags and the
 * mode text as it likes. Every failure is thrown as std::runtime_error.
 */
#include "veltaro/testing/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace veltaro::testing {

namespace fs = std::filesystem;

namespace {

// Joins the step that failed with libarchive's message for `a`, or with "unknown error" when there
// is no archive or no message.
[[noreturn]] void fail(struct archive* a, const std::string& what) {
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    throw std::runtime_error(what + ": " + (text != nullptr ? text : "unknown error"));
}

// Where the writer's bytes go: a file or a string.
struct Sink {
    std::FILE* file = nullptr;
    std::string* memory = nullptr;
};

la_ssize_t sink_write(struct archive*, void* ctx, const void* buf, size_t size) {
    auto* sink = static_cast<Sink*>(ctx);
    // The memory target is checked first and always takes the whole buffer; a short fwrite returns
    // -1, which libarchive treats as a failed write.
    if (sink->memory != nullptr) {
        sink->memory->append(static_cast<const char*>(buf), size);
        return static_cast<la_ssize_t>(size);
    }
    if (std::fwrite(buf, 1, size, sink->file) != size)
        return -1;
    return static_cast<la_ssize_t>(size);
}

int sink_close(struct archive*, void* ctx) {
    auto* sink = static_cast<Sink*>(ctx);
    // Closes the file once and clears the pointer, so a second close call does nothing; a memory
    // sink has nothing to close.
    if (sink->file != nullptr) {
        int r = std::fclose(sink->file);
        sink->file = nullptr;
        return r == 0 ? ARCHIVE_OK : ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

void put_le16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
// Little-endian, low half first: 0x12345678 becomes the bytes 78 56 34 12.
void put_le32(std::string& out, std::uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

// Deflate data made of uncompressed ("stored") blocks.
std::string stored_deflate(std::string_view data) {
    // Each block is one header byte (1 on the final block, 0 otherwise), LEN, then NLEN as the
    // one's complement of LEN, then up to 65535 raw bytes. For example, 70000 bytes become a block
    // of 65535 followed by a final block of 4465. Because the loop is do-while, empty data still
    // yields one final block with LEN 0.
    std::string out;
    std::size_t pos = 0;
    do {
        std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
        bool last = pos + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        put_le16(out, static_cast<std::uint32_t>(n));
        put_le16(out, static_cast<std::uint32_t>(~n & 0xffff));
        out.append(data.substr(pos, n));
        pos += n;
    } while (pos < data.size());
    return out;
}

// Only value.size() bytes are overwritten, so the rest of the field keeps the header's NUL fill.
// The widths passed are one less than the field for the numeric fields, which keeps a terminating
// NUL.
void put_field(std::string& header, std::size_t offset, std::size_t width, std::string_view value) {
    if (value.size() > width)
        throw std::runtime_error("tar field too long: " + std::string(value));
    header.replace(offset, value.size(), value);
}

// Fills the digits from the right and drops three bits per digit; octal(8, 3) gives "010". Bits
// left over after the last digit mean the value does not fit, and the function throws.
std::string octal(std::uint64_t v, std::size_t digits) {
    std::string s(digits, '0');
    for (std::size_t i = digits; i-- > 0; v >>= 3)
        s[i] = static_cast<char>('0' + (v & 7));
    if (v != 0)
        throw std::runtime_error("value too large for a tar field");
    return s;
}

}  // namespace

// closed is set once close() has been tried, so the destructor does not close again.
struct ArchiveWriter::Impl {
    struct archive* a = nullptr;
    Sink sink;
    ArchiveKind kind;
    bool closed = false;
};

static struct archive* new_writer(ArchiveKind kind) {
    struct archive* a = archive_write_new();
    if (a == nullptr)
        throw std::runtime_error("archive_write_new failed");
    // A kind other than Zip gets the restricted pax tar format, and only TarGz also gets the gzip
    // filter.
    int r = kind == ArchiveKind::Zip ? archive_write_set_format_zip(a)
                                     : archive_write_set_format_pax_restricted(a);
    if (r != ARCHIVE_OK)
        fail(a, "setting the archive format");
    if (kind == ArchiveKind::TarGz && archive_write_add_filter_gzip(a) != ARCHIVE_OK) {
        fail(a, "adding the gzip filter");
    }
    // Without this, libarchive pads the last block to its block size, and the output would end in
    // extra zero bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    return a;
}

// The file is opened before the libarchive writer exists, and sink_close closes it when the
// archive is closed.
ArchiveWriter::ArchiveWriter(ArchiveKind kind, const fs::path& file) : impl_(new Impl) {
    impl_->kind = kind;
    impl_->sink.file = std::fopen(file.c_str(), "wb");
    if (impl_->sink.file == nullptr)
        throw std::runtime_error("cannot create " + file.string());
    impl_->a = new_writer(kind);
    if (archive_write_open(impl_->a, &impl_->sink, nullptr, sink_write, sink_close) != ARCHIVE_OK) {
        fail(impl_->a, "opening " + file.string());
    }
}

ArchiveWriter::~ArchiveWriter() {
    // Any exception from close is swallowed here, because a destructor must not throw; call
    // close() directly to see the failure.
    if (!impl_->closed) {
        try {
            close();
        } catch (...) {
        }
    }
    archive_write_free(impl_->a);
}

void ArchiveWriter::close() {
    // Set before closing, so the destructor does not retry a close that has already failed.
    impl_->closed = true;
    if (archive_write_close(impl_->a) != ARCHIVE_OK)
        fail(impl_->a, "closing the archive");
}

static void write_entry(struct archive* a, const ArchiveEntry& e) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed mtime, so an entry does not depend on when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    // Size 0 by default, so only File entries declare data. A hard link stays a regular file of
    // size 0 that points at its target.
    archive_entry_set_size(entry, 0);
    using Type = ArchiveEntry::Type;
    switch (e.type) {
        case Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case Type::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case Type::HardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case Type::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case Type::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case Type::BlockDevice:
            archive_entry_set_filetype(entry, AE_IFBLK);
            archive_entry_set_rdev(entry, makedev(7, 0));
            break;
    }
    int r = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK)
        fail(a, "writing the header of " + e.path);
    // An empty file needs no data call, and only File entries write data at all.
    if (e.type == Type::File && !e.data.empty()) {
        if (archive_write_data(a, e.data.data(), e.data.size()) !=
            static_cast<la_ssize_t>(e.data.size())) {
            fail(a, "writing the data of " + e.path);
        }
    }
}

void ArchiveWriter::add(const ArchiveEntry& entry) {
    write_entry(impl_->a, entry);
}

void ArchiveWriter::add_file_streamed(const std::string& path, std::uint64_t size, unsigned mode,
                                      void (*fill)(std::string&, std::uint64_t, void*), void* ctx) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    int r = archive_write_header(impl_->a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK)
        fail(impl_->a, "writing the header of " + path);
    std::string chunk;
    // fill is given the offset written so far and may return any amount. Extra bytes are trimmed:
    // with size 10 and 4 bytes per call, the chunks are 4, 4, then 2. An empty chunk throws,
    // because otherwise the loop would never end.
    for (std::uint64_t offset = 0; offset < size;) {
        chunk.clear();
        fill(chunk, offset, ctx);
        if (chunk.size() > size - offset)
            chunk.resize(size - offset);
        if (chunk.empty())
            throw std::runtime_error("fill produced no data for " + path);
        if (archive_write_data(impl_->a, chunk.data(), chunk.size()) !=
            static_cast<la_ssize_t>(chunk.size())) {
            fail(impl_->a, "writing the data of " + path);
        }
        offset += chunk.size();
    }
}

// Entries are only stored here and are written in the order they were added when bytes() runs;
// each helper returns the builder so calls can be chained.
ArchiveBuilder& ArchiveBuilder::add(ArchiveEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}
ArchiveBuilder& ArchiveBuilder::file(std::string path, std::string data, unsigned mode) {
    return add({ArchiveEntry::Type::File, std::move(path), std::move(data), {}, mode});
}
ArchiveBuilder& ArchiveBuilder::dir(std::string path, unsigned mode) {
    return add({ArchiveEntry::Type::Directory, std::move(path), {}, {}, mode});
}
// Symlinks are given mode 0777, and the other kinds without an explicit mode are given 0644.
ArchiveBuilder& ArchiveBuilder::symlink(std::string path, std::string target) {
    return add({ArchiveEntry::Type::Symlink, std::move(path), {}, std::move(target), 0777});
}
ArchiveBuilder& ArchiveBuilder::hardlink(std::string path, std::string target) {
    return add({ArchiveEntry::Type::HardLink, std::move(path), {}, std::move(target), 0644});
}
ArchiveBuilder& ArchiveBuilder::fifo(std::string path) {
    return add({ArchiveEntry::Type::Fifo, std::move(path), {}, {}, 0644});
}
ArchiveBuilder& ArchiveBuilder::char_device(std::string path) {
    return add({ArchiveEntry::Type::CharDevice, std::move(path), {}, {}, 0644});
}
ArchiveBuilder& ArchiveBuilder::block_device(std::string path) {
    return add({ArchiveEntry::Type::BlockDevice, std::move(path), {}, {}, 0644});
}

// Builds the whole archive again in memory on each call, so the builder can keep being changed and
// read again.
std::string ArchiveBuilder::bytes() const {
    std::string out;
    Sink sink;
    sink.memory = &out;
    struct archive* a = new_writer(kind_);
    if (archive_write_open(a, &sink, nullptr, sink_write, sink_close) != ARCHIVE_OK) {
        fail(a, "opening the archive in memory");
    }
    try {
        for (const ArchiveEntry& e : entries_)
            write_entry(a, e);
        if (archive_write_close(a) != ARCHIVE_OK)
            fail(a, "closing the archive");
    } catch (...) {
        archive_write_free(a);
        throw;
    }
    archive_write_free(a);
    return out;
}

fs::path ArchiveBuilder::write(const fs::path& file) const {
    return write_bytes(file, bytes());
}

std::uint32_t crc32(std::string_view bytes) {
    // The table is built once, on first use, from the reflected polynomial of the CRC-32 used by
    // zip and gzip.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starts from all ones and inverts at the end, as standard CRC-32 does.
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes)
        c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const RawZipEntry& e : entries) {
        // Method 8 gets a deflate stream made of stored blocks, so nothing is compressed; any
        // other method writes the data as it is.
        const std::string body = e.method == 8 ? stored_deflate(e.data) : e.data;
        // The CRC and the uncompressed size default to the true values but can be overridden, so a
        // test can declare wrong ones; the compressed size always matches the body written.
        const std::uint32_t crc = e.crc.value_or(crc32(e.data));
        const std::uint32_t usize =
            e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        // The local header's offset is kept, because the central directory entry points back to
        // it.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto name_len = static_cast<std::uint32_t>(e.name.size());

        put_le32(out, 0x04034b50);
        put_le16(out, 20);  // version needed
        put_le16(out, e.flags);
        put_le16(out, e.method);
        put_le16(out, 0);     // time
        put_le16(out, 0x21);  // date (1980-01-01)
        put_le32(out, crc);
        put_le32(out, static_cast<std::uint32_t>(body.size()));
        put_le32(out, usize);
        put_le16(out, name_len);
        put_le16(out, 0);  // extra length
        out += e.name;
        out += body;

        put_le32(central, 0x02014b50);
        // The high byte of "version made by" holds e.system, which, together with the external
        // attributes, decides how readers interpret the entry's mode bits.
        put_le16(central, (static_cast<std::uint32_t>(e.system) << 8) | 20);
        put_le16(central, 20);
        put_le16(central, e.flags);
        put_le16(central, e.method);
        put_le16(central, 0);
        put_le16(central, 0x21);
        put_le32(central, crc);
        put_le32(central, static_cast<std::uint32_t>(body.size()));
        put_le32(central, usize);
        put_le16(central, name_len);
        put_le16(central, 0);  // extra
        put_le16(central, 0);  // comment
        put_le16(central, 0);  // disk
        put_le16(central, 0);  // internal attributes
        put_le32(central, e.external_attributes);
        put_le32(central, offset);
        central += e.name;
    }
    // The central directory follows the last local entry, and the end record gives its size, its
    // offset and the entry count, twice.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put_le32(out, 0x06054b50);
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, static_cast<std::uint32_t>(entries.size()));
    put_le16(out, static_cast<std::uint32_t>(entries.size()));
    put_le32(out, static_cast<std::uint32_t>(central.size()));
    put_le32(out, cd_offset);
    put_le16(out, 0);
    return out;
}

std::string raw_tar(const std::vector<RawTarEntry>& entries, bool end_marker) {
    std::string out;
    for (const RawTarEntry& e : entries) {
        std::string header(512, '\0');
        put_field(header, 0, 100, e.name);
        put_field(header, 100, 7, e.mode_field);
        put_field(header, 108, 7, "0001750");
        put_field(header, 116, 7, "0001750");
        // size_field can declare a size different from the data; the data is written as given
        // either way.
        put_field(header, 124, 11, octal(e.size_field.value_or(e.data.size()), 11));
        put_field(header, 136, 11, "15275207400");
        header[156] = e.type;
        put_field(header, 157, 100, e.link);
        header.replace(257, 6, std::string_view("ustar\0", 6));
        header.replace(263, 2, "00");
        put_field(header, 265, 32, "user");
        put_field(header, 297, 32, "user");
        // The checksum is the sum of all header bytes with its own field taken as eight spaces; it
        // is then written as six octal digits, a NUL and a space.
        header.replace(148, 8, "        ");
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        header.replace(148, 8, octal(sum, 6) + std::string("\0 ", 2));
        out += header;
        out += e.data;
        // Pads the data to the next 512-byte boundary: 600 bytes get 424 bytes of padding, and 512
        // bytes get none.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks end the archive; leaving them out gives a tar stream that stops without an
    // end marker.
    if (end_marker)
        out.append(1024, '\0');
    return out;
}

std::string gzip(std::string_view bytes) {
    std::string out;
    Sink sink;
    sink.memory = &out;
    struct archive* a = archive_write_new();
    // The raw format writes the single entry's data with no archive structure around it, so the
    // output is just a gzip stream of `bytes`.
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_format_raw(a) != ARCHIVE_OK) {
        fail(a, "setting up gzip");
    }
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &sink, nullptr, sink_write, sink_close) != ARCHIVE_OK) {
        fail(a, "opening gzip output");
    }
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    int r = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK)
        fail(a, "gzip header");
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) !=
                              static_cast<la_ssize_t>(bytes.size())) {
        fail(a, "gzip data");
    }
    if (archive_write_close(a) != ARCHIVE_OK)
        fail(a, "closing gzip");
    archive_write_free(a);
    return out;
}

fs::path write_bytes(const fs::path& file, std::string_view bytes) {
    // The stream state is checked after close, so a failure to open, write or flush all end in the
    // same exception.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("writing " + file.string());
    return file;
}

}  // namespace veltaro::testing
