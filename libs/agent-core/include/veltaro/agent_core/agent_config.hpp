#pragma once
// The daemon's configuration record and its TOML text.
//
// `AgentConfig` holds the 152 settings of the configuration file, one field
// per key of the same name, declared once in agent_config_fields.inc (key,
// type, required or not, default, when it is written, and the key editor's
// group). From that table come the record's members, `field_index`, the
// reader (`visit_map`) and the writer (`serialize`).
//
// Reading checks kinds and widths only (a float never reads as an integer,
// a boolean never as a number, an integer must fit its field's width); the
// ranges and word lists of the key editor are not applied to a file.
//
// Secrets (`agent_token`, `overlay_wg_secret_key`, the orgs' tokens) are
// never quoted by a reading error, and nothing here prints or logs a whole
// record.

#include "veltaro/agent_core/forward_acl.hpp"
#include "veltaro/agent_core/org_routes.hpp"
#include "veltaro/agent_core/virtual_desktop_apps.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/toml_emit.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::agent_config {

// The schema-version text a freshly built record carries in
// `config_schema_version`.
inline constexpr std::string_view AGENT_CONFIG_SCHEMA_VERSION = "0.3.0-rc.300";

// The encoder the daemon prefers; written as "auto", "hardware", "software".
enum class EncoderPreferenceChoice { Auto, Hardware, Software };

// The member's name.
std::string_view to_text(EncoderPreferenceChoice choice);
// The member whose name is exactly `text` (case-sensitive, untrimmed), or
// nothing.
std::optional<EncoderPreferenceChoice> encoder_preference_from_text(std::string_view text);

// -- the key table ------------------------------------------------------------------

enum class AgentFieldPresence { Required, Defaulted };
enum class AgentFieldWrite { Always, WhenPresent, WhenTrue, WhenNotEmpty };
// The key editor's handling groups; NotEditable keys are refused by it.
enum class AgentFieldEdit {
    Switch,          // boolean with a default
    OptionalSwitch,  // optional boolean
    Range,           // number in a range, common messages
    RatePercent,     // rate factor in percent
    OwnNumber,       // number with messages of its own
    Word,            // one of a few words
    Account,         // account and exit-node texts
    List,            // list of texts
    JsonTable,       // a nested table given as JSON text
    NotEditable,
};

// One row of the key table, named by its key.
enum class AgentField : std::uint8_t {
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) key,
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
};

struct AgentFieldInfo {
    std::string_view key;
    AgentFieldPresence presence;
    AgentFieldWrite write;
    AgentFieldEdit edit;
};

// The rows in declaration order; kAgentFields[i] describes AgentField(i).
inline constexpr std::array kAgentFields = {
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit)        \
    AgentFieldInfo{#key, AgentFieldPresence::presence, AgentFieldWrite::write, \
                   AgentFieldEdit::edit},
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD
};
static_assert(kAgentFields.size() == 152, "the configuration has exactly 152 keys");

constexpr const AgentFieldInfo& field_info(AgentField field) {
    return kAgentFields[static_cast<std::size_t>(field)];
}

// -- the record ---------------------------------------------------------------------

// A plain value owning all its texts, lists and nested records. A
// default-constructed record holds every default of the key table (the
// "bash" entry in `virtual_desktop_apps` included) and empty texts in the six
// required fields, which a real record always has set.
struct AgentConfig {
#define VELTARO_AGENT_FIELD(key, type, presence, fallback, write, edit) type key = fallback;
#include "veltaro/agent_core/agent_config_fields.inc"
#undef VELTARO_AGENT_FIELD

    // Held for the daemon at run time; never written, false in every record
    // read or built here.
    bool runtime_flag = false;

    // The row whose key equals `key` byte for byte; nothing (the key is
    // ignored) for every other text, other letter case included.
    static std::optional<AgentField> field_index(std::string_view key);

    // Builds a record from the document's top-level table. Keys are taken
    // in ascending byte order and unknown ones skipped; the first value of
    // the wrong kind or width fails the read with the record layer's
    // message ("invalid value: integer `65536`, expected u16 at line 3 column
    // 12"); then the first missing required key, in table order, fails with
    // "missing field `{}`". Anything not given takes its default.
    static Result<AgentConfig> visit_map(const record_reader::View& table);

    // Writes the rows in table order into `top`, the document's top-level
    // section, leaving out absent optional rows, `ephemeral` when false, and
    // `tunnel_routes` / `orgs` when empty. `forward_acl` and
    // `virtual_desktop_apps` open their own sections; the lists become
    // "[[tunnel_routes]]" and "[[orgs]]" sections.
    void serialize(toml_emit::Table& top) const;

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// Parses the whole text of a configuration file. Fails with the TOML
// reader's error for a syntax fault or a key given twice in one table, or
// with the first error of `visit_map`; every such error says where (line and
// column) and none quotes the source text.
Result<AgentConfig> parse_agent_config_toml(std::string_view text);

// The TOML text of `config`. Fails only with the TOML writer's error: a text
// that is not valid UTF-8, or an unsigned 64-bit value above
// 9223372036854775807, which no TOML integer can hold.
Result<std::string> agent_config_to_toml(const AgentConfig& config);

// Record-layer hook: a string holding exactly "auto", "hardware" or
// "software", else "unknown variant `{}`, expected one of `auto`,
// `hardware`, `software`".
Result<void> read_value(const record_reader::View& v, EncoderPreferenceChoice& out);

}  // namespace veltaro::agent_config
