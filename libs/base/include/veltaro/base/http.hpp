#pragma once
// HTTP requests over libcurl: one easy handle per request, built, used and
// dropped by the call.
//
// Every request:
// - checks its URL first, without guessing a scheme: only absolute http and
//   https URLs are sent ("example.com/x" is refused before any request);
//   redirects are held to the same two schemes;
// - verifies TLS peers and host names (there is no way to turn that off);
// - takes proxies from the environment (http_proxy, https_proxy, no_proxy);
// - asks for no content coding, so the body arrives exactly as the server
//   sent it;
// - never logs anything: request bodies and headers carry credentials.
//
// A whole-body request (get, post_json) reads at most kMaxAnswerBytes of
// the final answer, whatever its status: a server is not trusted to keep
// its answers small. At the first byte past that the transfer ends and the
// request fails with Phase::TooLarge. The body of a redirect that is
// followed (read and dropped) is held to the same cap in every request.
// Only the final body of a streamed GET (the release download) may have
// any size; its caller bounds what it keeps.
//
// A request that fails says in which phase it failed (`Failure::phase`), so
// that each caller can word its own message: no response head, a status
// outside 200-299, a failure while reading the body, or a body over the cap.

#include "veltaro/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace veltaro::http {

// Redirects a GET follows before it fails.
inline constexpr int kMaxRedirects = 10;

// Longest answer body that is read: the body of get() and post_json(),
// error bodies included, and the dropped body of a followed redirect.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// Settings of one request.
struct Options {
    // Sent as the User-Agent header; empty sends no User-Agent at all.
    std::string user_agent;
    // Limit for the whole request: connecting, sending and receiving the
    // whole body. None: no limit. Durations below 1 ms count as 1 ms.
    std::optional<std::chrono::milliseconds> timeout;
    // Limit for establishing the connection alone. None: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Whether redirects are followed (up to kMaxRedirects). None: GETs
    // follow, POSTs do not (a redirect answer is then the final response).
    std::optional<bool> follow_redirects;
};

// The head of the final response.
struct ResponseHead {
    int status = 0;
    // Value of the Content-Type header (e.g. "text/plain; charset=utf-8"),
    // empty when the response has none.
    std::string content_type;
};

// A final response with a status from 200 to 299 and its whole body.
struct Response {
    int status = 0;
    std::string content_type;
    std::string body;
};

enum class Phase {
    // The client could not be built (libcurl could not be initialised or
    // configured).
    Setup,
    // No final response head arrived: the URL was refused, connecting, TLS
    // or sending failed, a redirect was refused or too many were followed,
    // or the time ran out before the head.
    Request,
    // The final response has a status outside 200 to 299.
    Status,
    // A 2xx head arrived, then reading the body failed (a cut connection, a
    // malformed body, the time running out).
    Body,
    // A body went past kMaxAnswerBytes: the final answer's (whole-body
    // requests, whatever its status) or a followed redirect's (any
    // request). The transfer was ended there and nothing of it is kept.
    TooLarge,
};

// Why a request failed.
struct Failure {
    Phase phase = Phase::Request;
    // Short text of the cause, e.g. "Operation timed out after 30001
    // milliseconds with 0 bytes received"; for Phase::Status the status text
    // ("404 Not Found"); for Phase::TooLarge "answer is larger than 1 MiB".
    std::string cause;
    // Phase::Status: the final status and its Content-Type header;
    // Phase::TooLarge: those of the answer whose body went past the cap.
    int status = 0;
    std::string content_type;
    // Phase::Status, whole-body requests: the response body (at most
    // kMaxAnswerBytes), or none when it could not be read. Streamed requests
    // never read it.
    std::optional<std::string> body;

    // `cause` as an Error, for callers to wrap in their own context.
    Error error() const { return Error(cause); }
};

// A value of a successful request, or its Failure.
template <typename T>
class [[nodiscard]] Outcome {
  public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& {
        if (!ok())
            veltaro::detail::bad_result_access("value() of a failed http::Outcome");
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!ok())
            veltaro::detail::bad_result_access("value() of a failed http::Outcome");
        return std::get<0>(std::move(v_));
    }
    const Failure& failure() const {
        if (ok())
            veltaro::detail::bad_result_access("failure() of a successful http::Outcome");
        return std::get<1>(v_);
    }

  private:
    std::variant<T, Failure> v_;
};

// What a streaming callback wants next.
enum class Flow { Continue, Stop };

// Callbacks of a streamed GET, called on the calling thread while the
// transfer runs.
struct StreamCallbacks {
    // Called once with the final head when its status is 2xx, before any
    // chunk. Optional. Stop ends the transfer before the body is read.
    std::function<Flow(const ResponseHead&)> on_head;
    // Called for every received piece of the body, in order, never with an
    // empty piece. Required. Stop ends the transfer at once.
    std::function<Flow(std::string_view chunk)> on_chunk;
    // Called again and again while the transfer runs, from connecting to the
    // last byte: often while data flows, and about once a second when none
    // does (a stalled server). Optional. Stop ends the transfer at once,
    // whichever phase it is in.
    std::function<Flow()> on_tick;
};

// How a streamed GET ended without failing.
struct StreamEnd {
    ResponseHead head;
    // True when a callback asked to stop; the body was then not read to its
    // end. False when the whole body was delivered.
    bool stopped = false;
};

// GET `url` and read the whole body, up to kMaxAnswerBytes. Fails with
// Phase::Status (the body included when readable) for a final status
// outside 200-299, and with Phase::TooLarge for a longer body of any status.
Outcome<Response> get(std::string_view url, const Options& options);

// POST `json` (sent unchanged, "Content-Type: application/json") to `url`
// and read the whole answer. Fails like get().
Outcome<Response> post_json(std::string_view url, std::string_view json, const Options& options);

// GET `url` and hand the body to `callbacks` chunk by chunk as it arrives;
// nothing of the body is kept. A final status outside 200-299 fails with
// Phase::Status without reading the body and without calling a callback;
// a followed redirect whose body goes past kMaxAnswerBytes fails with
// Phase::TooLarge.
// A stop asked by a callback is not a failure: it ends with `stopped` set.
// An exception thrown by a callback ends the transfer and is rethrown.
Outcome<StreamEnd> get_streamed(std::string_view url, const Options& options,
                                const StreamCallbacks& callbacks);

}  // namespace veltaro::http
