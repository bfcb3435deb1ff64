#pragma once
// A gzip-compressed file read as the one stream it holds, decompressed by
// zlib, so that the tar reader gets plain bytes and the stream can be read
// to its very end: each member's CRC-32 and length are checked where it
// ends (the CRC-32 computed by libdeflate, which is several times faster
// than zlib's own; a header's optional CRC-16 is not checked). Members
// that follow one another are one stream; bytes after the last member that
// don't begin another one are ignored, as gzip does.

#include "veltaro/base/error.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veltaro::extract::detail {

class GzipStream {
  public:
    // Reads from `fd`, which the caller keeps open.
    explicit GzipStream(int fd);
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The next piece of the stream, valid until the next call; empty at its
    // end. Fails with "not a gzip stream", zlib's reason for damaged data
    // ("incorrect data check" for a wrong CRC-32, "incorrect length check",
    // ...), "the gzip stream ends early", or the system's reason for a read.
    Result<std::string_view> next();

    // Reads what is left of the stream, checking it as `next` does.
    Result<void> finish();

  private:
    // Reads more of the file behind what is unread; false at its end.
    Result<bool> fill();
    // Keeps the last bytes inflate took from the input, up to `z_.next_in`.
    void note_taken();
    // The member that just ended against its trailer.
    Result<void> check_trailer();

    int fd_;
    z_stream z_{};
    bool initialised_ = false;
    bool started_ = false;       // the first member's magic was seen
    bool member_ended_ = false;  // between members
    bool ended_ = false;
    bool file_ended_ = false;
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
    // Of the member being read: the CRC-32 and the length of its data.
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    // The last eight bytes taken from the input (a member's trailer once it
    // ends), and how much of `in_` is noted in them.
    std::array<unsigned char, 8> taken_{};
    const unsigned char* noted_ = nullptr;
};

}  // namespace veltaro::extract::detail
