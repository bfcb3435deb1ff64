#include "extract/gzip_stream.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltaro::extract::detail {

namespace {

constexpr std::size_t kInputBlock = 128 * 1024;
constexpr std::size_t kOutputBlock = 256 * 1024;
constexpr unsigned char kMagic[] = {0x1f, 0x8b};

}  // namespace

GzipStream::GzipStream(int fd) : fd_(fd), in_(kInputBlock), out_(kOutputBlock) {}

GzipStream::~GzipStream() {
    if (initialised_)
        ::inflateEnd(&z_);
}

void GzipStream::note_taken() {
    if (z_.next_in == nullptr)
        return;  // nothing read yet
    const unsigned char* from = noted_ != nullptr ? noted_ : in_.data();
    const std::size_t n = static_cast<std::size_t>(z_.next_in - from);
    if (n >= taken_.size()) {
        std::memcpy(taken_.data(), z_.next_in - taken_.size(), taken_.size());
    } else if (n > 0) {
        std::memmove(taken_.data(), taken_.data() + n, taken_.size() - n);
        std::memcpy(taken_.data() + taken_.size() - n, from, n);
    }
    noted_ = z_.next_in;
}

Result<void> GzipStream::check_trailer() {
    note_taken();
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(taken_[at]) |
               static_cast<std::uint32_t>(taken_[at + 1]) << 8 |
               static_cast<std::uint32_t>(taken_[at + 2]) << 16 |
               static_cast<std::uint32_t>(taken_[at + 3]) << 24;
    };
    // The words of zlib's own checks.
    if (le32(0) != crc_)
        return Error("incorrect data check");
    if (le32(4) != static_cast<std::uint32_t>(length_))
        return Error("incorrect length check");
    return {};
}

Result<bool> GzipStream::fill() {
    if (file_ended_)
        return false;
    note_taken();
    // Keep what is unread at the front.
    const std::size_t unread = z_.avail_in;
    if (unread > 0 && z_.next_in != in_.data())
        std::memmove(in_.data(), z_.next_in, unread);
    for (;;) {
        const ssize_t n = ::read(fd_, in_.data() + unread, in_.size() - unread);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(os_error_text(errno));
        z_.next_in = in_.data();
        noted_ = in_.data();
        z_.avail_in = static_cast<uInt>(unread + static_cast<std::size_t>(n));
        if (n == 0)
            file_ended_ = true;
        return n > 0;
    }
}

Result<std::string_view> GzipStream::next() {
    if (!initialised_) {
        // 15 window bits, plus 16: a gzip wrapper, whose trailer is checked.
        if (::inflateInit2(&z_, 15 + 16) != Z_OK)
            return Error("cannot start the gzip decompressor");
        initialised_ = true;
        // The trailer is checked here, with a faster CRC-32.
        if (::inflateValidate(&z_, 0) != Z_OK)
            return Error("cannot start the gzip decompressor");
    }
    while (!ended_) {
        if (!started_ || member_ended_) {
            // A member begins here, or the stream has ended.
            while (z_.avail_in < sizeof kMagic) {
                VELTARO_TRY(bool more, fill());
                if (!more)
                    break;
            }
            const bool magic =
                z_.avail_in >= sizeof kMagic && std::memcmp(z_.next_in, kMagic, sizeof kMagic) == 0;
            if (!magic) {
                if (!started_)
                    return Error("not a gzip stream");
                ended_ = true;  // what follows the last member is not read
                break;
            }
            if (member_ended_ && (::inflateReset(&z_) != Z_OK || ::inflateValidate(&z_, 0) != Z_OK))
                return Error("cannot restart the gzip decompressor");
            started_ = true;
            member_ended_ = false;
            crc_ = 0;
            length_ = 0;
        }
        if (z_.avail_in == 0) {
            VELTARO_TRY(bool more, fill());
            if (!more)
                return Error("the gzip stream ends early");
        }
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        const int r = ::inflate(&z_, Z_NO_FLUSH);
        const std::size_t produced = out_.size() - z_.avail_out;
        crc_ = libdeflate_crc32(crc_, out_.data(), produced);
        length_ += produced;
        if (r == Z_STREAM_END) {
            VELTARO_TRY_VOID(check_trailer());
            member_ended_ = true;
        } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
            return Error(z_.msg != nullptr ? z_.msg : "damaged gzip data");
        } else if (r == Z_MEM_ERROR) {
            return Error("out of memory while decompressing");
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            return Error("the gzip decompressor failed");
        }
        if (produced > 0)
            return std::string_view(reinterpret_cast<const char*>(out_.data()), produced);
    }
    return std::string_view();
}

Result<void> GzipStream::finish() {
    for (;;) {
        VELTARO_TRY(std::string_view piece, next());
        if (piece.empty())
            return {};
    }
}

}  // namespace veltaro::extract::detail
