/*
 * Checks where installer requests go: each base URL comes from an environment variable, or falls
 * back to the production origin plus a fixed installer path, with trailing slashes removed.
 * strip_installer_suffix turns such a base back into an origin, and artifact_download_url joins
 * that origin with a download path.
 */
#include "veltaro/wizard_core/endpoints.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "veltaro/testing/scoped_env.hpp"

namespace veltaro::endpoints {
namespace {

using testing::ScopedEnv;

const std::string kOrigin(PRODUCTION_SERVER_ORIGIN);

TEST(Endpoints, TheProductionOriginIsAnHttpsOriginWithoutPath) {
    EXPECT_TRUE(kOrigin.starts_with("https://"));
    EXPECT_EQ(kOrigin.find('/', 8), std::string::npos);
}

// Trailing slashes are removed, "///" down to empty; an empty value is kept rather than replaced
// by the default; blanks are not trimmed; a value that is not UTF-8 counts as unset.
TEST(Endpoints, DaemonBase) {
    struct Case {
        std::optional<std::string> value;
        std::string base;
    } cases[] = {
        {std::nullopt, kOrigin + "/api/agent/installer"},
        {"http://127.0.0.1:9/api/agent/installer///", "http://127.0.0.1:9/api/agent/installer"},
        {"", ""},
        {"///", ""},
        {" http://x/ ", " http://x/ "},  // blanks kept, so the last "/" is not trailing
        {"\xff\xfe", kOrigin + "/api/agent/installer"},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env;
        env.set("VELTARO_INSTALLER_PROXY_BASE", c.value);
        EXPECT_EQ(daemon_installer_base(), c.base);
    }
}

// The CLI variable wins whenever it is set, even when empty, except that a non-UTF-8 value counts
// as unset and the wizard variable is used.
TEST(Endpoints, TunnelBaseTakesTheFirstVariableThatIsSet) {
    struct Case {
        std::optional<std::string> cli;
        std::optional<std::string> wizard;
        std::string base;
    } cases[] = {
        {std::nullopt, std::nullopt, kOrigin + "/api/tunnel/installer"},
        {"http://a/api/tunnel/installer/", "http://b", "http://a/api/tunnel/installer"},
        {std::nullopt, "http://b//", "http://b"},
        {"\xc3", "http://b", "http://b"},
        {"", "http://b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cli.value_or("<unset>") + " / " + c.wizard.value_or("<unset>"));
        ScopedEnv env;
        env.set("VELTARO_TUNNEL_CLI_PROXY_BASE", c.cli);
        env.set("VELTARO_TUNNEL_WIZARD_PROXY_BASE", c.wizard);
        EXPECT_EQ(tunnel_installer_base(), c.base);
    }
}

// One known suffix is removed only when it ends the string exactly, case-sensitively; a trailing
// slash or an extra segment prevents a match, and only the last suffix goes, so
// .../api/tunnel-wizard/api/agent/installer keeps /api/tunnel-wizard.
TEST(Endpoints, StrippingTheSuffix) {
    struct Case {
        const char* base;
        const char* origin;
    } cases[] = {
        {"https://h/api/agent/installer", "https://h"},
        {"https://h/api/tunnel/installer", "https://h"},
        {"https://h/api/tunnel-wizard", "https://h"},
        {"/api/agent/installer", ""},
        {"https://h/API/AGENT/INSTALLER", "https://h/API/AGENT/INSTALLER"},
        {"https://h/api/agent/installer/v2", "https://h/api/agent/installer/v2"},
        {"https://h/api/tunnel-wizard/api/agent/installer", "https://h/api/tunnel-wizard"},
        {"https://h/api/agent/installer/", "https://h/api/agent/installer/"},
        {"installer", "installer"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(strip_installer_suffix(c.base), c.origin);
    }
    // The download path is appended directly to the origin with no separator added, so a path
    // without a leading slash runs into the host.
    EXPECT_EQ(artifact_download_url("https://h/api/tunnel/installer", "/dl/a.tgz"),
              "https://h/dl/a.tgz");
    EXPECT_EQ(artifact_download_url("https://h/api/tunnel/installer", "dl/a.tgz"),
              "https://hdl/a.tgz");
    // With all three variables unset, both defaults strip back to the production origin.
    ScopedEnv env;
    env.set("VELTARO_INSTALLER_PROXY_BASE", std::nullopt);
    env.set("VELTARO_TUNNEL_CLI_PROXY_BASE", std::nullopt);
    env.set("VELTARO_TUNNEL_WIZARD_PROXY_BASE", std::nullopt);
    EXPECT_EQ(strip_installer_suffix(daemon_installer_base()), kOrigin);
    EXPECT_EQ(strip_installer_suffix(tunnel_installer_base()), kOrigin);
}

}  // namespace
}  // namespace veltaro::endpoints
