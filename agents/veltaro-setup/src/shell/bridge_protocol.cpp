/*
 * Decodes posted page calls into a command name and arguments, and builds the texts sent back to
 * the page: the reply envelope and the delivery script. Both embed every variable text through
 * string_literal, so nothing the native side passes is spliced in unquoted. channel_id_of and
 * is_valid_event_name check the values a call names as a channel or an event.
 */
#include "shell/bridge_protocol.hpp"

#include <nlohmann/json.hpp>

#include "bridge/names.hpp"

namespace veltaro::shell {

namespace {

Error malformed(std::string_view why) {
    return make_error("malformed page call: {}", why);
}

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
    auto parsed = json_reader::parse(text);
    if (!parsed)
        return malformed(parsed.error().text());
    const json_reader::Value& root = *parsed;
    if (!root.is_object())
        return malformed("not an object");
    // Members other than "cmd", "bytes" and "args" are ignored.
    const json_reader::Value* cmd = root.find("cmd");
    if (cmd == nullptr || !cmd->is_string())
        return malformed("no command name");
    PageMessage message{cmd->as_string(), {}};
    const json_reader::Value* bytes = root.find("bytes");
    const json_reader::Value* args = root.find("args");
    // When both "bytes" and "args" are present, "bytes" wins and "args" is ignored.
    if (bytes != nullptr) {
        if (!bytes->is_array())
            return malformed("bytes is not an array");
        std::vector<std::uint8_t> body;
        body.reserve(bytes->as_array().size());
        for (const auto& item : bytes->as_array()) {
            // One bad element rejects the whole call: 255 becomes byte 0xFF, while 256 or any
            // number not read as unsigned makes the call malformed.
            if (!item.is_number() || item.as_number().kind != json_reader::NumberKind::Unsigned ||
                item.as_number().unsigned_value > 255)
                return malformed("bytes holds a value that is not a byte");
            body.push_back(static_cast<std::uint8_t>(item.as_number().unsigned_value));
        }
        message.arguments = invoke_args::Arguments::bytes(std::move(body));
    } else if (args != nullptr) {
        message.arguments = invoke_args::Arguments::json(*args);
    } else {
        // Without either member the arguments are an empty JSON object, parsed from the literal
        // "{}".
        auto empty = json_reader::parse("{}");
        message.arguments = invoke_args::Arguments::json(std::move(empty).value());
    }
    return message;
}

std::string string_literal(std::string_view text) {
    // Indent -1 gives compact output, ensure_ascii false keeps non-ASCII characters as UTF-8, and
    // the replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
    return nlohmann::ordered_json(std::string(text))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string answer_envelope(const PageAnswer& answer, std::uint64_t delivered) {
    // The payload goes in as a string, not as parsed JSON: an ok answer with payload 42 after 3
    // deliveries gives {"ok":true,"value":"42","after":3}.
    std::string out = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    out += string_literal(answer.payload);
    out += R"(,"after":)";
    out += std::to_string(delivered);
    out += '}';
    return out;
}

std::string delivery_script(const std::vector<DeliveryItem>& items) {
    std::string script;
    // The reservation is only an estimate of the script's length; escaping can push past it, which
    // costs a reallocation and nothing else.
    std::size_t size = 32;
    for (const auto& item : items)
        size += item.json_text.size() + item.event.size() + 16;
    script.reserve(size);
    script += bridge::kDeliverFunction;
    script += "([";
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            script += ',';
        first = false;
        // A channel 7 message {"a":1} becomes ["c",7,"{\"a\":1}"]; an item's generation is never
        // written into the script.
        if (item.kind == DeliveryItem::Kind::ChannelMessage) {
            script += "[\"c\",";
            script += std::to_string(item.channel);
        } else {
            script += "[\"e\",";
            script += string_literal(item.event);
        }
        script += ',';
        script += string_literal(item.json_text);
        script += ']';
    }
    script += "]);";
    return script;
}

std::optional<std::uint64_t> channel_id_of(const json_reader::Value& reference) {
    if (!reference.is_object() || reference.as_object().size() != 1)
        return std::nullopt;
    // Only member 0 needs checking, because objects with any other member count were rejected
    // above. The 2^53 bound keeps the id exactly representable as a JavaScript number.
    const json_reader::Member& member = reference.as_object()[0];
    if (member.key != bridge::kChannelKey || !member.value.is_number())
        return std::nullopt;
    const json_reader::Number& number = member.value.as_number();
    if (number.kind != json_reader::NumberKind::Unsigned || number.unsigned_value >= (1ull << 53))
        return std::nullopt;
    return number.unsigned_value;
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    // Bytes are checked one by one, so any non-ASCII byte fails: "install:done" passes, "install
    // done" does not.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace veltaro::shell
