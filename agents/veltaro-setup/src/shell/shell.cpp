#include "shell/shell.hpp"

#include <fmt/core.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>

#include "shell/appearance.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/navigation_rule.hpp"
#include "shell/page_origin.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell_impl.hpp"
#include "shell/single_instance.hpp"
#include "veltaro/base/log.hpp"

namespace veltaro::shell {

namespace {

constexpr std::string_view kTarget = "veltaro_setup::shell";
// How long start-up waits for the desktop settings portal's first answer.
constexpr int kPortalTimeoutMs = 1000;

// The running shell, for the callbacks that arrive without one (drains
// scheduled from any thread, the single-instance callback). Set once the
// window exists; never cleared.
std::atomic<Shell*> g_shell{nullptr};

[[noreturn]] void flush_and_exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// Runs `work` on the GUI thread: at once when called there, else queued.
void on_gui_thread(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void schedule_drain(std::chrono::milliseconds delay) {
    auto drain = [](gpointer) -> gboolean {
        if (Shell* shell = g_shell.load())
            shell->outbox().drain();
        return G_SOURCE_REMOVE;
    };
    if (delay.count() == 0) {
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), drain, nullptr,
                           nullptr);
    }
}

class ShellAppHandle final : public AppHandle {
  public:
    explicit ShellAppHandle(Shell& shell) : shell_(shell) {}

    // The loop ends behind everything already queued for the page, so an
    // answer given before the request (the exit command's null) goes first.
    Result<void> request_exit(int code) override {
        Shell* shell = &shell_;
        shell_.outbox().post_answer([shell, code](std::uint64_t) { shell->quit(code); });
        return {};
    }

    [[noreturn]] void exit_now(int code) override { shell_.exit_now(code); }

  private:
    Shell& shell_;
};

class MainWindow final : public ShellWindow {
  public:
    explicit MainWindow(Shell& shell) : shell_(shell) {}

    Result<void> show() override {
        Shell* shell = &shell_;
        on_gui_thread([shell] {
            gtk_widget_show(GTK_WIDGET(shell->gtk_window()));
            gtk_window_deiconify(shell->gtk_window());
        });
        return {};
    }

    Result<void> set_focus() override {
        Shell* shell = &shell_;
        on_gui_thread([shell] { gtk_window_present(shell->gtk_window()); });
        return {};
    }

  private:
    Shell& shell_;
};

void add_script(WebKitUserContentManager* content, std::string_view source,
                const char* world = nullptr) {
    static const gchar* const kAllow[] = {"veltaro://localhost/*", nullptr};
    std::string text(source);
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr)
            : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               kAllow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

GdkPixbuf* window_icon(std::span<const std::uint8_t> png) {
    if (png.empty())
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* icon = nullptr;
    if (ok) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // A window is never given an image without pixels.
        if (icon != nullptr && gdk_pixbuf_get_width(icon) > 0 && gdk_pixbuf_get_height(icon) > 0)
            g_object_ref(icon);
        else
            icon = nullptr;
    } else {
        log::debug(kTarget, "window icon not decoded", {{"error", error->message}});
        g_clear_error(&error);
        (void)gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

// ---- signal trampolines -------------------------------------------------

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Shell*>(self)->on_script_message(value, reply);
    return TRUE;
}

void on_hook_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer hook) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    static_cast<BridgeHook*>(hook)->on_message(text != nullptr ? text : "");
    g_free(text);
}

void on_scheme_request_cb(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->on_scheme_request(request);
}

gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<Shell*>(self)->on_decide_policy(decision, type);
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    static_cast<Shell*>(self)->on_load_changed(event);
}

GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    log::debug(kTarget, "refused to open a second window");
    return nullptr;
}

gboolean on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer) {
    log::error(kTarget, "the page's web process ended", {{"reason", static_cast<int>(reason)}});
    return FALSE;
}

