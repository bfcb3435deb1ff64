#pragma once
// An HTTP server on 127.0.0.1 for tests, standing in for the service's
// server. It listens on an ephemeral port from construction, serves on its
// own threads, answers the routes a test registers, and records every
// request it receives.
//
// Replies can be held back until the test opens a gate, sent piece by piece
// with delays (plainly or with chunked transfer coding), cut off after a
// number of body bytes by closing the connection, or made of filler bytes
// produced while they are sent (any number, or without end), and the
// server counts the body bytes it has sent. Every wait on the server side
// is bounded, and the destructor releases every hold and ends every
// endless body, so a test never hangs on the server.
//
// The server speaks plain HTTP, or TLS with a self-signed certificate made
// at start (which a verifying client refuses).
//
//   StandInServer server;
//   server.on("GET", "/health", Reply::json(200, R"({"ok":true})"));
//   auto reply = http::get(server.url("/health"), options);
//   EXPECT_EQ(server.requests().at(0).header("User-Agent"), "veltaro-setup/0.4.48");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace veltaro::testing {

namespace detail {
struct ServerState;
}

// Longest time the server waits on one gate before it gives up on the
// reply and closes the connection.
inline constexpr std::chrono::seconds kMaxHold{20};

// A latch that the test opens to release what waits on it.
class Gate {
  public:
    void open();
    bool is_open() const;
    // Waits until the gate is open or `limit` has passed; true when open.
    bool wait_for(std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One piece of a reply body: after `delay`, and once `gate` (when set) is
// open, `data` is sent. A piece with empty data sends nothing.
struct Piece {
    std::string data{};
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate{};
};

// What the server answers.
struct Reply {
    int status = 200;
    // Sent as given; a Content-Type entry here is the body's content type.
    HeaderList headers{};
    // The body, used when `pieces` is empty.
    std::string body{};
    // The body piece by piece.
    std::vector<Piece> pieces{};
    // Pieces sent with chunked transfer coding instead of a Content-Length.
    bool chunked = false;
    // Nothing at all (not even the head) is sent before this gate opens.
    std::shared_ptr<Gate> hold{};
    // The head declares the whole body (Content-Length, unless chunked), but
    // only this many body bytes are sent; then the connection is closed.
    std::optional<std::size_t> cut_after{};
    // In place of `body` and `pieces`: filler bytes ('x') made while they
    // are sent, none of them held in memory. `bytes` of them declared as
    // the Content-Length, or, when unset, without end in chunked transfer
    // coding, until the client goes away or the server stops.
    struct Filler {
        std::optional<std::uint64_t> bytes;
    };
    std::optional<Filler> filler{};

    // A whole body with its content type.
    static Reply text(int status, std::string body,
                      std::string content_type = "text/plain; charset=utf-8");
    static Reply json(int status, std::string body);
    // A redirect to `location`, without body.
    static Reply redirect(int status, std::string location);
    // A 200 answer whose body is `pieces` in chunked transfer coding.
    static Reply chunks(std::vector<Piece> pieces,
                        std::string content_type = "application/octet-stream");
    // An answer of `bytes` filler bytes with a Content-Length.
    static Reply filler_of(int status, std::uint64_t bytes,
                           std::string content_type = "application/octet-stream");
    // An answer whose chunked body of filler bytes never ends.
    static Reply endless(int status, std::string content_type = "text/plain; charset=utf-8");

    Reply&& with_header(std::string name, std::string value) &&;
    Reply&& held_by(std::shared_ptr<Gate> gate) &&;
    Reply&& cut_after_bytes(std::size_t count) &&;
};

// A request as the server received it.
struct RecordedRequest {
    std::string method;
    // Request target as sent: path and query ("/x/health?version=latest").
    std::string target;
    // The target up to its "?".
    std::string path;
    // Header fields as received (names as sent), in no particular order.
    HeaderList headers;
    // The body bytes, unchanged.
    std::string body;

    // Value of the first header called `name` (compared without regard to
    // ASCII case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Transport {
    Plain,
    // TLS with a certificate for 127.0.0.1 that signs itself.
    SelfSignedTls,
};

class StandInServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Binds 127.0.0.1 on `port` (0: an ephemeral port) and starts serving;
    // throws std::runtime_error when it cannot ("cannot listen on
    // 127.0.0.1:{port}", or when the TLS set-up fails).
    explicit StandInServer(int port = 0, Transport transport = Transport::Plain);
    explicit StandInServer(Transport transport) : StandInServer(0, transport) {}
    // Opens every hold, stops serving and joins the server's threads.
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" (with TLS "https://...") followed by `target`.
    std::string url(std::string_view target = "") const;

    // Answers `method` requests for `path` (exact match, query ignored) with
    // `reply`, or with what `handler` returns. A later registration of the
    // same route replaces the earlier one. Requests without a route get 404
    // with a text body naming them.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false after `limit`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until no reply is being produced or sent (no handler running,
    // no body being sent, no hold waiting); false after `limit`.
    bool wait_idle(std::chrono::milliseconds limit) const;
    // Body bytes handed to the connections so far by the replies sent piece
    // by piece (pieces, cut_after, filler); a whole `body` sent at once is
    // not counted. Read it after wait_idle() to see where a transfer ended.
    std::uint64_t body_bytes_sent() const;

  private:
    std::shared_ptr<detail::ServerState> state_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    Transport transport_ = Transport::Plain;
};

}  // namespace veltaro::testing
