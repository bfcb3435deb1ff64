#pragma once
// The wizard's remembered position between launches: the step, the chosen
// role, the server URL and the device name, kept in "wizard-state.json" in
// the "veltaro-setup" folder of the per-user data folder. The enrollment
// token is never part of it: a "token" key in any input is skipped and
// never written back.
//
// One reader serves the file and the page's `state` argument:
//  - an object: every key optional (a missing one keeps the default
//    state's value), keys matched exactly, other keys skipped whatever
//    their value, a known key given twice refused ("duplicate field `{}`");
//    `schemaVersion` an integer from 0 to 4294967295, `step` a step name
//    (or a one-member object {"<name>": null}), `role` null or a string,
//    `serverUrl` and `deviceName` strings;
//  - an array of at most five of these values in field order, missing
//    trailing ones taking their defaults;
//  - anything else: "invalid type: {}, expected struct WizardState".
// Read from the file, messages end in " at line {} column {}"; read from
// the page argument they don't.

#include "veltaro/base/error.hpp"
#include "veltaro/base/invoke_args.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/record_reader.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltaro::wizard_state {

enum class WizardStep { Welcome, Server, Token, Install, Done };

// "welcome", "server", "token", "install" or "done".
std::string_view wizard_step_name(WizardStep step);

// The version every save writes and the only one a load accepts.
inline constexpr std::uint32_t WIZARD_STATE_SCHEMA_VERSION = 1;

struct WizardState {
    std::uint32_t schemaVersion = 0;
    WizardStep step = WizardStep::Welcome;
    std::optional<std::string> role;  // any text; not checked against the roles
    std::string serverUrl;
    std::string deviceName;

    friend bool operator==(const WizardState&, const WizardState&) = default;
};

// The fields of the object form, in field order, and the mark for a key
// that is not one of them.
enum class WizardStateField { SchemaVersion, Step, Role, ServerUrl, DeviceName, Ignore };

// The record name and field names that wizard_state_from_invoke hands to
// wizard_state_visit_map.
inline constexpr std::string_view WIZARD_STATE_RECORD_NAME = "WizardState";
inline constexpr std::string_view WIZARD_STATE_FIELD_NAMES[] = {"schemaVersion", "step", "role",
                                                                "serverUrl", "deviceName"};

// The field that `key` names (exact, case-sensitive), or Ignore.
WizardStateField wizard_state_field_id(std::string_view key);

// Reads a WizardState from any value by the rules above: an object member
// by member, an array through wizard_state_visit_seq.
Result<WizardState> read_wizard_state(const record_reader::View& value);

// Reads the array form from the sequence `elements`; more than five
// elements fail ("invalid length {}, expected fewer elements in array" from
// a page argument, "trailing characters" from text).
Result<WizardState> wizard_state_visit_seq(const record_reader::View& elements);

// Reads the argument `item.key` of a page call as the record `record_name`
// whose fields are `field_names` (in field order; used in messages). A
// bytes payload or a missing key fails with the shell's cause text; the
// value is read in page-argument mode, so messages carry no position.
Result<WizardState> wizard_state_visit_map(const invoke_args::CommandItem& item,
                                           std::string_view record_name,
                                           std::span<const std::string_view> field_names);

// The `state` argument of a page call. On failure the error's text is the
// call's rejection, "invalid args `{key}` for command `{command}`: {cause}",
// with the cause below it in the chain.
Result<WizardState> wizard_state_from_invoke(const invoke_args::CommandItem& item);

// The state as a JSON object: the five keys in field order, `role` null
// when absent.
json_write::OrderedJson wizard_state_json(const WizardState& state);

// The page form: that object as compact JSON, e.g.
// {"schemaVersion":0,"step":"welcome","role":null,"serverUrl":"","deviceName":""}.
std::string wizard_state_page_form(const WizardState& state);

// The path of the state file, computed afresh (nothing is created). Fails
// when there is no per-user data folder (no home folder).
Result<std::filesystem::path> wizard_state_path();

// The state that the file contents `contents` give: the state read when it
// is one JSON value (white space around it only) holding a WizardState with
// schemaVersion exactly 1; the default state for anything else.
WizardState wizard_state_from_file_contents(std::string_view contents);

// The state stored at `path`; the default state (schemaVersion 0) when the
// file can't be read, is larger than file_io::kMaxLocalFileBytes (read
// with file_io::read_local_file, whose WARN line is the only one logged) or
// doesn't hold a version-1 state. Never fails and never changes the file.
WizardState load_wizard_state(const std::filesystem::path& path);

// Writes `state` with schemaVersion set to WIZARD_STATE_SCHEMA_VERSION to
// `path` as pretty JSON (two-space indent, no line break at the end),
// creating the missing parent folders (file_io::make_dirs: 0755 as reduced
// by the umask). The file is replaced whole through a temporary file beside
// it ("{path}.tmp.{pid}"), renamed onto `path`: a symbolic link planted at
// `path` is replaced by the file, never followed. The file keeps the mode
// it had, a new one gets 0666 as reduced by the umask, and either way
// without write access for group or others. Fails with "creating wizard
// state dir {parent}", "serialising wizard state" (a text field that is not
// valid UTF-8) or "writing wizard state {path}", each wrapped around the
// cause. A failed write leaves the file as it was and no temporary file.
Result<void> save_wizard_state(const std::filesystem::path& path, const WizardState& state);

}  // namespace veltaro::wizard_state
