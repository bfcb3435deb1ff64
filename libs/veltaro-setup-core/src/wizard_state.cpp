/*
 * Loads and saves the setup wizard's progress as a small JSON record: schema version, step, role,
 * server URL and device name. A record is read either as an object, whose keys are matched to
 * fields with duplicates refused and unknown keys skipped, or as an array read by position. The
 * same readers serve the state file and a command argument. Loading never fails: an unreadable
 * file, bad JSON or another schema version all give the default state. Saving stamps the current
 * schema version, refuses text that is not UTF-8, and replaces the file through a temporary file
 * beside it.
 */
#include "veltaro/setup_core/wizard_state.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace veltaro::wizard_state {

namespace fs = std::filesystem;

namespace {

// wizard_step_name indexes this array by the step's number, so its order has to follow the order
// of WizardStep.
constexpr std::string_view kStepNames[] = {"welcome", "server", "token", "install", "done"};

constexpr std::string_view kAppName = "veltaro-setup";
constexpr std::string_view kFileName = "wizard-state.json";

// Each field has its own reader; step is read by name from kStepNames, and Ignore reads nothing
// and succeeds.
Result<void> read_field(const record_reader::View& v, WizardStateField field, WizardState& out) {
    switch (field) {
        case WizardStateField::SchemaVersion:
            return record_reader::read_value(v, out.schemaVersion);
        case WizardStateField::Step:
            return record_reader::read_enum(v, kStepNames, out.step);
        case WizardStateField::Role:
            return record_reader::read_value(v, out.role);
        case WizardStateField::ServerUrl:
            return record_reader::read_value(v, out.serverUrl);
        case WizardStateField::DeviceName:
            return record_reader::read_value(v, out.deviceName);
        case WizardStateField::Ignore:
            break;
    }
    return {};
}

Result<WizardState> read_map(const record_reader::View& v,
                             std::span<const std::string_view> field_names) {
    WizardState state;
    // One flag per field, indexed by its position in WIZARD_STATE_FIELD_NAMES; Ignore is skipped
    // before it can index them.
    std::array<bool, 5> met{};
    for (const record_reader::Member& m : v.members()) {
        const WizardStateField field = wizard_state_field_id(m.key);
        if (field == WizardStateField::Ignore)
            continue;
        const auto index = static_cast<std::size_t>(field);
        // A key seen twice fails on its second occurrence: {"step":"token","step":"done"} is
        // refused. The field name comes from the caller's list when it is long enough, otherwise
        // from the default names.
        if (met[index]) {
            const std::string_view name =
                index < field_names.size() ? field_names[index] : WIZARD_STATE_FIELD_NAMES[index];
            return record_reader::duplicate_field(m, name);
        }
        met[index] = true;
        // Fields are read in document order, and a key that is absent leaves that field at its
        // WizardState default.
        VELTARO_TRY_VOID(read_field(m.value, field, state));
    }
    return state;
}

Result<WizardState> read_state(const record_reader::View& v, std::string_view record_name,
                               std::span<const std::string_view> field_names) {
    switch (v.kind()) {
        case record_reader::Kind::Map:
            return read_map(v, field_names);
        case record_reader::Kind::Sequence:
            // The array form is read by position and needs no field names.
            return wizard_state_visit_seq(v);
        default:
            // Any other kind, such as a string, number or null, fails naming "struct" and the
            // record name.
            return record_reader::invalid_type(v, fmt::format("struct {}", record_name));
    }
}

// Fails naming the first text field that is not valid UTF-8.
Result<void> check_utf8(const WizardState& state) {
    // role is optional and is checked only when present; the first invalid field stops the check.
    if (state.role && !utf8::is_valid(*state.role))
        return Error("`role` is not valid UTF-8");
    if (!utf8::is_valid(state.serverUrl))
        return Error("`serverUrl` is not valid UTF-8");
    if (!utf8::is_valid(state.deviceName))
        return Error("`deviceName` is not valid UTF-8");
    return {};
}

// The temporary file beside `path` that a save writes and renames onto it.
fs::path temp_path_of(const fs::path& path) {
    fs::path temp = path;
    // The process id keeps two processes saving the same path apart: pid 4242 writes
    // "wizard-state.json.tmp.4242".
    temp += fmt::format(".tmp.{}", ::getpid());
    return temp;
}

// Replaces the file at `path` with `bytes` through a temporary file beside
// it, so a link planted at `path` is replaced, never followed. The file
// keeps the mode it had; a new one gets 0666 as the umask reduces it. It
// never gets write access for group or others.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(temp_path_of(path), 0666));
    struct stat st {};
    // lstat does not follow a link, so only a regular file's mode is carried over. A link or
    // missing file leaves the new file at 0666 less the umask.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        VELTARO_TRY_VOID(temp.set_mode(st.st_mode));
    VELTARO_TRY_VOID(temp.write(bytes));
    return temp.commit(path);
}

}  // namespace

std::string_view wizard_step_name(WizardStep step) {
    // The step's number is used directly as the index into kStepNames.
    return kStepNames[static_cast<std::size_t>(step)];
}

