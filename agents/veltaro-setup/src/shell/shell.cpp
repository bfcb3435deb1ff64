#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include "shell/asset_scheme.hpp"
#include "shell/main_window.hpp"
#include "shell/page_policy.hpp"
#include "shell/page_scripts.hpp"
#include "shell/process_exit.hpp"
#include "shell/single_instance.hpp"
#include "shell/surface/command_table.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::shell {

namespace {

// How long start-up waits for the desktop settings portal's first answer.
constexpr int kPortalTimeoutMs = 1000;

}  // namespace

struct ShellBuilder::State {
    // Set when the single-instance facility is registered; lives as long as
    // the process, since the bus may call it until the end.
    SecondLaunches* launches = nullptr;
    bool link_opener = false;
    bool native_dialogs = false;
    CommandHandler handler;
    bool automation = false;
    std::vector<BridgeHook> hooks;
};

namespace {

// The application: the four parts, built and wired in start-up's order.
// It is what the single-instance callback works on.
class Shell final : public LaunchTarget {
  public:
    Shell(AppContext context, ShellBuilder::State& options)
        : context_(std::move(context)),
          options_(options),
          scheme_(*context_.assets, [this](std::string_view path) {
              return document_policy(context_.script_hashes, context_.document_hashes, path);
          }) {}

    Result<void> start();
    MainWindow& main_window() { return *window_; }

    // LaunchTarget
    std::shared_ptr<RaisableWindow> window(std::string_view label) override {
        if (label != kMainWindowLabel)
            return nullptr;
        return window_;
    }
    Result<void> emit(std::string_view event, std::string payload_json) override {
        return host_->emit(event, std::move(payload_json));
    }

  private:
    void on_call(PostedCall posted);

    AppContext context_;
    ShellBuilder::State& options_;
    AssetScheme scheme_;
    std::unique_ptr<PageHost> host_;
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<AppHandle> exit_;
    std::unique_ptr<SurfaceCommandTable> commands_;
    std::unique_ptr<CallRouter> router_;
};

Result<void> Shell::start() {
    const WindowConfig* main = context_.window(kMainWindowLabel);
    if (main == nullptr)
        return Error("the application context has no window \"main\"");
    const bool link_opener = options_.link_opener && link_opening_switched_on(context_.config);

    // The page host first, so the web processes start while the window is
    // made and the desktop's colour scheme is asked for.
    PageHostSettings page;
    page.javascript_enabled = main->javascript_enabled;
    page.automation = options_.automation;
    page.app_name = context_.package.name;
    page.version_major = context_.package.version.major;
    page.version_minor = context_.package.version.minor;
    page.version_patch = context_.package.version.patch;
    page.page_scripts.push_back(context_.global_api_scripts[0]);
    if (options_.native_dialogs)
        page.page_scripts.push_back(context_.global_api_scripts[1]);
    if (options_.link_opener)
        page.page_scripts.push_back(context_.global_api_scripts[2]);
    page.bridge_script = bridge_script();
    page.hooks = std::move(options_.hooks);

    // Each callback runs only once the page loads, after start() has built
    // every part it reaches.
    PageHostCallbacks callbacks;
    callbacks.on_call = [this](PostedCall posted) { on_call(std::move(posted)); };
    const EmbeddedAssets* assets = context_.assets;
    callbacks.may_follow = [assets](NavigationKind kind, std::string_view uri) {
        return may_follow(*assets, kind, uri);
    };
    callbacks.serve = [this](WebKitURISchemeRequest* request) { scheme_.serve(request); };
    callbacks.on_close = [this] { window_->close(); };
    VELTARO_TRY(host_, PageHost::create(std::move(page), std::move(callbacks)));

    window_ = std::make_shared<MainWindow>(*main, host_->widget(), assets->window_icon_png);
    exit_ = exit_handle(*window_, host_->outbox());
    // The end of an install run reaches the window through the outbox, in
    // order behind everything the run sent before it.
    install_run::set_run_over_listener([window = window_.get(), outbox = &host_->outbox()] {
        outbox->post_answer([window](std::uint64_t) { window->run_over(); });
    });

    SurfaceInputs surface;
    surface.app_name = context_.package.name;
    surface.app_version = context_.package.version.text();
    surface.identifier = context_.config.identifier;
    surface.product_name = context_.config.product_name;
    surface.window = window_->gtk_window();
    surface.view = host_->widget();
    surface.dark = [window = window_.get()] { return window->dark(); };
    surface.emit = [host = host_.get()](std::string_view event, std::string payload) {
        return host->emit(event, std::move(payload));
    };
    surface.native_dialogs = options_.native_dialogs;
    surface.link_opener = link_opener;
    commands_ = std::make_unique<SurfaceCommandTable>(std::move(surface));
    router_ = std::make_unique<CallRouter>(*commands_, options_.handler);

    host_->load(page_url("/" + main->page));
    window_->show_at_start();
    return {};
}

void Shell::on_call(PostedCall posted) {
    const Caller caller{posted.own_page, kMainWindowLabel, kMainWindowLabel};
    PageCall call(std::move(posted.message.command), std::move(posted.message.arguments),
                  std::move(posted.answer), std::move(posted.channels), exit_);
    router_->route(std::move(call), caller);
}

}  // namespace

ShellBuilder::ShellBuilder() : state_(std::make_unique<State>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::single_instance(const std::vector<std::string>& args,
                                            SecondLaunchHandler callback) {
    // Leaked on purpose: the bus may deliver a launch until the process ends.
    auto* launches = new SecondLaunches(std::move(callback));
    state_->launches = launches;
    InstanceClaim claim =
        claim_single_instance(single_instance_bus_name(kAppIdentifier), args,
                              [launches](std::vector<std::string> launch_args, std::string cwd) {
                                  launches->arrived(std::move(launch_args), std::move(cwd));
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
            "graphical session (DISPLAY or WAYLAND_DISPLAY must be set).");

    // Leaked on purpose: callbacks from other threads may still reach it
    // while the process leaves.
    auto* shell = new Shell(std::move(context), *state_);
    if (auto started = shell->start(); !started)
        return std::move(started).error().context("building the main window");
    if (state_->launches != nullptr)
        state_->launches->attach(*shell);
    shell->main_window().follow_desktop_theme(kPortalTimeoutMs);
    return shell->main_window().run();
}

}  // namespace veltaro::shell
