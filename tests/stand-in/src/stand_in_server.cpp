#include "veltaro/testing/stand_in_server.hpp"

#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <stdexcept>

namespace veltaro::testing {

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Notifies after the lock is released, so woken waiters do not block straight away on the
    // mutex.
    opened_.notify_all();
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Gate::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate returns true at once if the gate is already open and ignores spurious wakeups;
    // the result is false only when `limit` passes while the gate is still closed.
    return opened_.wait_for(lock, limit, [this] { return open_; });
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    return reply;
}

Reply Reply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// A redirect carries no body and no Content-Type; only the Location header is added.
Reply Reply::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::chunks(std::vector<Piece> pieces, std::string content_type) {
    Reply reply;
    reply.pieces = std::move(pieces);
    reply.chunked = true;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    return reply;
}

// A known byte count with chunked left false, so serve declares that length in the head and
// streams filler up to it.
Reply Reply::filler_of(int status, std::uint64_t bytes, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.filler = Filler{bytes};
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    return reply;
}

Reply Reply::endless(int status, std::string content_type) {
    Reply reply;
    reply.status = status;
    // No byte count: filler is streamed with chunked encoding until the server stops or the client
    // goes away.
    reply.filler = Filler{std::nullopt};
    reply.chunked = true;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    return reply;
}

// These modifiers are rvalue-qualified so they chain on a temporary, as in
// Reply::text(...).with_header(...).held_by(gate).
Reply&& Reply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply&& Reply::held_by(std::shared_ptr<Gate> gate) && {
    hold = std::move(gate);
    return std::move(*this);
}

