#pragma once
// The optional daemon settings that the page sends with an install
// (`advanced`): three switches and two comma-separated lists of CIDR blocks.
// A daemon install checks the two lists before anything else and, after
// enrollment, writes each given setting into the fresh daemon configuration
// through the key editor. A tunnel-client install never uses them.

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"

#include <optional>
#include <string>

namespace veltaro::advanced_options {

// Five optional fields in declaration order; an absent field changes
// nothing in the daemon configuration. The two texts are kept as sent.
struct AdvancedOptions {
    std::optional<bool> overlayEnabled;                  // overlay_enabled
    std::optional<bool> advertiseLocalSubnets;           // advertise_local_subnets
    std::optional<bool> autoGrantSession;                // auto_grant_session
    std::optional<std::string> overlayAdvertisedRoutes;  // overlay_advertised_routes
    std::optional<std::string> advertiseRoutes;          // advertise_routes
    friend bool operator==(const AdvancedOptions&, const AdvancedOptions&) = default;
};

// Reads the record from an object (exact keys, other keys skipped, null for
// absent, a key twice refused) or an array of at most five values in field
// order. Fails with "invalid type: {}, expected a boolean", "invalid type:
// {}, expected a string", "invalid type: {}, expected struct
// AdvancedOptions", "duplicate field `{}`" or "invalid length {}, expected
// fewer elements in array".
Result<void> read_value(const record_reader::View& v, AdvancedOptions& out);

// Checks the overlay list, then the advertise list: each, trimmed of
// Unicode white space, is checked with `validate_cidr_list` when not empty.
// The first failure is "advanced option {key}: {message}" with the
// configuration key (`overlay_advertised_routes`, `advertise_routes`).
Result<void> validate_advanced_options(const AdvancedOptions& options);

// Edits `config` through `set_config_key`, in this order: the three
// switches that are given ("true" / "false"), then each list that is given
// and not empty once trimmed. The first refused edit ends it with
// "advanced option {key}: {message}"; the edits before it stay.
Result<void> apply_advanced_options(const AdvancedOptions& options,
                                    agent_config::AgentConfig& config);

}  // namespace veltaro::advanced_options
