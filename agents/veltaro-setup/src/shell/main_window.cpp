#include "shell/main_window.hpp"

#include "shell/appearance.hpp"
#include "shell/log_target.hpp"
#include "shell/process_exit.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::shell {

namespace {

// The icon in `png`, or null; a window is never given an image without
// pixels.
GdkPixbuf* window_icon(std::span<const std::uint8_t> png) {
    if (png.empty())
        return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error)) {
        log::debug(kShellLogTarget, "window icon not decoded", {{"error", error->message}});
        // A loader is closed once, even after a failed write.
        (void)gdk_pixbuf_loader_close(loader, nullptr);
        return nullptr;
    }
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        log::debug(kShellLogTarget, "window icon not decoded", {{"error", error->message}});
        return nullptr;
    }
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon == nullptr || gdk_pixbuf_get_width(icon) <= 0 || gdk_pixbuf_get_height(icon) <= 0)
        return nullptr;
    return GDK_PIXBUF(g_object_ref(icon));
}

void on_destroy_cb(GtkWidget*, gpointer self) {
    static_cast<MainWindow*>(self)->quit(0);
}

// TRUE keeps the window from being destroyed.
gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<MainWindow*>(self)->hold_close() ? TRUE : FALSE;
}

gboolean on_hold_limit_cb(gpointer self) {
    static_cast<MainWindow*>(self)->hold_limit_reached();
    return G_SOURCE_REMOVE;
}

// A window of fixed size that something resized anyway (a program, not the
// user: the size hints stop the user) is put back to its size.
gboolean on_configure_cb(GtkWidget* widget, GdkEventConfigure* event, gpointer config) {
    const auto* main = static_cast<const WindowConfig*>(config);
    if (!main->resizable && (event->width != main->width || event->height != main->height)) {
        log::debug(kShellLogTarget, "window resized from outside; restoring its size",
                   {{"width", event->width}, {"height", event->height}});
        gtk_window_resize(GTK_WINDOW(widget), main->width, main->height);
    }
    return FALSE;
}

class WindowExit final : public AppHandle {
  public:
    WindowExit(MainWindow& window, Outbox& outbox) : window_(window), outbox_(outbox) {}

    Result<void> request_exit(int code) override {
        MainWindow* window = &window_;
        // Like a close, an exit asked for during the enrollment waits for it.
        outbox_.post_answer([window, code](std::uint64_t) {
            if (!window->hold_close(code))
                window->quit(code);
        });
        return {};
    }

    [[noreturn]] void exit_now(int code) override { window_.exit_now(code); }

  private:
    MainWindow& window_;
    Outbox& outbox_;
};

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, GtkWidget* content,
                       std::span<const std::uint8_t> icon_png)
    : config_(config), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), content_(content) {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config_.title.c_str());
    gtk_window_set_decorated(window, config_.decorations);
    gtk_window_set_deletable(window, config_.closable);
    gtk_window_set_default_size(window, config_.width, config_.height);
    // The content asks for exactly the window's size; a window that can't
    // be resized keeps that size.
    gtk_widget_set_size_request(content_, config_.width, config_.height);
    gtk_window_set_resizable(window, config_.resizable);
    if (!config_.resizable) {
        // Also a program's resize request (not only the user's border
        // drag) is held to the one size.
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = config_.width;
        fixed.min_height = fixed.max_height = config_.height;
        gtk_window_set_geometry_hints(
            window, nullptr, &fixed,
            static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    if (config_.centred)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (g_autoptr(GdkPixbuf) icon = window_icon(icon_png))
        gtk_window_set_icon(window, icon);
    gtk_container_add(GTK_CONTAINER(window_), content_);
    // No handler is ever disconnected: the window lives as long as the
    // process, and so does this object.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_cb), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_cb), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_cb), &config_);
}

void MainWindow::show_at_start() {
    if (!config_.visible)
        return;
    gtk_widget_show_all(window_);
    if (config_.focused)
        gtk_window_present(gtk_window());
}

Result<void> MainWindow::show() {
    if (holding_)
        return {};  // closed already: it only waits for the enrollment
    gtk_widget_show(window_);
    gtk_window_deiconify(gtk_window());
    return {};
}

Result<void> MainWindow::set_focus() {
    if (holding_)
        return {};
    gtk_window_present(gtk_window());
    return {};
}

void MainWindow::close() {
    gtk_window_close(gtk_window());
}

bool MainWindow::hold_close(int code) {
    if (holding_)
        return true;
    const install_run::CloseAction action = install_run::close_window();
    if (action == install_run::CloseAction::EndNow)
        return false;
    holding_ = true;
    held_code_ = code;
    gtk_widget_hide(window_);
    if (action == install_run::CloseAction::CancelAndWait) {
        log::info(kShellLogTarget,
                  "window closed while the install was changing files; the wizard ends once it "
                  "has put them back");
    } else {
        log::info(kShellLogTarget,
                  "window closed during the enrollment; the wizard ends when the enrollment is "
                  "over");
    }
    // The run's end comes through the outbox (`run_over`); this only bounds
    // the wait.
    g_timeout_add(static_cast<guint>(install_run::kCloseHoldLimit.count()), on_hold_limit_cb, this);
    return true;
}

void MainWindow::run_over() {
    if (holding_)
        quit(held_code_);
}

void MainWindow::hold_limit_reached() {
    if (!holding_ || gtk_main_level() == 0)
        return;
    log::warn(kShellLogTarget,
              "window closed during the install; ending before the install was over");
    quit(held_code_);
}

void MainWindow::follow_desktop_theme(int timeout_ms) {
    // The session bus connection is kept: the preference is followed as
    // long as the process lives. Without a bus there is no portal either.
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log::debug(kShellLogTarget, "no session bus; the desktop's colour scheme is not followed",
                   {{"error", error != nullptr ? error->message : ""}});
    }
    if (auto dark = read_color_scheme(bus, timeout_ms))
        apply_dark(*dark);
    watch_color_scheme(bus, [this](bool dark) { apply_dark(dark); });
}

void MainWindow::apply_dark(bool dark) {
    dark_ = dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
}

int MainWindow::run() {
    gtk_main();
    return exit_code_;
}

void MainWindow::quit(int code) {
    exit_code_ = code;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

void MainWindow::exit_now(int code) {
    gtk_widget_destroy(window_);
    flush_and_exit(code);
}

std::shared_ptr<AppHandle> exit_handle(MainWindow& window, Outbox& outbox) {
    return std::make_shared<WindowExit>(window, outbox);
}

}  // namespace veltaro::shell