WizardStateField wizard_state_field_id(std::string_view key) {
    // A linear, case-sensitive search: "Step" or any unknown key maps to Ignore.
    for (std::size_t i = 0; i < std::size(WIZARD_STATE_FIELD_NAMES); ++i) {
        if (WIZARD_STATE_FIELD_NAMES[i] == key)
            return static_cast<WizardStateField>(i);
    }
    return WizardStateField::Ignore;
}

Result<WizardState> wizard_state_visit_seq(const record_reader::View& elements) {
    WizardState state;
    const auto values = elements.elements();
    // At most one element per field is read. A three-element array sets schemaVersion, step and
    // role and leaves the rest at their defaults; a longer array is refused just after.
    for (std::size_t i = 0; i < values.size() && i < std::size(WIZARD_STATE_FIELD_NAMES); ++i) {
        VELTARO_TRY_VOID(read_field(values[i], static_cast<WizardStateField>(i), state));
    }
    VELTARO_TRY_VOID(
        record_reader::refuse_extra_elements(elements, std::size(WIZARD_STATE_FIELD_NAMES)));
    return state;
}

Result<WizardState> read_wizard_state(const record_reader::View& value) {
    return read_state(value, WIZARD_STATE_RECORD_NAME, WIZARD_STATE_FIELD_NAMES);
}

Result<WizardState> wizard_state_visit_map(const invoke_args::CommandItem& item,
                                           std::string_view record_name,
                                           std::span<const std::string_view> field_names) {
    // require yields the item's JSON value, or its error is returned as is.
    VELTARO_TRY(const json_reader::Value* value, invoke_args::require(item));
    return read_state(record_reader::View::json_argument(*value), record_name, field_names);
}

Result<WizardState> wizard_state_from_invoke(const invoke_args::CommandItem& item) {
    auto state = wizard_state_visit_map(item, WIZARD_STATE_RECORD_NAME, WIZARD_STATE_FIELD_NAMES);
    if (!state) {
        // The cause text is taken before the error is moved; it is then wrapped in the
        // invalid-arguments message with the item's key and command.
        const std::string cause = state.error().text();
        return std::move(state).error().context(
            invoke_args::invalid_args_message(item.key, item.command, cause));
    }
    return state;
}

json_write::OrderedJson wizard_state_json(const WizardState& state) {
    // Keys are written in a fixed order, the step by name, and role as null when absent.
    return json_write::object({
        {"schemaVersion", state.schemaVersion},
        {"step", wizard_step_name(state.step)},
        {"role", json_write::nullable(state.role)},
        {"serverUrl", state.serverUrl},
        {"deviceName", state.deviceName},
    });
}

std::string wizard_state_page_form(const WizardState& state) {
    return json_write::compact(wizard_state_json(state));
}

Result<fs::path> wizard_state_path() {
    // With no per-user data folder, there is no path and saving or loading has nothing to work
    // with.
    auto folder = folders::data_dir(kAppName);
    if (!folder) {
        return Error(
            "cannot resolve the wizard state folder: the per-user folder lookup found no data "
            "folder");
    }
    return *folder / kFileName;
}

WizardState wizard_state_from_file_contents(std::string_view contents) {
    auto root = json_reader::parse(contents);
    if (!root)
        return WizardState{};
    auto state = read_wizard_state(record_reader::View::json_text(*root));
    // A record of another schema version is discarded rather than migrated, just like one that
    // fails to read.
    if (!state || state->schemaVersion != WIZARD_STATE_SCHEMA_VERSION)
        return WizardState{};
    return std::move(state).value();
}

WizardState load_wizard_state(const fs::path& path) {
    // Only a regular file of at most 1 MiB is read: neither a FIFO planted
    // at the path nor a huge file can hold the caller (the page's GUI
    // thread).
    const auto contents = file_io::read_local_file(path);
    // Any read failure gives the default state, the same as a missing file.
    if (!contents)
        return WizardState{};
    return wizard_state_from_file_contents(*contents);
}

Result<void> save_wizard_state(const fs::path& path, const WizardState& state) {
    // Missing parent folders are created first; a bare file name has no parent and skips this.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        VELTARO_TRY_VOID(file_io::make_dirs(parent).context(
            fmt::format("creating wizard state dir {}", parent.string())));
    }

    // Working on a copy leaves the caller's state untouched while the schema version is forced to
    // the current one.
    WizardState copy = state;
    copy.schemaVersion = WIZARD_STATE_SCHEMA_VERSION;

    // The file holds UTF-8 only: a text that isn't is refused rather than
    // written with replacement characters.
    VELTARO_TRY_VOID(check_utf8(copy).context("serialising wizard state"));
    // The file gets the pretty form; wizard_state_page_form gives the same record in compact form.
    const std::string bytes = json_write::pretty(wizard_state_json(copy));

    return write_file(path, bytes).context(fmt::format("writing wizard state {}", path.string()));
}

}  // namespace veltaro::wizard_state
