/*
 * Hosts the page in one WebKitGTK web view. build sets up an ephemeral web context serving the
 * page scheme, a content manager with the bridge and page scripts and the message handlers, and
 * the view with its signal handlers. Page calls arrive in on_script_message, are parsed and handed
 * on with a ReplySink for the answer and a factory for channels tied to the current load. Answers,
 * channel messages and events all go through the outbox, which calls back evaluate on the GUI
 * thread; each committed load bumps generation_, which outdates older channels and queued items.
 */
#include "shell/page_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/names.hpp"
#include "shell/log_target.hpp"
#include "shell/web_settings.hpp"
#include "veltaro/base/log.hpp"

namespace veltaro::shell {

namespace {

// Answers one page call through its script-message reply, in the outbox's
// order. The reply and its script context are held (referenced) from the
// call's arrival until the answer is handed to the page on the GUI thread,
// whichever thread answers.
class ReplySink final : public AnswerSink {
  public:
    // Takes a reference on the reply and its context; whichever of deliver or the destructor first
    // flips sent_ posts the one closure that drops them, so they are released once, on the GUI
    // thread.
    ReplySink(Outbox& outbox, WebKitScriptMessageReply* reply, JSCContext* context)
        : outbox_(outbox),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~ReplySink() override {
        if (sent_.exchange(true))
            return;
        // Never answered (PageCall answers every call, so only at exit): the
        // references go on the GUI thread, behind everything queued.
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        outbox_.post_answer([reply, context](std::uint64_t) {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    void deliver(PageAnswer answer) override {
        if (sent_.exchange(true))
            return;
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        outbox_.post_answer([reply, context, answer = std::move(answer)](std::uint64_t delivered) {
            // Runs in a drain after the batch before it was evaluated, so the reply's return value
            // follows those scripts.
            std::string envelope = answer_envelope(answer, delivered);
            g_autoptr(JSCValue) value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

  private:
    Outbox& outbox_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> sent_{false};
};

// A channel the page created, bound to the page load it was created in.
class PageChannel final : public Channel {
  public:
    PageChannel(PageHost& host, std::uint64_t id, std::uint64_t generation)
        : host_(host), id_(id), generation_(generation) {}

    Result<void> send(std::string json_text) override {
        // A channel is bound to the load it was made in; after a reload a send fails with an error
        // rather than queueing an item the drain would skip.
        if (host_.generation() != generation_)
            return make_error("channel {} is gone: the page was reloaded", id_);
        DeliveryItem item;
        item.kind = DeliveryItem::Kind::ChannelMessage;
        item.channel = id_;
        item.json_text = std::move(json_text);
        // Also stamped on the item: a reload between this post and the drain makes the drain skip
        // it.
        item.generation = generation_;
        host_.outbox().post(std::move(item));
        return {};
    }

  private:
    PageHost& host_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

// Injects `source` into the top frame of pages on the page origin, at
// document start; in the page's world, or in `world`.
void add_script(WebKitUserContentManager* content, std::string_view source,
                const char* world = nullptr) {
    // The allow list holds one pattern and ends in null; the pattern and text stay alive as locals
    // for the whole call.
    const std::string allowed_pattern = page_url_pattern();
    const gchar* const allow[] = {allowed_pattern.c_str(), nullptr};
    const std::string text(source);
    g_autoptr(WebKitUserScript) script =
        world == nullptr
            ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
            : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

}  // namespace

// The signal handlers. Each connection lives as long as the object it is
// made on, and every such object (the web context, the content manager,
// the view) lives as long as the process, like the host they call: none is
// ever disconnected.
struct PageHost::Signals {
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
        // TRUE tells WebKit this handler took the reply; the answer returns later through the
        // reply itself.
        static_cast<PageHost*>(self)->on_script_message(value, reply);
        return TRUE;
    }

    static void hook_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer hook) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        g_autofree gchar* text = jsc_value_to_string(value);
        // A value with no text form reaches the hook as an empty string.
        static_cast<BridgeHook*>(hook)->on_message(text != nullptr ? text : "");
    }

    static void scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<PageHost*>(self)->callbacks_.serve(request);
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
        // Only navigations and new-window requests are judged here; FALSE leaves every other
        // decision type to WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const gchar* raw = webkit_uri_request_get_uri(request);
        std::string_view uri = raw != nullptr ? raw : "";
        const NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                                        ? NavigationKind::Navigation
                                        : NavigationKind::NewWindow;
        // When may_follow refuses, the decision is ignored and the page stays as it is; TRUE in
        // both cases marks the decision handled so no default applies as well.
        if (static_cast<PageHost*>(self)->callbacks_.may_follow(kind, uri)) {
            webkit_policy_decision_use(decision);
        } else {
            log::debug(kShellLogTarget, "navigation refused", {{"uri", uri}});
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // Counting only committed loads changes the generation when the new document replaces the
        // old, so items and channels of the old one are skipped from then on.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<PageHost*>(self)->generation_.fetch_add(1);
    }

    // Returning no widget makes no new view for any request the page makes for one.
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        log::debug(kShellLogTarget, "refused to open a second window");
        return nullptr;
    }

    static gboolean web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer) {
        log::error(kShellLogTarget, "the page's web process ended",
                   {{"reason", static_cast<int>(reason)}});
        // FALSE lets other handlers and WebKit's default run after the log line; nothing here
        // restarts the web process.
        return FALSE;
    }

    static void close(WebKitWebView*, gpointer self) {
        static_cast<PageHost*>(self)->callbacks_.on_close();
    }

    static WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer self) {
        // The session drives the main view, which already shows the page.
        return static_cast<PageHost*>(self)->view_;
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
        auto* host = static_cast<PageHost*>(self);
        const PageHostSettings& settings = host->settings_;
        g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
        webkit_application_info_set_name(info, settings.app_name.c_str());
        webkit_application_info_set_version(info, settings.version_major, settings.version_minor,
                                            settings.version_patch);
        webkit_automation_session_set_application_info(session, info);
        // Lives as long as the session, which ends with the process.
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), self);
    }
};

Result<std::unique_ptr<PageHost>> PageHost::create(PageHostSettings settings,
                                                   PageHostCallbacks callbacks) {
    // Built on the heap before build because build hands its address to every signal connection
    // and the outbox keeps a reference to it, so it must not move.
    std::unique_ptr<PageHost> host(new PageHost(std::move(settings), std::move(callbacks)));
    VELTARO_TRY_VOID(host->build());
    return host;
}

PageHost::PageHost(PageHostSettings settings, PageHostCallbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), outbox_(*this) {}

// Never reached in the program (the host lives as long as the process).
PageHost::~PageHost() = default;

Result<void> PageHost::build() {
    // An ephemeral context keeps no website data on disk.
    web_context_ = webkit_web_context_new_ephemeral();
    // One small page that never navigates away: no memory cache or page
    // cache worth keeping.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (settings_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(Signals::automation_started), this);
    }
    // Registered as secure and CORS-enabled so pages on this scheme count as a secure origin and
    // CORS requests to it are allowed.
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), Signals::scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_ = webkit_user_content_manager_new();
    const std::string world(bridge::kBridgeWorld);
    // The bridge script runs in the bridge's script world, apart from the page scripts added next
    // in the page's own world.
    add_script(content_, settings_.bridge_script, world.c_str());
    for (std::string_view script : settings_.page_scripts)
        add_script(content_, script);
    const std::string handler(bridge::kBridgeHandler);
    // The handler with a reply lives in the bridge world, so calls come through the bridge script
    // rather than the page's scripts.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, handler.c_str(), world.c_str()))
        return Error("the page's message handler could not be registered");
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(Signals::script_message), this);
    // Each hook is connected by its address inside settings_.hooks, so that vector must not change
    // while the view lives.
    for (auto& hook : settings_.hooks) {
        if (!webkit_user_content_manager_register_script_message_handler_in_world(
                content_, hook.handler.c_str(), world.c_str()))
            return make_error("the message handler {} could not be registered", hook.handler);
        g_signal_connect(content_, ("script-message-received::" + hook.handler).c_str(),
                         G_CALLBACK(Signals::hook_message), &hook);
        add_script(content_, hook.script, world.c_str());
    }

    g_autoptr(WebKitSettings) settings = page_settings(settings_.javascript_enabled);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation",
                                         settings_.automation ? TRUE : FALSE, nullptr));
    // Held by the host as well as by the window it goes into.
    g_object_ref_sink(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::load_changed), this);
    g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
    g_signal_connect(view_, "close", G_CALLBACK(Signals::close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::web_process_terminated),
                     this);
    return {};
}

