#include "veltaro/setup_core/asset_resolver.hpp"

#include "veltaro/base/http.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/status_text.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace veltaro::asset_resolver {

// Found by the record reader through argument-dependent lookup.
Result<void> read_value(const record_reader::View& v, ArtifactHealth& out) {
    return record_reader::read_struct(
        v, "ArtifactHealth",
        {
            record_reader::required("tag", out.tag),
            record_reader::required({"target", "flavour", "platform"}, out.target),
            record_reader::required("filename", out.filename),
            record_reader::required("size", out.size),
            record_reader::defaulted("digest", out.digest),
            record_reader::required("uri", out.uri),
        });
}

Result<ArtifactHealth> artifact_health_from_json(std::string_view body) {
    return record_reader::read_json_text<ArtifactHealth>(body);
}

namespace {

constexpr const char* kClientSetup = "building the HTTP client";

// How long the transfer must have been quiet before its periodic tick reads
// the cancel flag: long enough that the ticks right after a chunk (or the
// last one) leave the flag to the next chunk, short enough that a stalled
// transfer ends well within two seconds of a cancellation.
constexpr std::chrono::milliseconds kQuietBeforeTickCancel{500};

using utf8::display;

// The staging file while the body arrives. Chunks are gathered in a buffer
// and handed to the system in large writes. Whatever is buffered is handed
// over when the download ends, whether it succeeded or not, so a failed or
// cancelled download leaves every chunk written before the failure in the
// file.
class StagingFile {
  public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    explicit StagingFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagingFile() {
        // Only reached on a failure: keep what was written, best effort.
        if (fd_ >= 0) {
            (void)drain();
            ::close(fd_);
        }
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    bool is_open() const { return fd_ >= 0; }

    Result<void> open() {
        // 0644: whatever the umask, nobody but the owner may write the file
        // that is verified and then unpacked or installed.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            return Error(os_error_text(errno)).context("creating staging file {}", display(path_));
        }
        // A file left by an earlier run keeps its mode through O_TRUNC.
        struct stat st {};
        if (::fstat(fd_, &st) != 0 ||
            ((st.st_mode & 022) != 0 && ::fchmod(fd_, st.st_mode & 07755) != 0)) {
            const int err = errno;
            discard();
            return Error(os_error_text(err)).context("creating staging file {}", display(path_));
        }
        buffer_.reserve(kBufferSize);
        return {};
    }

    // Takes all of `chunk`.
    Result<void> write(std::string_view chunk) {
        if (buffer_.size() + chunk.size() > kBufferSize)
            VELTARO_TRY_VOID(drain());
        if (chunk.size() >= kBufferSize)
            return write_all(chunk);
        buffer_.append(chunk);
        return {};
    }

    // Closes the file without handing over what is buffered and removes
    // it, best effort: the body it held is refused.
    void discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        buffer_.clear();
        (void)::unlink(path_.c_str());
    }

    // Hands every buffered byte to the system and closes the file. It is not
    // forced to stable storage.
    Result<void> close() {
        auto drained = drain();
        const int fd = fd_;
        fd_ = -1;
        if (!drained) {
            ::close(fd);
            return std::move(drained).error().context("flushing staging file");
        }
        if (::close(fd) != 0 && errno != EINTR)
            return Error(os_error_text(errno)).context("flushing staging file");
        return {};
    }

  private:
    Result<void> drain() {
        auto written = write_all(buffer_);
        buffer_.clear();
        return written;
    }

