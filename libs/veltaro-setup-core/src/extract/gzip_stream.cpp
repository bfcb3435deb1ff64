#include "extract/gzip_stream.hpp"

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

Result<bool> GzipStream::fill() {
    if (file_ended_)
        return false;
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
        z_.avail_in = static_cast<uInt>(unread + static_cast<std::size_t>(n));
        if (n == 0)
            file_ended_ = true;
        return n > 0;
    }
}

Result<std::string_view> GzipStream::next() {
    if (!initialised_) {
        // 15 window bits, plus 16: a gzip wrapper, whose trailer (the CRC-32
        // and length of its data) inflate checks where a member ends.
        if (::inflateInit2(&z_, 15 + 16) != Z_OK)
            return Error("cannot start the gzip decompressor");
        initialised_ = true;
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
            if (member_ended_ && ::inflateReset(&z_) != Z_OK)
                return Error("cannot restart the gzip decompressor");
            started_ = true;
            member_ended_ = false;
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
        if (r == Z_STREAM_END) {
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
