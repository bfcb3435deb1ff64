/*
 * Carries out the generic surface's page commands for the single main window. A static table maps
 * each command name to a function that reads its arguments from the PageCall, asks GTK and GDK
 * through the SurfaceInputs, and resolves the call with JSON text or rejects it.
 * SurfaceCommandTable answers the router's three questions. claims asks whether the name belongs
 * to a shell module, and allows whether the permission set admits the caller. carries_out asks
 * whether the table has the name and, for dialog.message and shell.open, whether start-up switched
 * that facility on. run then dispatches the call or rejects it as not available.
 */
#include "shell/surface/command_table.hpp"

#include <fmt/core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "shell/app_context.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/log_target.hpp"
#include "shell/page_policy.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/process.hpp"

namespace veltaro::shell {

namespace {

using Surface = SurfaceInputs;
using Command = std::function<void(const Surface&, PageCall&)>;

// resolve takes JSON text, so a boolean becomes its JSON literal.
std::string boolean(bool value) {
    return value ? "true" : "false";
}

// The string argument `key`, or nullopt (then `call` has been rejected).
std::optional<std::string> string_arg(PageCall& call, std::string_view key, bool required) {
    // required selects require over find; either lookup's error rejects the call with the standard
    // invalid-arguments message.
    invoke_args::CommandItem item{call.command(), key, call.arguments()};
    auto found = required ? invoke_args::require(item) : invoke_args::find(item);
    if (!found) {
        call.reject(invoke_args::invalid_args_message(key, call.command(), found.error().text()));
        return std::nullopt;
    }
    const json_reader::Value* value = *found;
    // An absent optional key (nullptr) and an explicit null both read as the empty string, so
    // callers can't tell them from "".
    if (value == nullptr || value->is_null())
        return std::string();
    // Numbers, booleans and objects are refused, not converted.
    if (!value->is_string()) {
        call.reject(invoke_args::invalid_args_message(key, call.command(), "expected a string"));
        return std::nullopt;
    }
    return value->as_string();
}

// Before the window is realised there is no GdkWindow; every state flag then reads as unset.
GdkWindowState window_state(const Surface& surface) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(surface.window));
    return window != nullptr ? gdk_window_get_state(window) : static_cast<GdkWindowState>(0);
}

// Doubled braces are fmt's escape for literal braces: size_json(800, 600) gives
// {"width":800,"height":600}.
std::string size_json(int width, int height) {
    return fmt::format(R"({{"width":{},"height":{}}})", width, height);
}

std::string position_json(int x, int y) {
    return fmt::format(R"({{"x":{},"y":{}}})", x, y);
}

// Tests one bit of the GDK state; a maximized window answers window.is_maximized with true.
void state_flag(PageCall& call, const Surface& surface, GdkWindowState flag) {
    call.resolve(boolean((window_state(surface) & flag) != 0));
}

// ---- event --------------------------------------------------------------

void event_listen(const Surface&, PageCall& call) {
    // Only the name is checked; no listener is recorded here.
    auto event = string_arg(call, "event", true);
    if (!event)
        return;
    if (!is_valid_event_name(*event)) {
        call.reject(fmt::format("invalid event name `{}`", *event));
        return;
    }
    invoke_args::CommandItem item{call.command(), "handler", call.arguments()};
    auto handler = invoke_args::find(item);
    // The page's numeric handler id is echoed as its number text; an absent or non-number id
    // answers null.
    if (handler && *handler != nullptr && (*handler)->is_number())
        call.resolve((*handler)->as_number().text);
    else
        call.resolve("null");
}

// listen records nothing, so unlisten has nothing to remove and always answers null.
void event_unlisten(const Surface&, PageCall& call) {
    call.resolve("null");
}

void emit_with(const Surface& surface, PageCall& call, bool to_target) {
    if (to_target) {
        auto target = string_arg(call, "target", true);
        if (!target)
            return;
        // Any target but the main window's label answers null without emitting, as if no one
        // listened.
        if (*target != kMainWindowLabel) {
            call.resolve("null");  // no such window: nobody listens there
            return;
        }
    }
    auto event = string_arg(call, "event", true);
    if (!event)
        return;
    auto payload = string_arg(call, "payload", false);
    if (!payload)
        return;
    // An absent or empty payload becomes JSON null. Any other string must itself be JSON text, for
    // example {"a":1}, which is parsed only to check it and then emitted unchanged.
    std::string text = payload->empty() ? "null" : *payload;
    if (!json_reader::parse(text)) {
        call.reject(invoke_args::invalid_args_message("payload", call.command(),
                                                      "expected the JSON text of a value"));
        return;
    }
    // The emit's failure text becomes the rejection.
    if (auto emitted = surface.emit(*event, std::move(text)); !emitted) {
        call.reject(emitted.error().text());
        return;
    }
    call.resolve("null");
}

