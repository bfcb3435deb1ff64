/*
 * Performs HTTP and HTTPS requests through libcurl, either collecting the whole answer under a
 * size cap or handing the body to caller callbacks as it arrives. Every request form goes through
 * run. It checks the URL, configures one easy handle and performs the transfer, while the header,
 * body and progress callbacks record what they see in a shared Transfer. Interim heads and
 * followed redirect heads are skipped, so the recorded head belongs to the final response. run
 * then turns that record and libcurl's result code into at most one Failure, with non-2xx answers
 * reported as Status failures.
 */
#include "veltaro/base/http.hpp"

#include "veltaro/base/status_text.hpp"
#include "veltaro/base/utf8.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace veltaro::http {
namespace {

// Applied to the first request and to every redirect target, so libcurl is limited to these two
// schemes.
constexpr const char* kAllowedProtocols = "http,https";

static_assert(kMaxAnswerBytes % (std::size_t{1} << 20) == 0,
              "too_large_text() names the cap in whole MiB");

// The cause of a Phase::TooLarge failure.
std::string too_large_text() {
    return fmt::format("answer is larger than {} MiB", kMaxAnswerBytes >> 20);
}

// These deleters let unique_ptr free each libcurl object with its own cleanup call on every return
// path.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

Failure fail(Phase phase, std::string cause) {
    Failure failure;
    failure.phase = phase;
    failure.cause = std::move(cause);
    return failure;
}

Failure status_failure(const ResponseHead& head, std::optional<std::string> body) {
    // The failure keeps the status, the content type and, when given, the body, so a caller can
    // show what the server answered.
    Failure failure = fail(Phase::Status, status_text::status_text(head.status));
    failure.status = head.status;
    failure.content_type = head.content_type;
    failure.body = std::move(body);
    return failure;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// libcurl's process-wide set-up, done once by the first request of the
// process (thread-safe through the static's initialisation).
CURLcode global_init() {
    // A failed init is kept too: every later request gets the same code, and the init is not
    // retried.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// `url` parsed as an absolute URL, with no scheme guessed or defaulted, and
// only when its scheme is http or https.
Outcome<Url> checked_url(std::string_view url) {
    // This is checked first because the copy into a C string below would cut the URL at the NUL.
    if (url.find('\0') != std::string_view::npos) {
        return fail(Phase::Request, "invalid URL: it contains a NUL byte");
    }
    Url handle(curl_url());
    if (!handle)
        return fail(Phase::Setup, "cannot allocate a URL handle");
    const std::string text(url);
    // With no flags, curl_url_set neither guesses nor defaults a scheme, so text without one is
    // refused as an invalid URL.
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK) {
        return fail(Phase::Request, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
        return fail(Phase::Request, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    }
    // curl_url_get allocated the scheme, so it is copied and then freed before any return.
    const std::string found(scheme);
    curl_free(scheme);
    // The scheme is shown through lossy so the message never carries invalid UTF-8.
    if (found != "http" && found != "https") {
        return fail(Phase::Request,
                    fmt::format("unsupported URL scheme \"{}\": only http and https are allowed",
                                utf8::lossy(found)));
    }
    return handle;
}

// In Whole mode the body collects in Transfer::body; in Streamed mode each chunk goes to the
// caller, and a non-2xx head ends the transfer before its body is read.
enum class Mode { Whole, Streamed };

// What the callbacks learn during one transfer.
struct Transfer {
    Mode mode = Mode::Whole;
    // Tells finish_head whether a 3xx head with a Location is one libcurl will follow.
    bool follow = false;
    const StreamCallbacks* callbacks = nullptr;

    // The response whose head is being received (there is one per redirect
    // followed and per interim 1xx answer).
    int status = 0;
    // Cleared by each status line, so a redirect's type never carries over to the next head.
    std::string content_type;
    bool has_location = false;
    // The body being received belongs to a redirect that libcurl follows
    // (it reads and drops that body to keep the connection).
    bool in_redirect_body = false;

    // Set once the head of the final response is complete.
    bool head_done = false;
    ResponseHead head;

    std::string body;                      // Mode::Whole
    bool too_large = false;                // a body went past the cap
    bool stopped = false;                  // a callback asked to stop
    bool status_refused = false;           // Mode::Streamed: non-2xx head, body left unread
    std::optional<std::string> own_error;  // our side failed (out of memory)
    // The C callbacks must not throw through libcurl, so each one stores a caller's exception here
    // and aborts; run rethrows it once perform returns.
    std::exception_ptr callback_exception;
};

// Only spaces and tabs around a header value are removed.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool name_is(std::string_view name, std::string_view expected) {
    // Header names match without regard to case. Comparing sizes first avoids lower-casing names
    // that can't match.
    return name.size() == expected.size() && utf8::ascii_lower(name) == expected;
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when the line has no status code.
int parse_status_line(std::string_view line) {
    // Traced on "HTTP/1.1 404 Not Found": the first space is at index 8, rest is "404 Not Found",
    // and its digits 4, 0, 4 give 404.
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3)
        return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return 0;
        code = code * 10 + (rest[i] - '0');
    }
    // A fourth character must be a space, so "HTTP/1.1 2000" gives 0, not 200. "HTTP/2 200" with
    // nothing after it passes.
    if (rest.size() > 3 && rest[3] != ' ')
        return 0;
    return code;
}

// Called by the header callback when a head is complete. Returns false to
// end the transfer.
bool finish_head(Transfer& t) {
    // An interim head such as 100 is dropped; the next status line overwrites its status.
    if (t.status >= 100 && t.status <= 199)
        return true;  // interim answer, the real one follows
    if (t.follow && t.status >= 300 && t.status <= 399 && t.has_location) {
        t.in_redirect_body = true;
        return true;  // libcurl follows this redirect; its body is skipped
    }
    // From here on the head is final, and on_header passes over any later lines, such as chunked
    // trailers.
    t.head_done = true;
    t.head = ResponseHead{t.status, t.content_type};
    if (t.mode != Mode::Streamed)
        return true;
    // Returning false makes on_header return 0, which aborts the transfer. run then reports the
    // failure through status_refused, not as a libcurl error.
    if (!is_success(t.status)) {
        t.status_refused = true;
        return false;
    }
    if (t.callbacks->on_head) {
        Flow flow = Flow::Continue;
        try {
            flow = t.callbacks->on_head(t.head);
        } catch (...) {
            t.callback_exception = std::current_exception();
            return false;
        }
        if (flow == Flow::Stop) {
            t.stopped = true;
            return false;
        }
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.head_done)
        return n;  // trailers after a chunked body
    try {
        std::string_view line(data, n);
        // libcurl hands over each header line with its line ending. A line that is empty after
        // stripping is the blank line that ends a head.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            return finish_head(t) ? n : 0;
        // A new status line starts a new head, after a redirect or an interim answer, so the
        // fields kept per head are reset.
        if (line.substr(0, 5) == "HTTP/") {
            t.in_redirect_body = false;
            t.status = parse_status_line(line);
            t.content_type.clear();
            t.has_location = false;
            return n;
        }
        const auto colon = line.find(':');
        // Lines with no colon are passed over.
        if (colon == std::string_view::npos)
            return n;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (name_is(name, "content-type")) {
            t.content_type.assign(value);
        } else if (name_is(name, "location")) {
            t.has_location = !value.empty();
        }
        return n;
    } catch (const std::bad_alloc&) {
        t.own_error = "out of memory while reading the response head";
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    // With nothing to take, returning 0 still equals n, so libcurl sees no error.
    if (n == 0)
        return 0;
    if (t.mode == Mode::Whole) {
        // Written as a subtraction so the check can't overflow; body.size() stays at or below the
        // cap, so it can't wrap either. For example, with a cap of 8 and 5 bytes held, a 4-byte
        // chunk is refused because 4 > 3.
        if (n > kMaxAnswerBytes - t.body.size()) {
            t.too_large = true;
            return 0;
        }
        try {
            t.body.append(data, n);
        } catch (const std::bad_alloc&) {
            t.own_error = "out of memory while reading the response body";
            return 0;
        }
        return n;
    }
    Flow flow = Flow::Continue;
    try {
        // In Streamed mode on_chunk is called without a null check, so the caller must set it.
        flow = t.callbacks->on_chunk(std::string_view(data, n));
    } catch (...) {
        t.callback_exception = std::current_exception();
        return 0;
    }
    if (flow == Flow::Stop) {
        t.stopped = true;
        return 0;
    }
    return n;
}

// libcurl's progress function: the cap on the body of a followed redirect,
// which never reaches the body callback, and the stream's tick.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // libcurl reads and drops a followed redirect's body without passing it to on_body, so the
    // progress count is the only place to cap it.
    if (t.in_redirect_body && received > static_cast<curl_off_t>(kMaxAnswerBytes)) {
        t.too_large = true;
        // A non-zero return aborts the transfer, and too_large tells run the reason.
        return 1;
    }
    if (t.mode != Mode::Streamed || !t.callbacks->on_tick)
        return 0;
    Flow flow = Flow::Continue;
    try {
        flow = t.callbacks->on_tick();
    } catch (...) {
        t.callback_exception = std::current_exception();
        return 1;
    }
    if (flow == Flow::Stop) {
        t.stopped = true;
        return 1;
    }
    return 0;
}

// libcurl takes a long, and 0 would mean no timeout to it, so values below 1 ms become 1 and
// values that are too large become LONG_MAX.
long clamp_ms(std::chrono::milliseconds limit) {
    return static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, LONG_MAX));
}