// The page closed its own window (window.close()): the window closes as when
// the user closes it, which ends the event loop.
void on_close_cb(WebKitWebView* view, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(toplevel))
        gtk_window_close(GTK_WINDOW(toplevel));
}

void on_destroy_cb(GtkWidget*, gpointer self) {
    static_cast<Shell*>(self)->quit(0);
}

// A window of fixed size that something resized anyway (a program, not the
// user: the size hints stop the user) is put back to its size.
gboolean on_configure_cb(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
    const WindowConfig* main = static_cast<Shell*>(self)->context().window(kMainWindowLabel);
    if (main != nullptr && !main->resizable &&
        (event->width != main->width || event->height != main->height)) {
        log::debug(kTarget, "window resized from outside; restoring its size",
                   {{"width", event->width}, {"height", event->height}});
        gtk_window_resize(GTK_WINDOW(widget), main->width, main->height);
    }
    return FALSE;
}

WebKitWebView* on_automation_create_web_view_cb(WebKitAutomationSession*, gpointer self) {
    // The session drives the main view, which already shows the page.
    return static_cast<Shell*>(self)->view();
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    const Version& version = shell->context().package.version;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                        static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view_cb),
                     self);
}

}  // namespace

std::string not_available_text(std::string_view command) {
    return fmt::format("Command {} not available in this shell", command);
}

// ---- answers and channels -----------------------------------------------

ReplySink::ReplySink(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
    : shell_(shell),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

ReplySink::~ReplySink() {
    if (sent_.exchange(true))
        return;
    // Never answered (PageCall answers every call, so only at exit): the
    // references go on the GUI thread, behind everything queued.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    shell_.outbox().post_answer([reply, context](std::uint64_t) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void ReplySink::deliver(PageAnswer answer) {
    if (sent_.exchange(true))
        return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    shell_.outbox().post_answer(
        [reply, context, answer = std::move(answer)](std::uint64_t delivered) {
            std::string envelope = answer_envelope(answer, delivered);
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
}

Result<void> PageChannel::send(std::string json_text) {
    if (shell_.generation() != generation_)
        return make_error("channel {} is gone: the page was reloaded", id_);
    DeliveryItem item;
    item.kind = DeliveryItem::Kind::ChannelMessage;
    item.channel = id_;
    item.json_text = std::move(json_text);
    item.generation = generation_;
    shell_.outbox().post(std::move(item));
    return {};
}

// ---- the shell ----------------------------------------------------------

Shell::Shell(AppContext context, ShellBuilder::State& options)
    : context_(std::move(context)), options_(options) {
    outbox_ = std::make_unique<Outbox>(*this, schedule_drain);
    app_handle_ = std::make_shared<ShellAppHandle>(*this);
    for (const auto& [facility, settings] : context_.config.facility_settings) {
        if (facility != "shell")
            continue;
        auto parsed = json::parse(settings);
        if (parsed) {
            const json::Value* open = parsed->find("open");
            link_open_setting_ = open != nullptr && open->is_bool() && open->as_bool();
        }
    }
}

Shell::~Shell() = default;

bool Shell::link_opener_enabled() const {
    return options_.link_opener && link_open_setting_;
}

Result<void> Shell::build() {
    const WindowConfig* main = context_.window(kMainWindowLabel);
    if (main == nullptr)
        return Error("the application context has no window \"main\"");

    web_context_ = webkit_web_context_new_ephemeral();
    // One small page that never navigates away: no memory cache or page
    // cache worth keeping.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started_cb),
                         this);
    }
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request_cb, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_ = webkit_user_content_manager_new();
    const std::string world(kBridgeWorld);
    add_script(content_, bridge_script(), world.c_str());
    add_script(content_, context_.global_api_scripts[0]);
    if (options_.native_dialogs)
        add_script(content_, context_.global_api_scripts[1]);
    if (options_.link_opener)
        add_script(content_, context_.global_api_scripts[2]);
    const std::string handler(kBridgeHandler);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, handler.c_str(), world.c_str()))
        return Error("the page's message handler could not be registered");
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message_cb), this);
    for (auto& hook : options_.hooks) {
        if (!webkit_user_content_manager_register_script_message_handler_in_world(
                content_, hook.handler.c_str(), world.c_str()))
            return make_error("the message handler {} could not be registered", hook.handler);
        g_signal_connect(content_, ("script-message-received::" + hook.handler).c_str(),
                         G_CALLBACK(on_hook_message_cb), &hook);
        add_script(content_, hook.script, world.c_str());
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, main->scripts);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Nothing the page uses costs nothing: no media, audio, WebGL, WebRTC,
    // storage or back-forward cache.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    // A page of text and boxes draws well without GL compositing, which
    // costs a GL context (often a software one) in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy_cb), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create_cb), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close_cb), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, main->title.c_str());
    gtk_window_set_decorated(window, main->decorations);
    gtk_window_set_deletable(window, main->closable);
    gtk_window_set_default_size(window, main->width, main->height);
    // The view asks for exactly the window's size; a window that can't be
    // resized keeps that size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), main->width, main->height);
    gtk_window_set_resizable(window, main->resizable);
    if (!main->resizable) {
        // Also a program's resize request (not only the user's border
        // drag) is held to the one size.
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = main->width;
        fixed.min_height = fixed.max_height = main->height;
        gtk_window_set_geometry_hints(
            window, nullptr, &fixed,
            static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    if (main->centred)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon(context_.assets->window_icon_png)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_cb), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_cb), this);

    webkit_web_view_load_uri(view_, page_url("/" + main->page).c_str());
    if (main->visible) {
        gtk_widget_show_all(window_);
        if (main->focused)
            gtk_window_present(window);
    }
    return {};
}

