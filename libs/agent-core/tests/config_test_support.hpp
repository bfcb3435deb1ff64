#pragma once
// Helpers shared by the configuration tests: reading one value from a small
// TOML text, writing one record into a named section, dropping the place
// from an error message, and printing records for gtest without their
// secrets.

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/toml_emit.hpp"
#include "veltaro/base/toml_reader.hpp"

#include <ostream>
#include <regex>
#include <string>
#include <string_view>

namespace veltaro::testing_config {

// The message of `error` without its " at line {} column {}" suffix.
inline std::string without_place(const Error& error) {
    static const std::regex place(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(error.text(), place, "");
}

// The outcome of a read as one comparable text: "ok" or the message
// without its place.
template <typename T>
std::string outcome(const Result<T>& r) {
    return r.ok() ? std::string("ok") : without_place(r.error());
}

// Reads the value of key `v` of the TOML document `text` as a T.
template <typename T>
Result<T> read_toml_v(std::string_view text) {
    VELTARO_TRY(toml::table document, toml_reader::parse(text));
    const toml::node* v = document.get("v");
    if (v == nullptr)
        return Error("test document has no key `v`");
    return record_reader::read<T>(record_reader::View::toml(*v));
}

// The TOML text of `value` written into the section `key`.
template <typename T>
std::string toml_section(std::string key, const T& value) {
    toml_emit::Table document;
    value.serialize(document.add_table(std::move(key)));
    auto text = toml_emit::emit(document);
    return text.ok() ? *text : "<" + text.error().text() + ">";
}

}  // namespace veltaro::testing_config

// gtest printers: the record's TOML text with every secret replaced. Each
// stands in its record's namespace, where gtest finds it.
namespace veltaro::agent_config {

inline void PrintTo(const AgentConfig& config, std::ostream* os) {
    AgentConfig shown = config;
    shown.agent_token = "<redacted>";
    if (shown.overlay_wg_secret_key)
        shown.overlay_wg_secret_key = "<redacted>";
    for (org_routes::OrgEntry& org : shown.orgs) {
        org.agent_token = "<redacted>";
        if (org.overlay_wg_secret_key)
            org.overlay_wg_secret_key = "<redacted>";
    }
    const auto text = agent_config_to_toml(shown);
    *os << "\n" << (text.ok() ? *text : "<not writable: " + text.error().text() + ">");
    if (config.runtime_flag)
        *os << "(runtime flag set)\n";
}

}  // namespace veltaro::agent_config

namespace veltaro::org_routes {

inline void PrintTo(const OrgEntry& entry, std::ostream* os) {
    *os << "OrgEntry `" << entry.label << "` (tokens redacted)";
}

}  // namespace veltaro::org_routes
