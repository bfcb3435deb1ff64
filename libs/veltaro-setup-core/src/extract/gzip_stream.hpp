#pragma once
// A gzip-compressed file read as the one stream it holds, decompressed by
// zlib, so that the tar reader gets plain bytes and the stream can be read
// to its very end: each member's CRC-32 and length are checked where it
// ends (a header's optional CRC-16 is not checked). Members
// that follow one another are one stream; bytes after the last member that
// don't begin another one are ignored, as gzip does.

#include "veltaro/base/error.hpp"

#include <zlib.h>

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

    int fd_;
    z_stream z_{};
    bool initialised_ = false;
    bool started_ = false;       // the first member's magic was seen
    bool member_ended_ = false;  // between members
    bool ended_ = false;
    bool file_ended_ = false;
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
};

}  // namespace veltaro::extract::detail