GtkWidget* PageHost::widget() const {
    return GTK_WIDGET(view_);
}

void PageHost::load(const std::string& url) {
    webkit_web_view_load_uri(view_, url.c_str());
}

// The name is checked before queueing; the event is stamped with the current load, so one emitted
// just before a reload is dropped in the drain.
Result<void> PageHost::emit(std::string_view event, std::string payload_json) {
    if (!is_valid_event_name(event))
        return make_error("invalid event name `{}`", event);
    DeliveryItem item;
    item.kind = DeliveryItem::Kind::AppEvent;
    item.event = std::string(event);
    item.json_text = std::move(payload_json);
    item.generation = generation();
    outbox_.post(std::move(item));
    return {};
}

void PageHost::evaluate(std::string script) {
    // Runs in the bridge world, where the bridge script lives; the callback only logs a failure at
    // DEBUG, and later deliveries go ahead.
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()),
        std::string(bridge::kBridgeWorld).c_str(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                log::debug(kShellLogTarget, "page delivery failed",
                           {{"error", error != nullptr ? error->message : ""}});
            }
        },
        nullptr);
}

void PageHost::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Made before any check so that every call, malformed or not, gets one answer through its
    // reply.
    auto sink = std::make_shared<ReplySink>(outbox_, reply, jsc_value_get_context(value));
    // Example: a page posting a number instead of text is answered {false, "malformed page call:
    // not a text"} and on_call is never reached.
    if (!jsc_value_is_string(value)) {
        sink->deliver(PageAnswer{false, "malformed page call: not a text"});
        return;
    }
    g_autofree gchar* raw = jsc_value_to_string(value);
    const std::string text = raw != nullptr ? raw : "";

    auto message = parse_page_message(text);
    if (!message) {
        sink->deliver(PageAnswer{false, message.error().text()});
        return;
    }
    log::debug(kShellLogTarget, "page call", {{"command", message->command}});

    // Only the main frame's bridge can post here; whether the page it
    // serves is on the page origin goes with the call.
    const gchar* uri = webkit_web_view_get_uri(view_);
    // Read now and captured by the channel factory, so channels made from this call belong to the
    // load that made it even if a reload comes first.
    const std::uint64_t page = generation();
    PostedCall call;
    call.message = std::move(*message);
    // False when the view has no URI.
    call.own_page = uri != nullptr && is_own_page(uri);
    call.answer = std::move(sink);
    call.channels = [this, page](const json_reader::Value& reference) -> std::shared_ptr<Channel> {
        auto id = channel_id_of(reference);
        // A reference with no channel id yields null instead of a channel.
        if (!id)
            return nullptr;
        return std::make_shared<PageChannel>(*this, *id, page);
    };
    callbacks_.on_call(std::move(call));
}

}  // namespace veltaro::shell