    Result<void> write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                return Error(os_error_text(errno))
                    .context("writing staging file {}", display(path_));
            }
            if (n == 0) {
                return Error("the write made no progress")
                    .context("writing staging file {}", display(path_));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace

Result<ArtifactHealth> resolve(std::string_view base, std::string_view artifact,
                               std::string_view version, std::string_view user_agent,
                               const ResolveOptions& options) {
    const std::string url = fmt::format("{}/{}/health?version={}", base, artifact, version);
    http::Options http_options;
    http_options.user_agent = std::string(user_agent);
    http_options.timeout = options.timeout;

    auto answer = http::get(url, http_options);
    if (!answer) {
        const http::Failure& failure = answer.failure();
        switch (failure.phase) {
            case http::Phase::Setup:
                return failure.error().context(kClientSetup);
            case http::Phase::Request:
                return failure.error().context("GET {}", url);
            case http::Phase::Status:
                return make_error("installer-health GET {} returned {}", url, failure.cause);
            case http::Phase::Body:
                return failure.error()
                    .context("reading installer-health body")
                    .context("parsing installer-health JSON");
            case http::Phase::TooLarge:
                // A refusal's body is never read for its text: its status
                // says what went wrong.
                if (failure.status < 200 || failure.status > 299) {
                    return failure.error().context("installer-health GET {} returned {}", url,
                                                   status_text::status_text(failure.status));
                }
                return make_error("installer-health {}", failure.cause);
        }
        return failure.error().context("GET {}", url);
    }
    return artifact_health_from_json(answer.value().body).context("parsing installer-health JSON");
}

Result<void> download(std::string_view url, const std::filesystem::path& dest,
                      std::string_view user_agent, std::string_view label,
                      const std::atomic<bool>& cancel, const ProgressFn& progress,
                      const DownloadOptions& options) {
    VELTARO_TRY_VOID(staging::prepare_parent(dest));

    http::Options http_options;
    http_options.user_agent = std::string(user_agent);
    http_options.timeout = options.timeout;

    StagingFile file(dest);
    std::optional<Error> stopped_by;  // why a callback ended the transfer
    bool past_announced = false;      // the body went past the announced size
    std::uint64_t total = 0;
    const std::uint64_t announced = options.announced_size;
    auto last_arrival = std::chrono::steady_clock::now();

    http::StreamCallbacks callbacks;
    callbacks.on_head = [&](const http::ResponseHead&) {
        last_arrival = std::chrono::steady_clock::now();
        if (auto opened = file.open(); !opened) {
            stopped_by = std::move(opened).error();
            return http::Flow::Stop;
        }
        return http::Flow::Continue;
    };
    callbacks.on_chunk = [&](std::string_view chunk) {
        last_arrival = std::chrono::steady_clock::now();
        if (cancel.load()) {
            stopped_by = make_error("download cancelled");
            return http::Flow::Stop;
        }
        if (announced > 0 && chunk.size() > announced - total) {
            past_announced = true;
            stopped_by = make_error("{} GET {} sent more than the announced {} bytes", label, url,
                                    announced);
            return http::Flow::Stop;
        }
        if (auto written = file.write(chunk); !written) {
            stopped_by = std::move(written).error();
            return http::Flow::Stop;
        }
        total += chunk.size();
        if (progress)
            progress(total);
        return http::Flow::Continue;
    };

    // While nothing arrives, the flag is read on the transfer's periodic
    // tick as well, so a stalled server can't hold a cancellation back.
    callbacks.on_tick = [&]() {
        if (!cancel.load() ||
            std::chrono::steady_clock::now() - last_arrival < kQuietBeforeTickCancel) {
            return http::Flow::Continue;
        }
        stopped_by = make_error("download cancelled");
        return http::Flow::Stop;
    };

    std::optional<http::Outcome<http::StreamEnd>> outcome;
    try {
        outcome.emplace(http::get_streamed(url, http_options, callbacks));
    } catch (const std::exception& e) {
        // Only the progress callback can throw here.
        return Error(e.what()).context("reporting {} download progress", label);
    } catch (...) {
        return make_error("reporting {} download progress: unknown exception", label);
    }

    if (!*outcome) {
        const http::Failure& failure = outcome->failure();
        switch (failure.phase) {
            case http::Phase::Setup:
                return failure.error().context(kClientSetup);
            case http::Phase::Request:
                return failure.error().context("GET {}", url);
            case http::Phase::Status:
                return make_error("{} GET {} returned {}", label, url, failure.cause);
            case http::Phase::Body:
                // A read error counts as the arrival of the next chunk: the
                // cancel flag is read first.
                if (cancel.load())
                    return make_error("download cancelled");
                return failure.error().context("reading {} chunk", label);
            case http::Phase::TooLarge:  // a followed redirect whose body went past the cap
                break;
        }
        return failure.error().context("GET {}", url);
    }
    if (past_announced)
        file.discard();
    if (stopped_by)
        return std::move(*stopped_by);
    // A 2xx answer whose head the client could not hand over still makes
    // its (empty) file.
    if (!file.is_open())
        VELTARO_TRY_VOID(file.open());
    return file.close();
}

}  // namespace veltaro::asset_resolver
