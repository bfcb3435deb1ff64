// Arbitrary values through the configuration key editor and the server-URL
// rule.
//
// Input: the first byte picks a row of the key table, the rest is the
// value. A refused edit must leave the record exactly as it was; an
// accepted one (of a valid UTF-8 value) must give a record that writes and
// reads back equal. Every accepted CIDR entry must pass again on its own,
// and normalising a server URL twice must change nothing the second time.

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/agent_core/config_editor.hpp"
#include "veltaro/agent_core/enrollment.hpp"
#include "veltaro/base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace v = veltaro;

v::agent_config::AgentConfig base_record() {
    v::agent_config::AgentConfig c;
    c.server_url = "https://s.example";
    c.agent_token = "tok";
    c.agent_id = "a1";
    c.tenant_id = "t1";
    c.machine_id = "m1";
    c.machine_name = "host";
    c.ssh_port = 2222;
    c.advertise_routes = {"10.0.0.0/8"};
    return c;
}

void check_edit(std::string_view key, std::string_view value) {
    const v::agent_config::AgentConfig before = base_record();
    v::agent_config::AgentConfig config = before;
    auto edited = v::config_editor::set_config_key(config, key, value);
    if (!edited) {
        if (!(config == before))
            __builtin_trap();  // a refusal changed the record
        return;
    }
    if (!v::utf8::is_valid(value))
        return;  // text the TOML writer can't hold may be stored as given
    auto text = v::agent_config::agent_config_to_toml(config);
    if (!text)
        __builtin_trap();
    auto back = v::agent_config::parse_agent_config_toml(*text);
    if (!back || !(*back == config))
        __builtin_trap();
}

void check_cidr(std::string_view value) {
    auto list = v::config_editor::parse_cidr_list(value);
    if (!list)
        return;
    for (const std::string& entry : *list) {
        auto again = v::config_editor::parse_cidr_list(entry);
        if (!again || again->size() != 1 || (*again)[0] != entry)
            __builtin_trap();
    }
}

void check_url(std::string_view url) {
    const std::string once = v::enrollment::normalize_server_url(url);
    if (v::enrollment::normalize_server_url(once) != once)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto row = static_cast<std::size_t>(data[0]) % v::agent_config::kAgentFields.size();
    const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_edit(v::agent_config::kAgentFields[row].key, value);
    check_cidr(value);
    check_url(value);
    return 0;
}
