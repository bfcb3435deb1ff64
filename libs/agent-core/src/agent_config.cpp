/*
 * Converts the agent configuration between TOML text and AgentConfig, driven entirely by the key
 * table kAgentFields and the per-row entries of agent_config_fields.inc. Compile-time checks pin
 * the table's group counts, match each row's write rule to its type and prove every key unique. A
 * key index, sorted at compile time, backs field_index. Reading (visit_map) walks a table's
 * members, maps each key to its row, reads the value into that member and only then checks the
 * required rows. Writing (serialize) visits the rows in table order and emits each row its write
 * rule allows.
 */
#include "veltaro/agent_core/agent_config.hpp"

#include "veltaro/base/toml_reader.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace veltaro::agent_config {

namespace {

// Indexed by the numeric value of EncoderPreferenceChoice, so this order must follow the enum's
// member order; to_text, encoder_preference_from_text and read_value all rely on it.
constexpr std::string_view kEncoderNames[] = {"auto", "hardware", "software"};

// -- checks on the key table --------------------------------------------------------

constexpr std::size_t count_edit(AgentFieldEdit edit) {
    return static_cast<std::size_t>(
        std::count_if(kAgentFields.begin(), kAgentFields.end(),
                      [edit](const auto& f) { return f.edit == edit; }));
}

constexpr std::size_t count_required() {
    return static_cast<std::size_t>(
        std::count_if(kAgentFields.begin(), kAgentFields.end(),
                      [](const auto& f) { return f.presence == AgentFieldPresence::Required; }));
}

// These counts pin the table: adding, removing or regrouping a row breaks the build until the
// matching number is updated. The editable groups below sum to the 132 editable rows
// (11+75+19+4+9+6+3+3+2).
static_assert(count_required() == 6);
static_assert(count_edit(AgentFieldEdit::NotEditable) == 20);
static_assert(kAgentFields.size() - count_edit(AgentFieldEdit::NotEditable) == 132);
static_assert(count_edit(AgentFieldEdit::Switch) == 11);
static_assert(count_edit(AgentFieldEdit::OptionalSwitch) == 75);
static_assert(count_edit(AgentFieldEdit::Range) == 19);
static_assert(count_edit(AgentFieldEdit::RatePercent) == 4);
static_assert(count_edit(AgentFieldEdit::OwnNumber) == 9);
static_assert(count_edit(AgentFieldEdit::Word) == 6);
static_assert(count_edit(AgentFieldEdit::Account) == 3);
static_assert(count_edit(AgentFieldEdit::List) == 3);
static_assert(count_edit(AgentFieldEdit::JsonTable) == 2);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Whether a row's write rule suits its type: optional rows are written when
// present (and only they), the flag when true, lists of records when not
// empty.
template <typename T>
constexpr bool write_rule_fits(AgentFieldWrite write, AgentFieldPresence presence) {
    // A required row must hold a plain, non-optional value under the Always rule; an
    // optional<std::string> row marked Required fails here.
    if (presence == AgentFieldPresence::Required &&
        (is_optional<T>::value || write != AgentFieldWrite::Always)) {
        return false;
    }
    switch (write) {
        case AgentFieldWrite::Always:
            return !is_optional<T>::value;
        case AgentFieldWrite::WhenPresent:
            return is_optional<T>::value;
        case AgentFieldWrite::WhenTrue:
            return std::is_same_v<T, bool>;
        case AgentFieldWrite::WhenNotEmpty:
            return is_vector<T>::value;
    }
    // Reached only for a write value outside the enum.
    return false;
}

// Expands to one static_assert per table row, naming the key in the message when its write rule
// and type disagree.
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit)                        \
    static_assert(write_rule_fits<type>(AgentFieldWrite::write, AgentFieldPresence::presence), \
                  "write rule of `" #key "` does not fit its type");
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD

// -- the key index --------------------------------------------------------------------

struct KeyRow {
    std::string_view key;
    AgentField field;
};

// Pairs each key with its row index (which equals its AgentField value) and sorts the pairs by key
// at compile time, so field_index can binary-search.
constexpr std::array<KeyRow, kAgentFields.size()> sorted_keys() {
    std::array<KeyRow, kAgentFields.size()> rows{};
    for (std::size_t i = 0; i < kAgentFields.size(); ++i)
        rows[i] = KeyRow{kAgentFields[i].key, static_cast<AgentField>(i)};
    std::sort(rows.begin(), rows.end(),
              [](const KeyRow& a, const KeyRow& b) { return a.key < b.key; });
    return rows;
}

constexpr auto kSortedKeys = sorted_keys();

// After sorting, equal keys would sit next to each other, so comparing neighbours finds any
// duplicate.
constexpr bool keys_unique() {
    for (std::size_t i = 1; i < kSortedKeys.size(); ++i) {
        if (kSortedKeys[i - 1].key == kSortedKeys[i].key)
            return false;
    }
    return true;
}
static_assert(keys_unique(), "every key names one row");

// -- reading ----------------------------------------------------------------------------

// Reads a fresh value of the field's type, so a nested table that is present
// starts from its own defaults rather than the record's.
template <typename T>
Result<void> read_field(const record_reader::View& v, T& out) {
    using record_reader::read_value;
    T fresh{};
    VELTARO_TRY_VOID(read_value(v, fresh));
    out = std::move(fresh);
    return {};
}

// Dispatches on the field to the member of the same name, reading it with that member's own type;
// if the read fails, the member is left as it was.
Result<void> read_row(AgentConfig& config, AgentField field, const record_reader::View& v) {
    switch (field) {
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) \
    case AgentField::key:                                               \
        return read_field(v, config.key);
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
    }
    // Reached only for a field value that has no case.
    return {};
}

// -- writing ----------------------------------------------------------------------------