// ---- dialog -------------------------------------------------------------

void dialog_message(const Surface& surface, PageCall& call) {
    auto message = string_arg(call, "message", false);
    if (!message)
        return;
    auto title = string_arg(call, "title", false);
    if (!title)
        return;
    auto kind = string_arg(call, "kind", false);
    if (!kind)
        return;
    // Any kind but warning or error, including an empty or unknown one, gives an info dialog.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (*kind == "warning")
        type = GTK_MESSAGE_WARNING;
    else if (*kind == "error")
        type = GTK_MESSAGE_ERROR;
    // The dialog is modal over the main window and destroyed with it; "%s" keeps the page's
    // message from being read as a format string.
    GtkWidget* dialog = gtk_message_dialog_new(
        surface.window,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_OK, "%s", message->c_str());
    // An empty title falls back to the product name.
    gtk_window_set_title(GTK_WINDOW(dialog),
                         title->empty() ? surface.product_name.c_str() : title->c_str());
    // Answered when the dialog is dismissed. The handler is never
    // disconnected: it destroys the dialog, and the connection with it.
    auto* held = new PageCall(std::move(call));
    // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK
    // can cast.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                         auto* pending = static_cast<PageCall*>(data);
                         pending->resolve("null");
                         delete pending;
                         gtk_widget_destroy(GTK_WIDGET(self));
                     }),
                     held);
    // Returns at once; the call resolves later, from the response signal.
    gtk_widget_show(dialog);
}

// ---- link opener --------------------------------------------------------

void shell_open(const Surface&, PageCall& call) {
    // The target arrives under the argument name "path".
    auto target = string_arg(call, "path", true);
    if (!target)
        return;
    // link_target_allowed decides what may be opened; a refused target is rejected with its own
    // refusal text.
    if (!link_target_allowed(*target)) {
        call.reject(link_refusal_text(*target));
        return;
    }
    // The desktop's opener decides which program handles the target; it
    // gets the target as one argument, never through a shell.
    auto pid = process::spawn("xdg-open", {*target});
    // A spawn failure is both logged and returned to the page.
    if (!pid) {
        log::warn(kShellLogTarget, "link not opened", {{"error", pid.error().chain_text()}});
        call.reject(fmt::format("opening {}: {}", *target, pid.error().chain_text()));
        return;
    }
    // Reaps the child when it exits and closes its pid, ignoring its status, so it leaves no
    // zombie.
    g_child_watch_add(
        *pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    // Resolves once the opener has started, not once the target is open.
    call.resolve("null");
}

// Built on first use and never destroyed, so no exit-time destructor runs for it; std::less<> lets
// a string_view name look it up without a copy.
const std::map<std::string, Command, std::less<>>& commands() {
    static const auto* table = new std::map<std::string, Command, std::less<>>{
        {"app.name", [](const Surface& s, PageCall& c) { c.resolve(string_literal(s.app_name)); }},
        {"app.version",
         [](const Surface& s, PageCall& c) { c.resolve(string_literal(s.app_version)); }},
        {"app.identifier",
         [](const Surface& s, PageCall& c) { c.resolve(string_literal(s.identifier)); }},
        {"app.shell_version",
         [](const Surface& s, PageCall& c) { c.resolve(string_literal(s.app_version)); }},
        {"app.supports_multiple_windows", [](const Surface&, PageCall& c) { c.resolve("false"); }},

        {"event.listen", event_listen},
        {"event.unlisten", event_unlisten},
        {"event.emit", [](const Surface& s, PageCall& c) { emit_with(s, c, false); }},
        {"event.emit_to", [](const Surface& s, PageCall& c) { emit_with(s, c, true); }},

        {"webview.list", [](const Surface&, PageCall& c) { c.resolve(R"(["main"])"); }},

        {"window.list", [](const Surface&, PageCall& c) { c.resolve(R"(["main"])"); }},
        {"window.label", [](const Surface&, PageCall& c) { c.resolve(R"("main")"); }},
        {"window.title",
         [](const Surface& s, PageCall& c) {
             // A window without a title answers the empty string, not null.
             const gchar* title = gtk_window_get_title(s.window);
             c.resolve(string_literal(title != nullptr ? title : ""));
         }},
        {"window.is_visible",
         [](const Surface& s, PageCall& c) {
             // These queries answer the live GTK state at the moment of the call.
             c.resolve(boolean(gtk_widget_get_visible(GTK_WIDGET(s.window))));
         }},
        {"window.is_focused",
         [](const Surface& s, PageCall& c) { c.resolve(boolean(gtk_window_is_active(s.window))); }},
        {"window.is_resizable",
         [](const Surface& s, PageCall& c) {
             c.resolve(boolean(gtk_window_get_resizable(s.window)));
         }},
        {"window.is_decorated",
         [](const Surface& s, PageCall& c) {
             c.resolve(boolean(gtk_window_get_decorated(s.window)));
         }},
        {"window.is_closable",
         [](const Surface& s, PageCall& c) {
             c.resolve(boolean(gtk_window_get_deletable(s.window)));
         }},
        {"window.is_maximizable", [](const Surface&, PageCall& c) { c.resolve("true"); }},
        {"window.is_minimizable", [](const Surface&, PageCall& c) { c.resolve("true"); }},
        {"window.is_enabled",
         [](const Surface& s, PageCall& c) {
             c.resolve(boolean(gtk_widget_get_sensitive(GTK_WIDGET(s.window))));
         }},
        {"window.is_maximized",
         [](const Surface& s, PageCall& c) { state_flag(c, s, GDK_WINDOW_STATE_MAXIMIZED); }},
        {"window.is_minimized",
         [](const Surface& s, PageCall& c) { state_flag(c, s, GDK_WINDOW_STATE_ICONIFIED); }},
        {"window.is_fullscreen",
         [](const Surface& s, PageCall& c) { state_flag(c, s, GDK_WINDOW_STATE_FULLSCREEN); }},
        {"window.is_always_on_top",
         [](const Surface& s, PageCall& c) { state_flag(c, s, GDK_WINDOW_STATE_ABOVE); }},
        {"window.is_on_all_workspaces",
         [](const Surface& s, PageCall& c) { state_flag(c, s, GDK_WINDOW_STATE_STICKY); }},
        {"window.theme",
         [](const Surface& s, PageCall& c) { c.resolve(s.dark() ? R"("dark")" : R"("light")"); }},
        {"window.scale_factor",
         [](const Surface& s, PageCall& c) {
             // The scale factor is an integer, for example 2 on a doubled display.
             c.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(s.window))));
         }},
        {"window.inner_size",
         [](const Surface& s, PageCall& c) {
             // The inner size is the web view's allocation, not the window's.
             GtkWidget* view = s.view;
             c.resolve(size_json(gtk_widget_get_allocated_width(view),
                                 gtk_widget_get_allocated_height(view)));
         }},
        {"window.outer_size",
         [](const Surface& s, PageCall& c) {
             // Frame extents include the decorations; without a GdkWindow the zeroed rectangle
             // answers 0 by 0.
             GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(s.window));
             GdkRectangle frame{};
             if (window != nullptr)
                 gdk_window_get_frame_extents(window, &frame);
             c.resolve(size_json(frame.width, frame.height));
         }},
        {"window.inner_position",
         [](const Surface& s, PageCall& c) {
             // This is the client area's position on screen; before the window is realised it
             // stays 0,0.
             GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(s.window));
             int x = 0;
             int y = 0;
             if (window != nullptr)
                 gdk_window_get_origin(window, &x, &y);
             c.resolve(position_json(x, y));
         }},
        {"window.outer_position",
         [](const Surface& s, PageCall& c) {
             // The frame's corner, so decorations are included; without a GdkWindow the answer is
             // 0,0.
             GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(s.window));
             GdkRectangle frame{};
             if (window != nullptr)
                 gdk_window_get_frame_extents(window, &frame);
             c.resolve(position_json(frame.x, frame.y));
         }},

        {"dialog.message", dialog_message},
        {"shell.open", shell_open},
    };
    return *table;
}

}  // namespace

