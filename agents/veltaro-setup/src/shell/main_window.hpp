#pragma once
// The window "main": its title, size, size hints and icon, the put-back of
// a resize made from outside, the light or dark theme it follows, and the
// end of the program (the event loop's quit, the immediate exit, and the
// close that waits while the enrollment is out).
//
// It holds one widget, the page host's web view, and knows nothing of the
// page. Everything runs on the GUI thread.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "shell/app_context.hpp"
#include "shell/launch_target.hpp"
#include "shell/outbox.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

class MainWindow final : public RaisableWindow {
  public:
    // Builds the window from `config` around `content`, with the PNG image
    // `icon_png` as its icon (none when it doesn't decode). Nothing shows
    // yet. The window must live until the process ends.
    MainWindow(const WindowConfig& config, GtkWidget* content,
               std::span<const std::uint8_t> icon_png);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows the window when its settings say it starts visible, and gives
    // it the focus when they say so too.
    void show_at_start();

    // RaisableWindow: shows and de-iconifies the window; raises it and gives it
    // the input focus. GUI thread only; never fail.
    Result<void> show() override;
    Result<void> set_focus() override;

    // Closes the window as its close button does (see `hold_close`).
    void close();

    // A close (the close button, or the page closing its window) destroys
    // the window, which ends the event loop with 0; an exit the page asks
    // for ends it with its code. While the run changes the install root, or
    // once the enrollment request is out (install_run::close_window), that
    // would leave a mixed release, or spend the one-time token and keep
    // nothing: then the window is hidden instead (and stays so: `show` and
    // `set_focus` do nothing), a run still changing files is cancelled, and
    // the loop ends with `code` once the run is over (`run_over`), or after
    // install_run::kCloseHoldLimit. True when the close is held so.
    bool hold_close(int code = 0);
    // The install run is over: a held close ends the loop with its code.
    // The shell calls it from its outbox, the one road from the run's
    // worker to this thread.
    void run_over();
    // The hold's time limit: a held close that is still waiting ends the
    // loop with its code, saying so at WARN.
    void hold_limit_reached();

    // Follows the desktop's light or dark preference: read once from the
    // settings portal on the session bus (waiting at most `timeout_ms`),
    // then every change it signals. Without a portal the theme stays light.
    void follow_desktop_theme(int timeout_ms);
    void apply_dark(bool dark);
    bool dark() const { return dark_; }

    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    GtkWidget* content() const { return content_; }

    // Runs the event loop until `quit`; answers the code asked for (0 when
    // the window was closed).
    int run();
    // Ends the event loop; `run` then answers `code`.
    void quit(int code);
    // Destroys the window and ends the process at once with `code`
    // (standard output and error flushed).
    [[noreturn]] void exit_now(int code);

  private:
    WindowConfig config_;
    GtkWidget* window_ = nullptr;
    GtkWidget* content_ = nullptr;
    bool dark_ = false;
    int exit_code_ = 0;
    bool holding_ = false;
    int held_code_ = 0;
};

// The application handle of the exit commands: `request_exit` ends the
// event loop behind everything already queued in `outbox` (so an answer
// given before the request goes first), `exit_now` ends the process. Both
// must outlive the handle.
std::shared_ptr<AppHandle> exit_handle(MainWindow& window, Outbox& outbox);

}  // namespace veltaro::shell