Reply&& Reply::cut_after_bytes(std::size_t count) && {
    cut_after = count;
    return std::move(*this);
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // Compares sizes first and then the ASCII-lowercased forms, so "content-type" matches
    // "Content-Type".
    return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // When a name appears more than once, the first value in recorded order is returned.
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

namespace detail {

struct ServerState {
    // Guards routes, requests, active and stopping; changed is notified whenever requests, active
    // or stopping change.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, StandInServer::Handler> routes;
    std::vector<RecordedRequest> requests;
    int active = 0;
    bool stopping = false;
    // Atomic, so streaming callbacks add to it without taking the mutex.
    std::atomic<std::uint64_t> body_bytes_sent{0};

    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Sleeps for `delay`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds delay) const {
        std::unique_lock lock(mutex);
        // Wakes early when stopping is set; the negated result is true when the whole delay
        // passed.
        return !changed.wait_for(lock, delay, [this] { return stopping; });
    }

    // Waits for `gate`; false when the server stops or kMaxHold passes.
    bool pass(const Gate& gate) const {
        const auto deadline = std::chrono::steady_clock::now() + kMaxHold;
        // Polls in 10 ms steps, so a stopping server or the deadline is noticed even though
        // nothing signals the gate's condition variable on stop.
        while (!gate.wait_for(std::chrono::milliseconds(10))) {
            if (is_stopping() || std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        return true;
    }
};

}  // namespace detail

namespace {

using detail::ServerState;

// Counts one reply in production for as long as it lives.
class Busy {
  public:
    // Increments under the state mutex; wait_idle reads active under the same mutex.
    explicit Busy(std::shared_ptr<ServerState> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->active;
    }
    ~Busy() {
        {
            std::lock_guard lock(state_->mutex);
            --state_->active;
        }
        // Wakes wait_idle once this reply is no longer counted.
        state_->changed.notify_all();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

  private:
    std::shared_ptr<ServerState> state_;
};

// Headers that cpp-httplib adds to a request itself.
bool is_added_by_library(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

RecordedRequest record(const httplib::Request& req) {
    RecordedRequest out;
    out.method = req.method;
    out.target = req.target;
    // When there is no '?', find returns npos and substr keeps the whole target; "/a?b=1" gives
    // "/a", which is the key used for route lookup.
    out.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers) {
        if (!is_added_by_library(name))
            out.headers.emplace_back(name, value);
    }
    out.body = req.body;
    return out;
}

// Filler bytes handed to a connection at a time.
constexpr std::size_t kFillerStep = 64 * 1024;

// The body of a reply that is sent piece by piece, with its progress.
struct Plan {
    std::vector<Piece> pieces;
    std::optional<Reply::Filler> filler;
    // For filler with a known size this is that size; for an endless filler it stays 0.
    std::uint64_t total = 0;  // bytes the head declares
    // Stays 0 for filler replies, since fill never consults it.
    std::uint64_t limit = 0;  // bytes sent before the connection is cut
    // Index of the next piece to send.
    std::size_t next = 0;
    std::uint64_t sent = 0;
    bool chunked = false;

    // Hands `n` bytes to the connection and counts them; false when the
    // connection is gone.
    bool write(ServerState& state, httplib::DataSink& sink, const char* data, std::size_t n) {
        if (!sink.write(data, n))
            return false;
        // Counts only what the sink accepted, both for this reply and for the whole server.
        sent += n;
        state.body_bytes_sent += n;
        return true;
    }

    // Sends the next step of filler; false ends the connection.
    bool fill(ServerState& state, httplib::DataSink& sink) {
        static const std::string filler_bytes(kFillerStep, 'x');
        if (state.is_stopping())
            return false;
        std::uint64_t n = kFillerStep;
        // With a known size the step shrinks to what remains: 100000 bytes go out as 65536, then
        // 34464, then n is 0, which is returned as success without writing.
        if (filler->bytes)
            n = std::min(n, *filler->bytes - sent);
        return n == 0 || write(state, sink, filler_bytes.data(), static_cast<std::size_t>(n));
    }

    // Sends the next non-empty piece; false ends the connection.
    bool step(ServerState& state, httplib::DataSink& sink) {
        if (filler)
            return fill(state, sink);
        while (next < pieces.size()) {
            const Piece& piece = pieces[next++];
            // The delay and the gate are passed before the piece's data is looked at, so an empty
            // piece acts as a pure pause or hold.
            if (piece.delay.count() > 0 && !state.pause(piece.delay))
                return false;
            if (piece.gate && !state.pass(*piece.gate))
                return false;
            if (piece.data.empty())
                continue;
            // Clamps to what remains under the cut: with pieces "abc" and "def" and cut_after 4,
            // the first call writes 3 bytes, the second writes 1.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.data.size(), limit - sent));
            if (n > 0 && !write(state, sink, piece.data.data(), n))
                return false;
            // Once sent reaches a limit below total (4 of 6 in the example), false ends the
            // connection short of the length the head declared.
            return sent < limit || limit == total;
        }
        if (sent < limit)
            return false;
        // Chunked replies are only ended by done(); without it the client would keep waiting for
        // more chunks.
        if (chunked)
            sink.done();
        return true;
    }
};

void serve(const std::shared_ptr<ServerState>& state, Reply reply, httplib::Response& res,
           const std::shared_ptr<Busy>& busy) {
    // A held reply waits before anything is written; a gate that never opens turns the reply into
    // a 503.
    if (reply.hold && !state->pass(*reply.hold)) {
        res.status = 503;
        res.set_content("hold was never released", "text/plain");
        return;
    }
    res.status = reply.status;
    std::string content_type;
    for (auto& [name, value] : reply.headers) {
        // Content-Type is kept apart because httplib takes it as an argument of
        // set_content_provider, so setting it as a header too would send it twice.
        if (same_name(name, "Content-Type")) {
            content_type = value;
        } else {
            res.set_header(name, value);
        }
    }
    // Plain replies are set as res.body and are not added to body_bytes_sent.
    if (reply.pieces.empty() && !reply.chunked && !reply.cut_after && !reply.filler) {
        res.body = std::move(reply.body);
        if (!content_type.empty())
            res.set_header("Content-Type", content_type);
        return;
    }

    auto plan = std::make_shared<Plan>();
    if (reply.filler) {
        plan->filler = reply.filler;
        plan->total = reply.filler->bytes.value_or(0);
        // Filler replies use chunked encoding only when their size is unknown, overriding any
        // earlier chunked flag.
        reply.chunked = !reply.filler->bytes;
    } else {
        // A plain body with cut_after set is streamed as one piece so that it can be cut.
        plan->pieces = reply.pieces.empty() ? std::vector<Piece>{Piece{std::move(reply.body)}}
                                            : std::move(reply.pieces);
        for (const auto& piece : plan->pieces)
            plan->total += piece.data.size();
        // A cut_after beyond the body is clamped to total, so the reply is sent whole.
        plan->limit = std::min<std::uint64_t>(reply.cut_after.value_or(plan->total), plan->total);
    }
    plan->chunked = reply.chunked;
    if (content_type.empty())
        content_type = "application/octet-stream";

    if (reply.chunked) {
        // The lambdas capture plan and busy by shared_ptr, so the progress and the active count
        // stay alive for as long as httplib keeps the provider.
        res.set_chunked_content_provider(content_type,
                                         [state, plan, busy](std::size_t, httplib::DataSink& sink) {
                                             return plan->step(*state, sink);
                                         });
    } else {
        res.set_content_provider(
            static_cast<std::size_t>(plan->total), content_type,
            [state, plan, busy](std::size_t, std::size_t, httplib::DataSink& sink) {
                return plan->step(*state, sink);
            });
    }
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// A TLS server whose certificate for 127.0.0.1, made now, signs itself.
std::unique_ptr<httplib::Server> self_signed_tls_server() {
    // A P-256 elliptic-curve key made for this server only.
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("stand-in server: cannot make a TLS key and certificate");
    X509* c = certificate.get();
    X509_NAME* name = X509_get_subject_name(c);
    const auto* common_name = reinterpret_cast<const unsigned char*>("127.0.0.1");
    // X509 version 2 means an X.509 v3 certificate. It is valid from a minute before now for one
    // day, and the issuer is the subject, which makes it self-signed.
    const bool made =
        X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(c), -60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
        X509_set_pubkey(c, key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1 &&
        X509_set_issuer_name(c, name) == 1 && X509_sign(c, key.get(), EVP_sha256()) > 0;
    if (!made)
        throw std::runtime_error("stand-in server: cannot sign the TLS certificate");
    // The context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        return SSL_CTX_use_certificate(&context, certificate.get()) == 1 &&
               SSL_CTX_use_PrivateKey(&context, key.get()) == 1;
    });
    if (!server->is_valid())
        throw std::runtime_error("stand-in server: cannot set up TLS");
    return server;
}

std::unique_ptr<httplib::Server> make_server(Transport transport) {
    // Plain HTTP for every transport other than SelfSignedTls.
    if (transport == Transport::SelfSignedTls)
        return self_signed_tls_server();
    return std::make_unique<httplib::Server>();
}

}  // namespace

StandInServer::StandInServer(int port, Transport transport)
    : state_(std::make_shared<ServerState>()),
      server_(make_server(transport)),
      transport_(transport) {
    // Captures the shared state rather than this, so the callback does not depend on the
    // StandInServer object.
    auto handle = [state = state_](const httplib::Request& req, httplib::Response& res) {
        // Created first, so the request counts as active from recording until its reply has been
        // streamed.
        auto busy = std::make_shared<Busy>(state);
        RecordedRequest request = record(req);
        Handler handler;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(request);
            auto it = state->routes.find({request.method, request.path});
            if (it != state->routes.end())
                handler = it->second;
        }
        // Wakes wait_for_requests, which counts unrouted requests too.
        state->changed.notify_all();
        Reply reply;
        if (!handler) {
            reply = Reply::text(404, fmt::format("no route for {} {}", request.method,
                                                 utf8::lossy(request.target)));
        } else {
            try {
                // Exceptions from a handler become 500 replies instead of escaping into the server
                // thread.
                reply = handler(request);
            } catch (const std::exception& e) {
                reply = Reply::text(500, fmt::format("handler failed: {}", e.what()));
            } catch (...) {
                reply = Reply::text(500, "handler failed");
            }
        }
        serve(state, std::move(reply), res, busy);
    };
    // Every registered method matches every path; the real dispatch is the routes map.
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    server_->Options(any, handle);
    // SO_REUSEADDR only: without SO_REUSEPORT a port that another process
    // listens on is refused instead of shared.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Short timeouts keep idle connections and a stalled client from delaying stop.
    server_->set_keep_alive_timeout(1);
    server_->set_read_timeout(std::chrono::seconds(2));
    server_->set_write_timeout(std::chrono::seconds(2));

    if (port == 0) {
        // bind_to_any_port returns the chosen port, or a negative value on failure, which the
        // check below catches.
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) {
        throw std::runtime_error(port == 0 ? std::string("cannot listen on 127.0.0.1")
                                           : fmt::format("cannot listen on 127.0.0.1:{}", port));
    }

    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([server = server_.get(), finished] {
        server->listen_after_bind();
        finished->store(true);
    });
    // Waits up to 10 s for listening to begin, or for the thread to end early if it fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && !finished->load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) {
        // Listening never started; stop() has nothing to stop yet, so wait
        // for the thread to end on its own before giving up.
        server_->stop();
        thread_.join();
        throw std::runtime_error("stand-in server: serving did not start");
    }
}

StandInServer::~StandInServer() {
    {
        std::lock_guard lock(state_->mutex);
        // Set before stop() so that pauses, gates and filler streams all return false and
        // in-progress replies end.
        state_->stopping = true;
    }
    state_->changed.notify_all();
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string StandInServer::url(std::string_view target) const {
    const char* scheme = transport_ == Transport::SelfSignedTls ? "https" : "http";
    // The target is appended as is, so it should begin with "/".
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, target);
}

void StandInServer::on(std::string method, std::string path, Reply reply) {
    // The same reply is copied out for every matching request.
    on(std::move(method), std::move(path),
       [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void StandInServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    // A second registration for the same method and path replaces the first.
    state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller's list does not change as further requests arrive.
    return state_->requests;
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

bool StandInServer::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->active == 0; });
}

std::uint64_t StandInServer::body_bytes_sent() const {
    // Counts streamed body bytes of every reply since the server started; plain bodies set in
    // serve are not included.
    return state_->body_bytes_sent.load();
}

}  // namespace veltaro::testing