int Shell::run() {
    gtk_main();
    return exit_code_;
}

void Shell::quit(int code) {
    exit_code_ = code;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

void Shell::exit_now(int code) {
    if (window_ != nullptr)
        gtk_widget_destroy(window_);
    flush_and_exit(code);
}

std::shared_ptr<ShellWindow> Shell::window(std::string_view label) {
    if (label != kMainWindowLabel || window_ == nullptr)
        return nullptr;
    return std::make_shared<MainWindow>(*this);
}

Result<void> Shell::emit(std::string_view event, std::string payload_json) {
    if (!is_valid_event_name(event))
        return make_error("invalid event name `{}`", event);
    DeliveryItem item;
    item.kind = DeliveryItem::Kind::AppEvent;
    item.event = std::string(event);
    item.json_text = std::move(payload_json);
    item.generation = generation();
    outbox_->post(std::move(item));
    return {};
}

void Shell::evaluate(std::string script) {
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), std::string(kBridgeWorld).c_str(),
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                log::debug(kTarget, "page delivery failed",
                           {{"error", error != nullptr ? error->message : ""}});
                g_clear_error(&error);
                return;
            }
            g_object_unref(value);
        },
        nullptr);
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto sink = std::make_shared<ReplySink>(*this, reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        sink->deliver(PageAnswer{false, "malformed page call: not a text"});
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    // Only the main frame's bridge can post here; the page it serves must
    // also be on the page origin.
    const gchar* uri = webkit_web_view_get_uri(view_);
    Caller caller{uri != nullptr && is_own_page(uri), kMainWindowLabel, kMainWindowLabel};

    auto message = parse_page_message(text);
    if (!message) {
        sink->deliver(PageAnswer{false, message.error().text()});
        return;
    }
    log::debug(kTarget, "page call", {{"command", message->command}});

    const std::uint64_t page = generation();
    ChannelLookup channels = [this,
                              page](const json::Value& reference) -> std::shared_ptr<Channel> {
        auto id = channel_id_of(reference);
        if (!id)
            return nullptr;
        return std::make_shared<PageChannel>(*this, *id, page);
    };
    PageCall call(std::move(message->command), std::move(message->arguments), sink,
                  std::move(channels), app_handle_);

    switch (route_call(call.command(), caller)) {
        case Route::Refused:
            call.reject(refusal_text(call.command()));
            return;
        case Route::ShellCommand: {
            auto allowed = check_shell_command(context_.permissions, call.command(), caller);
            if (!allowed) {
                call.reject(allowed.error().text());
                return;
            }
            run_shell_command(std::move(call));
            return;
        }
        case Route::OwnCommand:
            break;
    }
    if (options_.handler && options_.handler(call))
        return;
    call.reject(fmt::format("Command {} not found", call.command()));
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    auto fail = [&](const std::string& why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    auto path = requested_asset(uri != nullptr ? uri : "");
    if (!path) {
        fail(fmt::format("{} is not a page of the wizard", uri != nullptr ? uri : ""));
        return;
    }
    const std::string& asset_path = *path;
    const EmbeddedAsset* asset = find_asset(*context_.assets, asset_path);
    if (asset == nullptr) {
        fail(fmt::format("no asset {}", asset_path));
        return;
    }
    auto plain = plain_bytes(*asset);
    if (!plain) {
        log::error(kTarget, "embedded asset unreadable", {{"error", plain.error().text()}});
        fail(plain.error().text());
        return;
    }
    std::string* body = new std::string(std::move(*plain));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(stream);
    g_bytes_unref(bytes);

    const std::string type(content_type(asset_path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (is_html(asset_path)) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    context_.document_policy(asset_path).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean Shell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = webkit_uri_request_get_uri(request);
    std::string_view uri = raw != nullptr ? raw : "";
    // Only the page's own documents are shown, and no window is opened.
    bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   navigation_allowed(*context_.assets, uri);
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        log::debug(kTarget, "navigation refused", {{"uri", uri}});
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void Shell::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_COMMITTED)
        generation_.fetch_add(1);
}

void Shell::apply_dark(bool dark) {
    dark_ = dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
}

// ---- the builder --------------------------------------------------------

ShellBuilder::ShellBuilder() : state_(std::make_unique<State>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::single_instance(const std::vector<std::string>& args,
                                            SecondInstanceCallback callback) {
    state_->single_instance = true;
    state_->second_instance = std::move(callback);
    State* state = state_.get();
    InstanceClaim claim = claim_single_instance(
        single_instance_bus_name(), args,
        [state](std::vector<std::string> launch_args, std::string cwd) {
            Shell* shell = g_shell.load();
            if (shell == nullptr || !state->second_instance)
                return;
            state->second_instance(*shell, std::move(launch_args), std::move(cwd));
        });
    if (claim == InstanceClaim::HandedOver)
        flush_and_exit(0);
    return *this;
}

ShellBuilder& ShellBuilder::link_opener() {
    state_->link_opener = true;
    return *this;
}

ShellBuilder& ShellBuilder::native_dialogs() {
    state_->native_dialogs = true;
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    state_->handler = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::allow_automation() {
    state_->automation = true;
    return *this;
}

ShellBuilder& ShellBuilder::bridge_hook(BridgeHook hook) {
    state_->hooks.push_back(std::move(hook));
    return *this;
}

Result<int> ShellBuilder::run(AppContext context) {
    if (!gtk_init_check(nullptr, nullptr))
        return Error(
            "cannot open the display: GTK could not be initialised. Start veltaro-setup from a "
            "graphical session, or try it without one with `scripts/run --headless`.");

    // Leaked on purpose: callbacks from other threads may still reach it
    // while the process leaves.
    auto* shell = new Shell(std::move(context), *state_);

    // The window and its view first, so the web processes start while the
    // desktop's colour scheme is asked for; the page paints long after the
    // answer.
    if (auto built = shell->build(); !built)
        return std::move(built).error().context("building the main window");

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (auto dark = read_color_scheme(bus, kPortalTimeoutMs))
        shell->apply_dark(*dark);
    watch_color_scheme(bus, [shell](bool dark) { shell->apply_dark(dark); });
    g_shell.store(shell);
    return shell->run();
}

}  // namespace veltaro::shell
