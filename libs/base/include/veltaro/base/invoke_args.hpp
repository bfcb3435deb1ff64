#pragma once
// The arguments of one page call as the shell hands them over, and the
// shell's texts for arguments that can't be decoded.
//
// A page call carries either a JSON object of named arguments or a raw
// bytes payload. A command decodes its arguments one key at a time; each
// key is looked up untyped here, and the command reads the value found with
// the record layer (page-argument mode, no positions). A failure is turned
// into the call's rejection with `invalid_args_message`.

#include "veltaro/base/error.hpp"
#include "veltaro/base/json_reader.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltaro::invoke_args {

// The arguments of one call: the parsed JSON object, or the raw bytes body.
struct Arguments {
    std::variant<json_reader::Value, std::vector<std::uint8_t>> body;

    static Arguments json(json_reader::Value object) { return Arguments{std::move(object)}; }
    static Arguments bytes(std::vector<std::uint8_t> payload) {
        return Arguments{std::move(payload)};
    }
};

// One argument that a command decodes: the command's name, the argument's
// key and the call's arguments (which must outlive the item).
struct CommandItem {
    std::string_view command;
    std::string_view key;
    const Arguments& arguments;
};

// "invalid args `{key}` for command `{command}`: {cause}", the rejection of
// a call whose argument `key` can't be decoded.
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view cause);
// "command {command} missing required key {key}".
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a
// bytes payload".
std::string bytes_payload_message(std::string_view command, std::string_view key);

// The value of the item's key in the call's JSON object (the later of two
// repeated keys counts), or nullptr when the key is absent (also when the
// arguments are JSON but not an object). Fails with `bytes_payload_message`
// when the call carries a bytes payload.
Result<const json_reader::Value*> find(const CommandItem& item);

// As `find`, but an absent key fails with `missing_key_message`.
Result<const json_reader::Value*> require(const CommandItem& item);

}  // namespace veltaro::invoke_args
