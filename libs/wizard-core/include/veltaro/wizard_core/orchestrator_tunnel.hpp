#pragma once
// The install pipeline of the role "tunnel-client": the installer lookup,
// the download of the release archive into its staging file, the digest
// check, unpacking under the install root, the command link on the user's
// PATH, the enrollment and the configuration file, reported step by step as
// progress events.
//
// Log events have the target "wizard_app::orchestrator_tunnel".

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/setup_core/tunnel_enroll.hpp"
#include "veltaro/wizard_core/install_transaction.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::orchestrator_tunnel {

// Time limits of the network steps; tests shorten them.
struct Timeouts {
    asset_resolver::ResolveOptions resolve{};
    asset_resolver::DownloadOptions download{};
    tunnel_enroll::EnrollOptions enroll{};
};

// The frame of a tunnel-client run: sets INSTALL_IN_FLIGHT, clears
// CANCEL_REQUESTED and the replay log, runs `run`, clears INSTALL_IN_FLIGHT
// as soon as the run ends and, on failure, emits Error {step "install",
// message} before giving the failure text back.
Result<DoneReport> install(std::string server, std::string token, std::string device_name,
                           std::shared_ptr<Channel> channel, Role role,
                           const Timeouts& timeouts = {});

// One run, steps strictly in order (events, cancel checks between steps and
// none after EnrollStarted, each failure one text: the step's label and the
// outermost message of its error). First, before any event, it takes the
// locks on every folder it writes (`tunnel_folders`) and on those the run
// before it recorded (install_transaction::lock_folders; "an install is
// already running" when another wizard holds one, "cannot start the
// install: {causes}" when one can't be taken), takes back what runs
// stopped before they were done left there and records its own folders
// (install_transaction::recover; "cannot start the install: {causes}" when
// they can't be recorded). Just before its extraction it moves the
// phase to Changing (install_run::begin_changes), just before the
// enrollment request to Enrolling (install_run::begin_enrollment); a
// window already closing keeps the request unsent ("enrollment: the window
// was closed before the request was sent"). The configuration file is
// written to its default place (`write_tunnel_config`), into the room
// `reserve_config` took before the enrollment request; a run that can't
// take it ends with "write config: writing tunnel config.toml" before the
// request is sent. The report's
// binaryPath is the link on PATH. The unpacking also reads the cancel flag
// as it goes, and a cancel there reads "install cancelled by operator" as
// any other.
//
// Its changes are one transaction (install_transaction::Transaction): until
// the configuration file is written, what the release replaced in the
// install root and at the command link is only kept aside, and a run that
// fails or is cancelled at any step leaves the client installed before as
// it was, callable through its link, and nothing of its own under the
// install root.
Result<DoneReport> run(const std::string& server, const std::string& token,
                       const std::string& device_name, Channel& channel, Role role,
                       const Timeouts& timeouts = {});

// Records a copy of `event` in the replay log, then sends it on `channel`;
// failures to write or send are ignored.
void emit_progress(Channel& channel, progress::ProgressEvent event);

// "install cancelled by operator" when CANCEL_REQUESTED is set; only reads it.
Result<void> check_cancelled();

// The folders a run writes, from this process's environment, computed
// afresh: staging::staging_area(), `tunnel_install_root`,
// path_integration::link_folder() and the folder of
// tunnel_config::tunnel_config_path(), each none where that one fails; and
// their record, install_transaction::kRecordName beside the install lock
// (install_run::install_lock_path), none without a data folder.
install_transaction::Folders tunnel_folders();

// Where the release archive is unpacked: VELTARO_TUNNEL_WIZARD_INSTALL_ROOT
// when set and valid UTF-8, as it stands, else home/.local/opt/veltaro-tunnel.
// Fails with "no Linux home dir resolvable", and refuses a variable set to
// the empty text, which would unpack into the current folder
// ("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT is set but empty").
Result<std::filesystem::path> tunnel_install_root();

// The pre-flight's description of the tunnel client's configuration file:
// "clean" (no path, or the file's metadata can't be read), "installed
// (config at {path} unreadable)" (not a readable regular file, not UTF-8
// TOML, not the record) or "installed ({machine_name} @ {path})". Never
// fails; paths in display form.
std::string detect_existing_tunnel();

// Writes the configuration file from `enrollment` (its server URL, client
// token and machine name) into the room the run reserved, and with it
// keeps the run (install_transaction::Transaction::commit: the file through
// tunnel_config::save_tunnel_config, then the link and the entries).
// Answers the file's path. Fails with "writing tunnel config.toml" around
// the writer's error; then nothing of the run is kept.
Result<std::filesystem::path> write_tunnel_config(const tunnel_enroll::TunnelEnrollment& enrollment,
                                                  install_transaction::Transaction& changes);

// The enrollment spends the one-time token, so before it is sent this
// makes sure that its result can be kept at the configuration file's
// default place. It refuses anything that stands at the file's path but a
// regular file or a symbolic link ("{path} is a folder", "... is a FIFO",
// "... is a socket", "... is a device"), then makes the file's folder
// ("creating tunnel config dir {}") and takes the room for the longest file
// an enrollment for `server` and `device_name` can make
// (tunnel_config::largest_config_bytes) in the temporary file that will
// become the configuration ("reserving {bytes} bytes for tunnel config
// {path}", "No space left on device" beneath it when the disk has less
// room). Errors are the cause alone; the run puts "writing tunnel
// config.toml" around it.
Result<tunnel_config::ConfigReservation> reserve_config(std::string_view server,
                                                        std::string_view device_name);

}  // namespace veltaro::orchestrator_tunnel
