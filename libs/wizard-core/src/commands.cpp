/*
 * Routes each page call by its command name to one entry of a fixed table, which decodes the
 * call's arguments, runs the command and answers the call. The command functions take and return
 * plain values, so they can run without a page; the table's wrappers turn their results into the
 * answer, with a failure's text becoming the rejection. Every entry except cmd_install answers the
 * call before it returns.
 */
#include "veltaro/wizard_core/commands.hpp"

#include "command_args.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/token_claims.hpp"
#include "veltaro/wizard_core/endpoints.hpp"
#include "veltaro/wizard_core/install_command.hpp"
#include "veltaro/wizard_core/install_run.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstring>

namespace veltaro::commands {

namespace fs = std::filesystem;

namespace {

// The log target of the exit failure message in cmd_exit_wizard.
constexpr std::string_view kShellTarget = "veltaro_setup::app";

// Answers `call` with `value` written as its JSON text.
void resolve_json(PageCall& call, const json_write::OrderedJson& value) {
    call.resolve(json_write::compact(value));
}

// T is named at each call because a lambda argument can't deduce it through std::function.
template <typename T>
void resolve_or_reject(PageCall& call, const Result<T>& result,
                       const std::function<json_write::OrderedJson(const T&)>& write) {
    if (result)
        resolve_json(call, write(*result));
    else
        call.reject(result.error().text());
}

void run_load_state(PageCall& call) {
    auto state = cmd_load_state();
    if (state)
        call.resolve(wizard_state::wizard_state_page_form(*state));
    else
        call.reject(state.error().text());
}

void run_save_state(PageCall& call) {
    const invoke_args::CommandItem item{call.command(), "state", call.arguments()};
    // The whole state object is decoded here, and its error text goes to the page unchanged.
    auto state = wizard_state::wizard_state_from_invoke(item);
    if (!state) {
        call.reject(state.error().text());
        return;
    }
    auto saved = cmd_save_state(*state);
    if (saved)
        call.resolve("null");
    else
        call.reject(saved.error().text());
}

void run_validate_token(PageCall& call) {
    auto token = args::required<std::string>(call, "token");
    if (!token) {
        call.reject(token.error().text());
        return;
    }
    // An absent or null role reads as none, and the validation then carries no audience match.
    auto role = args::optional<Role>(call, "role");
    if (!role) {
        call.reject(role.error().text());
        return;
    }
    resolve_or_reject<TokenValidation>(
        call, cmd_validate_token(*token, *role, unix_now()),
        [](const TokenValidation& v) { return token_validation_json(v); });
}

void run_replay(PageCall& call) {
    auto text = progress::replay_json(cmd_install_progress_replay());
    if (text)
        call.resolve(std::move(*text));
    else
        call.reject(text.error().text());
}

using Body = void (*)(PageCall&);

struct Entry {
    std::string_view name;
    Body body;
};

const Entry kTable[] = {
    {"cmd_install", [](PageCall& call) { install_command::start(call); }},
    {"cmd_load_state", run_load_state},
    {"cmd_save_state", run_save_state},
    {"cmd_exit_wizard", cmd_exit_wizard},
    {"cmd_detect_install",
     [](PageCall& call) { resolve_json(call, detect_result_json(cmd_detect_install())); }},
    {"cmd_validate_token", run_validate_token},
    {"cmd_force_kill_msi",
     [](PageCall& call) { call.reject(cmd_force_kill_msi().error().text()); }},
    {"cmd_default_server_url",
     [](PageCall& call) { resolve_json(call, json_write::OrderedJson(cmd_default_server_url())); }},
    {"cmd_cancel_in_progress",
     [](PageCall& call) {
         // The flag is set whether or not an install is running, and the call resolves with null
         // either way.
         cmd_cancel_in_progress();
         call.resolve("null");
     }},
    {"cmd_default_device_name",
     [](PageCall& call) {
         resolve_json(call, json_write::OrderedJson(cmd_default_device_name()));
     }},
    {"cmd_install_progress_replay", run_replay},
};

}  // namespace

bool invoke_handler(PageCall& call) {
    // A linear search with an exact, case-sensitive comparison. The first match runs, and the call
    // counts as taken over even when its body rejects it.
    for (const Entry& entry : kTable) {
        if (call.command() == entry.name) {
            entry.body(call);
            return true;
        }
    }
    return false;
}

Result<wizard_state::WizardState> cmd_load_state() {
    // The error is rebuilt from its text alone.
    auto path = wizard_state::wizard_state_path();
    if (!path)
        return Error(path.error().text());
    return wizard_state::load_wizard_state(*path);
}

Result<void> cmd_save_state(const wizard_state::WizardState& state) {
    auto path = wizard_state::wizard_state_path();
    if (!path)
        return Error(path.error().text());
    auto saved = wizard_state::save_wizard_state(*path, state);
    if (!saved)
        return Error(saved.error().text());
    return {};
}

DetectResult cmd_detect_install() {
    DetectResult result;  // the daemon half: not supported here, "clean"
    auto path = tunnel_config::tunnel_config_path();
    if (!path)
        return result;
    struct stat st {};
    // Anything stat finds at the path counts as an installed tunnel client, whatever its type and
    // whether or not it loads.
    if (::stat(path->c_str(), &st) != 0)
        return result;
    result.tunnel.installed = true;
    result.tunnel.config_path = utf8::display(*path);
    // A file that fails to load still reports installed with its path; only machineName stays
    // null.
    if (auto config = tunnel_config::load_tunnel_config(*path))
        result.tunnel.machine_name = std::move(config->machine_name);
    return result;
}

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    // A clock before the epoch reads as 0.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<TokenValidation> cmd_validate_token(std::string_view token, std::optional<Role> role,
                                           std::int64_t now) {
    auto introspected = token_claims::introspect_token(token);
    if (const auto* error = std::get_if<token_claims::IntrospectError>(&introspected))
        return Error(token_claims::introspect_error_message(*error));
    token_claims::TokenClaims& claims = std::get<token_claims::TokenClaims>(introspected);

    TokenValidation v;
    v.issuer = std::move(claims.issuer);
    v.audience = std::move(claims.audience);
    v.subject = std::move(claims.subject);
    v.jti = std::move(claims.jti);
    v.expires_at_unix = claims.exp;
    // A token without exp always appears expired. An exp equal to now also counts: exp 1700 and
    // now 1700 give true.
    v.appears_expired = !claims.exp || *claims.exp <= now;
    v.token_type = token_claims::token_type_claim(token);
    // audienceMatches is set only for the tunnel-client role, true when the token type claim is
    // exactly "tunnel_enrollment". For other roles, or no role, it stays null.
    if (role == Role::TunnelClient)
        v.audience_matches = v.token_type == "tunnel_enrollment";
    return v;
}

