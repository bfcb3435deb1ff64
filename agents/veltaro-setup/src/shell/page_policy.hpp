#pragma once
// What the wizard's page may be and do, decided without GTK: where its
// documents live (the page origin), the content security policy they are
// served under, where the web view may go, and which link targets the link
// opener hands to the desktop.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"

namespace veltaro::shell {

// ---- the page origin ----------------------------------------------------

// The scheme of the embedded page, registered as secure with the web view.
inline constexpr std::string_view kPageScheme = "veltaro";
// The one host under that scheme.
inline constexpr std::string_view kPageHost = "localhost";
// "veltaro://localhost", the origin of every page of the wizard.
inline constexpr std::string_view kPageOrigin = "veltaro://localhost";

// The address the window opens: the origin followed by `asset_path`.
std::string page_url(std::string_view asset_path);

// The pattern of the addresses the shell's scripts are injected into: every
// address on the page origin ("veltaro://localhost/*").
std::string page_url_pattern();

// The asset path of `uri` ("/index.html") when `uri` is on the page origin
// (scheme and host compared case-insensitively, no user, no port), without
// its query and fragment; "/" for the bare origin. nullopt for any other
// address.
std::optional<std::string> own_asset_path(std::string_view uri);

// The path of the embedded asset `uri` asks for: its asset path, with the
// bare origin asking for "/index.html". nullopt for any other address.
std::optional<std::string> requested_asset(std::string_view uri);

// True when `uri` is one of the wizard's own pages.
inline bool is_own_page(std::string_view uri) {
    return own_asset_path(uri).has_value();
}

// ---- the content security policy ----------------------------------------
//
// Four directives in this order, each the directive name and its sources
// separated by single blanks, joined by "; " without a trailing separator:
//
//   default-src 'self'
//   script-src 'self' 'unsafe-inline' {script hashes…}
//   style-src 'self' 'unsafe-inline'
//   connect-src 'self' ipc: {kChannelHttpsOrigin}
//
// The page may load everything only from its own origin and connect only to
// it and to the command channel.

// The HTTPS origin listed for the command channel. This shell never serves
// the channel over HTTPS (calls travel through the web view's script
// message handler), so the origin is one that can never resolve: the policy
// keeps its form without opening a road to any host.
inline constexpr std::string_view kChannelHttpsOrigin = "https://ipc.veltaro.invalid";

// The policy without any script hash.
std::string base_security_policy();

// The policy sent with a page document: the base policy with `script_hashes`
// (hash sources such as "'sha256-…'") appended to the sources of script-src,
// in the order given.
std::string document_security_policy(std::span<const std::string_view> script_hashes);

// The hash sources that belong to one page document, by its asset path.
using DocumentHashList = std::pair<std::string, std::vector<std::string>>;

// The policy sent with the page document at `path`: `document_security_policy`
// with the hashes for every document, then those `per_document` lists for
// `path`.
std::string document_policy(std::span<const std::string> every_document,
                            std::span<const DocumentHashList> per_document, std::string_view path);

// ---- navigation ---------------------------------------------------------
//
// The web view only ever shows the page's own documents, the HTML files
// embedded in the program, on the page origin (any query or fragment kept).
// Every other address is refused and the page stays as it is: another
// origin, "about:blank", "about:srcdoc", "data:", "blob:", an asset path
// with nothing behind it, and an embedded file that is not a document (the
// script, the style sheet). No navigation ever opens a window.
//
// WebKitGTK's navigation decision does not say which frame navigates, so
// the one rule serves the main frame and every subframe alike; the page
// itself holds no frame.

bool navigation_allowed(const EmbeddedAssets& assets, std::string_view uri);

enum class NavigationKind {
    Navigation,  // a frame goes to another address
    NewWindow,   // the page asks for a window of its own
};

// The decision on one navigation: true to follow it, false to refuse it.
bool may_follow(const EmbeddedAssets& assets, NavigationKind kind, std::string_view uri);

// ---- link targets -------------------------------------------------------
//
// The link opener's rule for targets: a mail or telephone address, or an
// "http" or "https" address, as the regular expression
//
//   ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
//
// (ECMAScript syntax: "\w" is an ASCII letter, digit or "_", "." any
// character but a line break), searched in the target. That is: the target
// starts with "mailto:", "tel:", "http://" or "https://" (case-sensitive),
// then a word character, then at least one more character. On top of it,
// a target is refused when it is not valid UTF-8, holds a white space
// character (Unicode White_Space) or a control character (U+0000-001F,
// U+007F-009F), or is longer than kMaxLinkTargetLength characters.
//
// The check runs in time and stack linear in the target (no regular
// expression engine), whatever the page sends.

inline constexpr std::string_view kLinkTargetPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The longest target the opener takes, in Unicode characters.
inline constexpr std::size_t kMaxLinkTargetLength = 2048;

bool link_target_allowed(std::string_view target);

// "link target {} not allowed", the refusal of a target the rule rejects.
std::string link_refusal_text(std::string_view target);

}  // namespace veltaro::shell
