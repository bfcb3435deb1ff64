#pragma once
// Inside the shell: the running application, shared by the window and
// page code (shell.cpp) and the shell's own commands (shell_commands.cpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/outbox.hpp"
#include "shell/permissions.hpp"
#include "shell/second_instance.hpp"
#include "shell/shell.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

struct ShellBuilder::State {
    std::vector<std::string> args;
    bool single_instance = false;
    SecondInstanceCallback second_instance;
    bool link_opener = false;
    bool native_dialogs = false;
    CommandHandler handler;
    bool automation = false;
    std::vector<BridgeHook> hooks;
};

class Shell;

// Answers one page call through its script-message reply, in the outbox's
// order.
class ReplySink : public AnswerSink {
  public:
    ReplySink(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context);
    ~ReplySink() override;
    void deliver(PageAnswer answer) override;

  private:
    Shell& shell_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> sent_{false};
};

class Shell final : public ShellApp, public Outbox::Page {
  public:
    Shell(AppContext context, ShellBuilder::State& options);
    ~Shell() override;

    // Creates the window and the web view and starts loading the page.
    Result<void> build();
    // Runs the event loop; the exit status asked for.
    int run();

    // ShellApp
    std::shared_ptr<ShellWindow> window(std::string_view label) override;
    Result<void> emit(std::string_view event, std::string payload_json) override;

    // Outbox::Page
    void evaluate(std::string script) override;
    std::uint64_t generation() const override { return generation_.load(); }

    // Ends the event loop; `run` then answers `code`.
    void quit(int code);
    [[noreturn]] void exit_now(int code);

    const AppContext& context() const { return context_; }
    Outbox& outbox() { return *outbox_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    bool dark() const { return dark_; }
    bool link_opener_enabled() const;
    bool native_dialogs_enabled() const { return options_.native_dialogs; }
    std::shared_ptr<AppHandle> app_handle() const { return app_handle_; }

    // Runs one shell module or facility command (already allowed by the
    // permission set) and answers `call`.
    void run_shell_command(PageCall call);

    // Signal handlers.
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_scheme_request(WebKitURISchemeRequest* request);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    void apply_dark(bool dark);

  private:
    AppContext context_;
    ShellBuilder::State& options_;
    std::unique_ptr<Outbox> outbox_;
    std::atomic<std::uint64_t> generation_{1};
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::shared_ptr<AppHandle> app_handle_;
    bool dark_ = false;
    int exit_code_ = 0;
    bool link_open_setting_ = false;
};

// A channel the page created, bound to the page load it was created in.
class PageChannel : public Channel {
  public:
    PageChannel(Shell& shell, std::uint64_t id, std::uint64_t generation)
        : shell_(shell), id_(id), generation_(generation) {}
    Result<void> send(std::string json_text) override;

  private:
    Shell& shell_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

// "Command {} not available in this shell", the answer to a shell command
// the permission set allows but this shell doesn't carry out.
std::string not_available_text(std::string_view command);

}  // namespace veltaro::shell