Result<void> cmd_force_kill_msi() {
    return Error("not applicable on this platform");
}

std::string cmd_default_server_url() {
    return std::string(endpoints::PRODUCTION_SERVER_ORIGIN);
}

void cmd_cancel_in_progress() {
    // This only sets the process-wide flag; nothing here waits for the install to stop.
    install_run::CANCEL_REQUESTED.exchange(true);
}

std::string default_device_name_from(std::string_view node_name) {
    // A host name that is not valid UTF-8 is replaced by a fixed name rather than passed on.
    if (!utf8::is_valid(node_name))
        return "veltaro-device";
    return std::string(node_name);
}

std::string cmd_default_device_name() {
    struct utsname names {};
    // A failing uname takes the same path as an empty host name.
    if (::uname(&names) != 0)
        return default_device_name_from("");
    // strnlen stops at 64 bytes or the buffer's end, whichever is smaller, so a name without a
    // terminator still ends inside the array.
    const std::size_t length =
        ::strnlen(names.nodename, std::min<std::size_t>(64, sizeof names.nodename));
    return default_device_name_from(std::string_view(names.nodename, length));
}

std::vector<progress::ProgressEvent> cmd_install_progress_replay() {
    return progress::replay_snapshot(progress::replay_log());
}

void cmd_exit_wizard(PageCall& call) {
    // The call is answered before the exit is requested, so the page's promise settles even if the
    // process ends at once.
    call.resolve("null");
    const std::shared_ptr<AppHandle>& app = call.app();
    if (!app)
        return;
    auto requested = app->request_exit(0);
    if (requested)
        return;
    // When the loop can't take the request, the failure is logged and the process ends at once
    // with the same code 0.
    log::error(kShellTarget, fmt::format("failed to exit: {}", requested.error().text()));
    app->exit_now(0);
}

}  // namespace veltaro::commands
