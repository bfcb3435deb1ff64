#pragma once
// The page host: the web view with everything the page runs in. It holds
// the private (ephemeral) web context with the page's URI scheme, the user
// content manager with the shell's scripts, the bridge's message handler,
// the running of delivery scripts (`evaluate`) and the outbox, the one
// queue from any thread to the page.
//
// It knows nothing of the window beyond the widget it hands out, and
// nothing of what a call does. It decides three things itself: a text that
// is not a call is answered at once, whether the main frame shows one of
// the page's own documents goes with each call (`own_page`), and a page's
// request for a second window never opens one. Every other decision goes to
// its callbacks.
//
// Calls: the bridge posts each page call to the message handler; the host
// decodes it (a text that is not a call is answered "malformed page call:
// …") and hands it to `on_call` on the GUI thread, with an answer sink that
// answers through the outbox, in its order, exactly once. Calls come only
// from the main frame; whether its page is on the page origin goes with
// the call.
//
// Navigation: every navigation and every request for a new window goes to
// `may_follow`; what it refuses is ignored and the page stays. Even a new
// window it allows is never opened (the view's "create" answers none).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_protocol.hpp"
#include "shell/outbox.hpp"
#include "shell/page_policy.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/wizard_core/page_call.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace veltaro::shell {

// A message handler of its own in the bridge's world, with a script that
// posts to it (for the test build's hooks).
struct BridgeHook {
    std::string handler;  // the handler's name
    std::string script;   // runs in the bridge world, top frame, page origin only
    std::function<void(std::string message)> on_message;
};

// One call the page posted, decoded.
struct PostedCall {
    PageMessage message;
    bool own_page = false;  // the main frame shows a page on the page origin
    std::shared_ptr<AnswerSink> answer;
    // The page's channels, bound to the page load the call came from.
    ChannelLookup channels;
};

struct PageHostSettings {
    bool javascript_enabled = true;  // the page's scripts run
    bool automation = false;         // WebKitWebDriver may drive the view (test build only)
    // The program as an automation session presents it.
    std::string app_name;
    std::uint64_t version_major = 0;
    std::uint64_t version_minor = 0;
    std::uint64_t version_patch = 0;
    // Run in the page's world before the page's own, in this order.
    std::vector<std::string_view> page_scripts;
    // Runs in the bridge's world; the only script that can post calls.
    std::string_view bridge_script;
    std::vector<BridgeHook> hooks;
};

struct PageHostCallbacks {
    // A call of the page (GUI thread).
    std::function<void(PostedCall call)> on_call;
    // True to follow a navigation of `kind` to `uri`.
    std::function<bool(NavigationKind kind, std::string_view uri)> may_follow;
    // Answers a request of the page's URI scheme.
    std::function<void(WebKitURISchemeRequest* request)> serve;
    // The page closed its own window (window.close()).
    std::function<void()> on_close;
};

class PageHost final : public Outbox::Page {
  public:
    // Builds the web context, the scripts and the view; nothing loads yet.
    // Fails when a message handler can't be registered. The host must live
    // until the process ends: the web view, the outbox's scheduled drains
    // and answers still under way refer to it.
    static Result<std::unique_ptr<PageHost>> create(PageHostSettings settings,
                                                    PageHostCallbacks callbacks);
    ~PageHost() override;
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // The web view, for the window to hold.
    GtkWidget* widget() const;
    // Starts loading `url` in the view.
    void load(const std::string& url);

    // The queue to the page, for answers that must wait behind what was
    // handed over before them.
    Outbox& outbox() { return outbox_; }
    // Queues the application event `event` (a valid event name, else "invalid
    // event name `{}`") with a JSON payload for every listener of the page
    // now shown. Callable from any thread.
    Result<void> emit(std::string_view event, std::string payload_json);

    // Outbox::Page
    void evaluate(std::string script) override;
    std::uint64_t generation() const override { return generation_.load(); }

    // The signal handlers (page_host.cpp).
    struct Signals;

  private:
    PageHost(PageHostSettings settings, PageHostCallbacks callbacks);
    Result<void> build();
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

    PageHostSettings settings_;
    PageHostCallbacks callbacks_;
    Outbox outbox_;
    std::atomic<std::uint64_t> generation_{1};
    // Held until the process ends, like the host.
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace veltaro::shell