// The permission set is fixed at construction to the main window's.
SurfaceCommandTable::SurfaceCommandTable(SurfaceInputs inputs)
    : inputs_(std::move(inputs)), permissions_(main_window_permissions()) {}

// The claim is by module, not by table entry: a module command missing from the table is still
// claimed, and run then rejects it as not available.
bool SurfaceCommandTable::claims(std::string_view command) const {
    return shell_module_of(command) != nullptr;
}

bool SurfaceCommandTable::allows(std::string_view command, const Caller& caller) const {
    // Only the permission check's verdict is kept; its error text is dropped.
    return check_shell_command(permissions_, command, caller).ok();
}

bool SurfaceCommandTable::carries_out(std::string_view command) const {
    const auto& table = commands();
    if (table.find(command) == table.end())
        return false;
    // Both facility commands are always in the table; they count only when start-up switched their
    // facility on.
    if (command == "dialog.message")
        return inputs_.native_dialogs;
    if (command == "shell.open")
        return inputs_.link_opener;
    return true;
}

void SurfaceCommandTable::run(PageCall call) {
    const auto& table = commands();
    auto entry = table.find(call.command());
    // carries_out is checked again here, so a switched-off dialog or opener is refused even when
    // run is called directly.
    if (entry == table.end() || !carries_out(call.command())) {
        call.reject(not_available_text(call.command()));
        return;
    }
    // The handler answers the call itself, for dialog.message only once the dialog is dismissed.
    entry->second(inputs_, call);
}

}  // namespace veltaro::shell
