/*
 * Turns a gzip file read from a descriptor into pieces of plain bytes. `next` refills the input
 * with `fill`, looks for a member's magic at each member start, inflates up to one output block,
 * counts it against the unpacked cap and folds it into a CRC-32. At a member's end it checks the
 * trailer itself with `check_trailer`. `fill` keeps the last eight consumed bytes in front of the
 * unread ones, which is where `check_trailer` finds the trailer. Cap and cancel errors are kept by
 * `stop`, so every later `next` returns them again; `finish` just drains `next`.
 */
#include "extract/gzip_stream.hpp"

#include "extract/dest_tree.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltaro::extract::detail {

namespace {

constexpr std::size_t kInputBlock = 128 * 1024;
// The largest piece `next` hands out.
constexpr std::size_t kOutputBlock = 256 * 1024;
constexpr unsigned char kMagic[] = {0x1f, 0x8b};
// A member's trailer: the CRC-32 of its data, then its length modulo 2^32,
// both little-endian.
constexpr std::size_t kTrailer = 8;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

GzipStream::GzipStream(int fd, const Limits& limits)
    : fd_(fd), limits_(limits), in_(kTrailer + kInputBlock), out_(kOutputBlock) {
    // Starting eight bytes in lets `fill` copy from `next_in - kTrailer` before anything was read
    // without leaving the buffer.
    z_.next_in = in_.data() + kTrailer;
    z_.avail_in = 0;
}

GzipStream::~GzipStream() {
    if (initialised_)
        ::inflateEnd(&z_);
}

Result<bool> GzipStream::fill() {
    if (file_ended_)
        return false;
    // Keep what is unread at the front, behind the eight bytes taken last:
    // a member whose trailer spans two reads still has it whole.
    const std::size_t kept = kTrailer + z_.avail_in;
    // The regions can overlap, hence memmove; with 1 byte unread, kept is 9: the 8 consumed bytes
    // plus that one move to the front.
    std::memmove(in_.data(), z_.next_in - kTrailer, kept);
    for (;;) {
        const ssize_t n = ::read(fd_, in_.data() + kept, in_.size() - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(os_error_text(errno));
        z_.next_in = in_.data() + kTrailer;
        // Unread bytes now sit after the kept eight; with kept 9 and a read of 100 bytes, avail_in
        // becomes 101.
        z_.avail_in = static_cast<uInt>(kept - kTrailer + static_cast<std::size_t>(n));
        // A zero read ends the file for good, so later calls return false without reading.
        if (n == 0)
            file_ended_ = true;
        return n > 0;
    }
}

Result<void> GzipStream::check_trailer() const {
    // zlib's words for its own checks, which it is told to skip.
    const unsigned char* trailer = z_.next_in - kTrailer;
    // At Z_STREAM_END inflate has just consumed the trailer, so it is the eight bytes behind
    // `next_in`.
    if (le32(trailer) != crc_)
        return Error("incorrect data check");
    // The length is compared modulo 2^32, as the trailer stores it.
    if (le32(trailer + 4) != static_cast<std::uint32_t>(length_))
        return Error("incorrect length check");
    return {};
}

Result<std::string_view> GzipStream::stop(Error why) {
    // Kept so that each later `next` returns this same error.
    stopped_ = why;
    return why;
}

Result<std::string_view> GzipStream::next() {
    if (stopped_)
        return *stopped_;
    if (!initialised_) {
        // 15 window bits, plus 16: a gzip wrapper. Its trailer is checked
        // here, with a faster CRC-32 than inflate's.
        if (::inflateInit2(&z_, 15 + 16) != Z_OK)
            return Error("cannot start the gzip decompressor");
        initialised_ = true;
        // Turns off zlib's own check so that the CRC-32 is computed only once, by libdeflate.
        if (::inflateValidate(&z_, 0) != Z_OK)
            return Error("cannot start the gzip decompressor");
    }
    while (!ended_) {
        if (auto cancelled = check_cancel(limits_); !cancelled)
            return stop(std::move(cancelled).error());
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
            // Only between members; the first member starts from the fresh init above.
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
        inflated_ += produced;
        // The count runs over all members; with a cap of 1000, 900 bytes so far and a piece of 200
        // fail at 1100, and the piece is not returned.
        if (inflated_ > limits_.max_unpacked_bytes) {
            return stop(make_error("the gzip stream inflates to more than {} bytes, {}",
                                   limits_.max_unpacked_bytes,
                                   over_the_limit(limits_.max_unpacked_bytes, 0)));
        }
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
        // A call that only consumed header bytes produces nothing and loops again.
        if (produced > 0)
            return std::string_view(reinterpret_cast<const char*>(out_.data()), produced);
    }
    // Once `ended_` is set, every call returns this empty view.
    return std::string_view();
}

Result<void> GzipStream::finish() {
    for (;;) {
        // Drains through `next`, so trailers, the cap and cancel still apply to the rest.
        VELTARO_TRY(std::string_view piece, next());
        if (piece.empty())
            return {};
    }
}

}  // namespace veltaro::extract::detail