template <typename T>
bool is_written(AgentFieldWrite write, const T& value) {
    // Optionals go by presence alone. A bool is skipped only under WhenTrue when it is false:
    // under Always a false flag is written as false. A list is skipped only under WhenNotEmpty
    // when it is empty. write_rule_fits keeps these branches in line with each row's rule.
    if constexpr (is_optional<T>::value) {
        return value.has_value();
    } else if constexpr (std::is_same_v<T, bool>) {
        return write != AgentFieldWrite::WhenTrue || value;
    } else if constexpr (is_vector<T>::value) {
        return write != AgentFieldWrite::WhenNotEmpty || !value.empty();
    } else {
        return true;
    }
}

void write_entry(toml_emit::Table& top, std::string key, const std::string& value) {
    top.add(std::move(key), value);
}
void write_entry(toml_emit::Table& top, std::string key, bool value) {
    top.add(std::move(key), value);
}
template <std::unsigned_integral U>
void write_entry(toml_emit::Table& top, std::string key, U value) {
    top.add(std::move(key), value);
}
void write_entry(toml_emit::Table& top, std::string key, const std::vector<std::string>& value) {
    top.add(std::move(key), value);
}
// Written as its text name, e.g. "hardware", so it reads back through read_value.
void write_entry(toml_emit::Table& top, std::string key, EncoderPreferenceChoice value) {
    top.add(std::move(key), to_text(value));
}
// Nested tables become sections of their own, filled by their own serialize.
void write_entry(toml_emit::Table& top, std::string key,
                 const forward_acl::AgentForwardAcl& value) {
    value.serialize(top.add_table(std::move(key)));
}
void write_entry(toml_emit::Table& top, std::string key,
                 const virtual_desktop_apps::VirtualDesktopAppsConfig& value) {
    value.serialize(top.add_table(std::move(key)));
}
// Record lists become "[[key]]" sections, one per element in list order.
void write_entry(toml_emit::Table& top, std::string key,
                 const std::vector<org_routes::RouteDescriptor>& value) {
    serialize_list(top, std::move(key), value);
}
void write_entry(toml_emit::Table& top, std::string key,
                 const std::vector<org_routes::OrgEntry>& value) {
    serialize_list(top, std::move(key), value);
}
// An absent optional writes nothing; a present one is written through the overload for its inner
// type.
template <typename T>
void write_entry(toml_emit::Table& top, std::string key, const std::optional<T>& value) {
    if (value)
        write_entry(top, std::move(key), *value);
}

}  // namespace

std::string_view to_text(EncoderPreferenceChoice choice) {
    return kEncoderNames[static_cast<std::size_t>(choice)];
}

std::optional<EncoderPreferenceChoice> encoder_preference_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kEncoderNames); ++i) {
        if (kEncoderNames[i] == text)
            return static_cast<EncoderPreferenceChoice>(i);
    }
    return std::nullopt;
}

Result<void> read_value(const record_reader::View& v, EncoderPreferenceChoice& out) {
    return record_reader::read_enum(v, kEncoderNames, out);
}

// lower_bound returns the first key not less than `key`, so the exact comparison is still needed;
// a near miss such as "ssh_portx" lands on a neighbour and gives nothing. Matching is
// case-sensitive.
std::optional<AgentField> AgentConfig::field_index(std::string_view key) {
    const auto* it =
        std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), key,
                         [](const KeyRow& row, std::string_view k) { return row.key < k; });
    if (it == kSortedKeys.end() || it->key != key)
        return std::nullopt;
    return it->field;
}

Result<AgentConfig> AgentConfig::visit_map(const record_reader::View& table) {
    // Input that is not a table fails before any member is read.
    if (table.kind() != record_reader::Kind::Map)
        return record_reader::invalid_type(table, "struct AgentConfig");
    AgentConfig config;
    // Marks rows already read, by row index, for both the duplicate check and the required-field
    // check.
    std::array<bool, kAgentFields.size()> met{};
    for (const record_reader::Member& m : table.members()) {
        const auto field = field_index(m.key);
        if (!field)
            continue;  // not a key of the configuration
        const auto row = static_cast<std::size_t>(*field);
        // A key seen twice fails on its second occurrence.
        if (met[row])
            return record_reader::duplicate_field(m, kAgentFields[row].key);
        met[row] = true;
        // The first value that fails ends the read with its error, and the partly filled config is
        // dropped.
        VELTARO_TRY_VOID(read_row(config, *field, m.value));
    }
    // Rows are checked in table order, so when several required keys are absent, the earliest row
    // is the one named.
    for (std::size_t row = 0; row < kAgentFields.size(); ++row) {
        if (kAgentFields[row].presence == AgentFieldPresence::Required && !met[row])
            return record_reader::missing_field(table, kAgentFields[row].key);
    }
    // Set after the loop, so no member of the input can leave it true.
    config.runtime_flag = false;
    return config;
}

void AgentConfig::serialize(toml_emit::Table& top) const {
// One test per row in table order, so the output keeps the table's key order; `key` is both the
// member and, through #key, its TOML name.
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) \
    if (is_written(AgentFieldWrite::write, key))                        \
        write_entry(top, #key, key);
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
}

Result<AgentConfig> parse_agent_config_toml(std::string_view text) {
    // TOML syntax errors come back from toml_reader::parse unchanged; only a parsed document
    // reaches visit_map.
    VELTARO_TRY(toml::table document, toml_reader::parse(text));
    return AgentConfig::visit_map(record_reader::View::toml(document));
}

Result<std::string> agent_config_to_toml(const AgentConfig& config) {
    // Every row becomes a top-level key or section of this one document.
    toml_emit::Table document;
    config.serialize(document);
    return toml_emit::emit(document);
}

}  // namespace veltaro::agent_config
