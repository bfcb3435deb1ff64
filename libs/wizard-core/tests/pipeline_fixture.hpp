#pragma once
// What the install pipeline tests share: private user folders, the service
// stand-in on 127.0.0.1 with the installer variables pointing at it and no
// proxies, and a small release archive.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_shell.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/service_stand_in.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::testing {

// A tar.gz release holding the client as `folder`/veltaro.
inline std::string release_archive(const std::string& folder, const std::string& version) {
    return ArchiveBuilder(ArchiveKind::TarGz)
        .dir(folder)
        .file(folder + "/veltaro", "#!/bin/sh\necho " + version + "\n", 0755)
        .file(folder + "/README", "the tunnel client\n")
        .bytes();
}

// The recorded events of the replay log, each in its wire form.
inline std::vector<std::string> replay_texts() {
    std::vector<std::string> out;
    for (const progress::ProgressEvent& event : progress::replay_snapshot(progress::replay_log())) {
        auto text = progress::progress_event_to_json(event);
        out.push_back(text ? *text : "<unwritable>");
    }
    return out;
}

// No message on `channel` and no captured log line (message or field)
// holds `secret`.
inline void expect_secret_kept(const RecordingChannel& channel, const log::Capture& logs,
                               std::string_view secret) {
    for (const std::string& m : channel.messages())
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
    for (const auto& e : logs.events()) {
        EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
        for (const auto& f : e.fields)
            EXPECT_EQ(f.text().find(secret), std::string::npos) << e.message;
    }
}

// The `error` field of the ERROR line "install failed" that a failed run
// logs from `target`; none unless there is exactly one such line.
inline std::optional<std::string> logged_failure(const log::Capture& logs,
                                                 std::string_view target) {
    std::optional<std::string> found;
    int lines = 0;
    for (const auto& e : logs.events()) {
        if (e.level == log::Level::Error && e.target == target && e.message == "install failed") {
            ++lines;
            found = e.field_text("error");
        }
    }
    return lines == 1 ? found : std::nullopt;
}

class PipelineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_service();
        env.set("HOME", home().string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
        env.set("XDG_DATA_HOME", std::nullopt);
        std::filesystem::create_directories(tmp / "tmp");
        env.set("TMPDIR", (tmp / "tmp").string());
        env.set("VELTARO_TUNNEL_WIZARD_PROXY_BASE", std::nullopt);
        env.set("VELTARO_TUNNEL_ENROLL_BASE_URL", std::nullopt);
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", std::nullopt);
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                  "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
            env.set(proxy, std::nullopt);
        install_run::CANCEL_REQUESTED.exchange(false);
        // A case that closed the window leaves the phase at Closing.
        install_run::PHASE.store(install_run::Phase::Idle);
        progress::clear_replay(progress::replay_log());
    }

    // A new stand-in (default answers, nothing published, no requests), with
    // the installer variables pointing at it.
    void fresh_service() {
        service_ = nullptr;
        service_ = std::make_unique<ServiceStandIn>();
        env.set("VELTARO_TUNNEL_CLI_PROXY_BASE", service_->tunnel_installer_base());
        env.set("VELTARO_INSTALLER_PROXY_BASE", service_->daemon_installer_base());
    }
    ServiceStandIn& service() const { return *service_; }

    std::filesystem::path home() const { return tmp / "home"; }
    std::filesystem::path staging_dir(const std::string& tag = "v0.4.48") const {
        return tmp / "tmp" / "veltaro-setup" / tag;
    }
    std::filesystem::path install_root() const {
        return home() / ".local" / "opt" / "veltaro-tunnel";
    }
    std::filesystem::path link() const { return home() / ".local" / "bin" / "veltaro"; }
    std::filesystem::path tunnel_config() const {
        return home() / ".config" / "veltaro-tunnel" / "config.toml";
    }

    // Requests that reached the stand-in for `path` (query left out).
    std::size_t requests_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : service().server().requests())
            n += r.path == path;
        return n;
    }

    TempDir tmp;
    ScopedEnv env;
    std::unique_ptr<ServiceStandIn> service_;
    FakeShell shell;
};

}  // namespace veltaro::testing
