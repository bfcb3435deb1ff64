// Arbitrary text through the configuration reader. Whatever reads must
// write, read back to an equal record, and write the same text again.
// Whatever the TOML helper parses must nest no deeper than its limit.
// The same bytes also go through the two JSON table readers: a table that
// reads from JSON must survive the TOML form unchanged.

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/toml_emit.hpp"
#include "veltaro/base/toml_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace v = veltaro;

// The parsed tree of `text`, walked without recursion: no table or array
// lies deeper than the limit (the document's own table is level 1).
void check_depth(std::string_view text) {
    auto document = v::toml_reader::parse(text);
    if (!document)
        return;
    std::vector<std::pair<const toml::node*, std::size_t>> pending{{&*document, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > v::json_reader::kMaxDepth)
            __builtin_trap();
        if (const auto* table = node->as_table()) {
            for (const auto& [key, value] : *table) {
                if (value.is_table() || value.is_array())
                    pending.emplace_back(&value, depth + 1);
            }
        } else if (const auto* array = node->as_array()) {
            for (const auto& value : *array) {
                if (value.is_table() || value.is_array())
                    pending.emplace_back(&value, depth + 1);
            }
        }
    }
}

void check_config(std::string_view text) {
    auto config = v::agent_config::parse_agent_config_toml(text);
    if (!config)
        return;
    auto first = v::agent_config::agent_config_to_toml(*config);
    if (!first)
        __builtin_trap();  // a record read from text must be writable
    auto back = v::agent_config::parse_agent_config_toml(*first);
    if (!back || !(*back == *config))
        __builtin_trap();
    auto second = v::agent_config::agent_config_to_toml(*back);
    if (!second || *second != *first)
        __builtin_trap();
}

// Writes `table` as the section `key`, reads it back as a T and compares.
template <typename T>
void check_table_round_trip(const T& table, const char* key) {
    v::toml_emit::Table document;
    table.serialize(document.add_table(key));
    auto text = v::toml_emit::emit(document);
    if (!text)
        __builtin_trap();
    auto parsed = v::toml_reader::parse(*text);
    if (!parsed)
        __builtin_trap();
    const toml::node* node = parsed->get(key);
    if (node == nullptr)
        __builtin_trap();
    auto back = v::record_reader::read_toml<T>(*node);
    if (!back || !(*back == table))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_depth(text);
    check_config(text);
    if (auto acl = v::forward_acl::parse_forward_acl_json(text))
        check_table_round_trip(*acl, "forward_acl");
    if (auto apps = v::virtual_desktop_apps::parse_virtual_desktop_apps_json(text))
        check_table_round_trip(*apps, "virtual_desktop_apps");
    return 0;
}
