#pragma once
// A gzip-compressed file read as the one stream it holds, decompressed by
// zlib, so that the tar reader gets plain bytes and the stream can be read
// to its very end: each member's CRC-32 and length are checked where it
// ends, the CRC-32 computed by libdeflate over what zlib inflates (with the
// processor's carry-less multiply where it has one, many times faster than
// zlib's own; a header's optional CRC-16 is not checked). Members that
// follow one another are one stream; bytes after the last member that don't
// begin another one are ignored, as gzip does.
//
// Every byte inflated counts against the extraction's cap on unpacked
// bytes, those read after the tar's end marker included, and its cancel
// flag is read before each piece is inflated.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veltaro::extract::detail {

class GzipStream {
  public:
    // Reads from `fd`, which the caller keeps open, within `limits`
    // (`max_unpacked_bytes`, `cancel`).
    GzipStream(int fd, const Limits& limits);
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The next piece of the stream (at most 256 KiB), valid until the next
    // call; empty at its end. Fails with "not a gzip stream", zlib's reason
    // for damaged data, "incorrect data check" (a member's CRC-32),
    // "incorrect length check", "the gzip stream ends early", the system's
    // reason for a read, or, recorded in `stopped`, "the gzip stream
    // inflates to more than {max} bytes, over the limit of {max} unpacked"
    // (the cap in its text form) or "install cancelled by operator".
    Result<std::string_view> next();

    // Reads what is left of the stream, checking it as `next` does.
    Result<void> finish();

    // The error that stopped the stream on the extraction's own account (the
    // cap, a cancel), which stands as it is whatever step of the tar reader
    // met it; nothing when the stream did not stop so.
    const std::optional<Error>& stopped() const { return stopped_; }

  private:
    // Reads more of the file behind what is unread; false at its end.
    Result<bool> fill();
    // The member that just ended against its trailer.
    Result<void> check_trailer() const;
    Result<std::string_view> stop(Error why);

    int fd_;
    Limits limits_;
    z_stream z_{};
    bool initialised_ = false;
    bool started_ = false;       // the first member's magic was seen
    bool member_ended_ = false;  // between members
    bool ended_ = false;
    bool file_ended_ = false;
    // The input: the eight bytes taken last (a member's trailer once it has
    // ended), then what is unread.
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
    // Of the member being read: the CRC-32 and the length of its data.
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    // Of the whole stream.
    std::uint64_t inflated_ = 0;
    std::optional<Error> stopped_;
};

}  // namespace veltaro::extract::detail