// Applies one option; remembers the first failure in `rc`.
template <typename Value>
void set(CURL* handle, CURLoption option, Value value, CURLcode& rc) {
    // After one option fails the rest are skipped, so rc keeps the first error; run checks rc once
    // every option is set.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, option, value);
}

struct JsonBody {
    std::string_view json;
};

// The final result of a transfer, common to every request form.
struct Finished {
    Transfer transfer;
    std::optional<Failure> failure;
};

Finished run(std::string_view url, const Options& options, std::optional<JsonBody> post, Mode mode,
             const StreamCallbacks* callbacks) {
    Finished out;
    Transfer& t = out.transfer;
    t.mode = mode;
    t.callbacks = callbacks;
    // By default GET requests follow redirects and POST requests don't; Options can override
    // either way.
    t.follow = options.follow_redirects.value_or(!post.has_value());

    if (CURLcode rc = global_init(); rc != CURLE_OK) {
        out.failure =
            fail(Phase::Setup, fmt::format("initialising libcurl: {}", curl_easy_strerror(rc)));
        return out;
    }
    auto parsed = checked_url(url);
    if (!parsed) {
        out.failure = parsed.failure();
        return out;
    }
    Url target = std::move(parsed).value();

    // Declared before the handle, which refers to them until it is cleaned up.
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    Easy easy(curl_easy_init());
    if (!easy) {
        out.failure = fail(Phase::Setup, "cannot create a libcurl handle");
        return out;
    }
    CURL* h = easy.get();

    CURLcode rc = CURLE_OK;
    set(h, CURLOPT_ERRORBUFFER, error_buffer, rc);
    set(h, CURLOPT_NOSIGNAL, 1L, rc);
    set(h, CURLOPT_CURLU, target.get(), rc);
    set(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols, rc);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols, rc);
    set(h, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L, rc);
    set(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects), rc);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L, rc);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L, rc);
    set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L, rc);
    set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L, rc);
    set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L, rc);
    set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, rc);
    set(h, CURLOPT_HEADERFUNCTION, &on_header, rc);
    set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t), rc);
    set(h, CURLOPT_WRITEFUNCTION, &on_body, rc);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t), rc);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress, rc);
    set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&t), rc);
    set(h, CURLOPT_NOPROGRESS, 0L, rc);
    // An empty user agent leaves the option unset.
    if (!options.user_agent.empty())
        set(h, CURLOPT_USERAGENT, options.user_agent.c_str(), rc);
    if (options.timeout)
        set(h, CURLOPT_TIMEOUT_MS, clamp_ms(*options.timeout), rc);
    if (options.connect_timeout) {
        set(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*options.connect_timeout), rc);
    }
    // The empty "Expect:" header keeps libcurl from sending "Expect: 100-continue" and waiting for
    // an answer to it. POSTFIELDS points into the caller's json without copying, so that text must
    // stay alive until perform returns, which it does within this call.
    if (post) {
        for (const char* line : {"Content-Type: application/json", "Expect:"}) {
            // On success the returned pointer heads the same list, so release followed by reset
            // hands ownership over without freeing any node. On null, headers still owns the old
            // list.
            curl_slist* grown = curl_slist_append(headers.get(), line);
            if (!grown) {
                out.failure = fail(Phase::Setup, "cannot allocate the request headers");
                return out;
            }
            (void)headers.release();
            headers.reset(grown);
        }
        set(h, CURLOPT_POST, 1L, rc);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->json.size()), rc);
        set(h, CURLOPT_POSTFIELDS, post->json.data(), rc);
        set(h, CURLOPT_HTTPHEADER, headers.get(), rc);
    } else {
        set(h, CURLOPT_HTTPGET, 1L, rc);
    }
    if (rc != CURLE_OK) {
        out.failure =
            fail(Phase::Setup, fmt::format("configuring libcurl: {}", curl_easy_strerror(rc)));
        return out;
    }

    // Blocks until the transfer ends, and every callback runs on this thread during the call.
    rc = curl_easy_perform(h);
    // A caller's exception is rethrown before any result is built, so it takes precedence over
    // every other outcome.
    if (t.callback_exception)
        std::rethrow_exception(t.callback_exception);

    if (!t.head_done && rc == CURLE_OK) {
        // A head the callback could not read (no status line): take what
        // libcurl understood of it.
        long code = 0;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
            code = 0;
        t.head_done = true;
        t.head = ResponseHead{static_cast<int>(code), t.content_type};
        if (mode == Mode::Streamed && !is_success(t.head.status))
            t.status_refused = true;
    }
    // A Stop from the caller is not a failure: the result is built from what was received, even
    // though libcurl returned an error code.
    if (t.stopped)
        return out;
    if (t.too_large) {
        // The final answer's head, or the redirect's whose body it was.
        Failure failure = fail(Phase::TooLarge, too_large_text());
        // When the cap was hit on a followed redirect's body, head_done is still false, so the
        // redirect's own status and type are reported.
        failure.status = t.head_done ? t.head.status : t.status;
        failure.content_type = t.head_done ? t.head.content_type : t.content_type;
        out.failure = std::move(failure);
        return out;
    }
    if (t.status_refused) {
        out.failure = status_failure(t.head, std::nullopt);
        return out;
    }
    // In Whole mode a non-2xx answer still has its body read, and that body goes into the failure.
    if (rc == CURLE_OK) {
        if (!is_success(t.head.status))
            out.failure = status_failure(t.head, std::move(t.body));
        return out;
    }
    // The cause prefers our own error, then libcurl's detailed message buffer, then the generic
    // text for rc.
    std::string cause = t.own_error               ? *t.own_error
                        : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                  : std::string(curl_easy_strerror(rc));
    // With no final head the request itself failed. With a non-2xx head the status is the failure.
    // Otherwise the body broke off partway through.
    if (!t.head_done) {
        out.failure = fail(Phase::Request, std::move(cause));
    } else if (!is_success(t.head.status)) {
        out.failure = status_failure(t.head, std::nullopt);
    } else {
        out.failure = fail(Phase::Body, std::move(cause));
    }
    return out;
}

Outcome<Response> whole(std::string_view url, const Options& options,
                        std::optional<JsonBody> post) {
    Finished done = run(url, options, post, Mode::Whole, nullptr);
    if (done.failure)
        return std::move(*done.failure);
    Transfer& t = done.transfer;
    return Response{t.head.status, std::move(t.head.content_type), std::move(t.body)};
}

}  // namespace

Outcome<Response> get(std::string_view url, const Options& options) {
    return whole(url, options, std::nullopt);
}

// The json is sent as given, with Content-Type application/json. Redirects are not followed unless
// Options ask for them.
Outcome<Response> post_json(std::string_view url, std::string_view json, const Options& options) {
    return whole(url, options, JsonBody{json});
}

// The StreamEnd flag tells whether a callback stopped the stream early. A non-2xx head comes back
// as a Status failure with no body.
Outcome<StreamEnd> get_streamed(std::string_view url, const Options& options,
                                const StreamCallbacks& callbacks) {
    Finished done = run(url, options, std::nullopt, Mode::Streamed, &callbacks);
    if (done.failure)
        return std::move(*done.failure);
    return StreamEnd{std::move(done.transfer.head), done.transfer.stopped};
}

}  // namespace veltaro::http
