/*
 * Looks up one named argument of an IPC command call. `find` yields the argument's JSON value, or
 * null when the key is absent, and fails only when the call carried a bytes payload instead of a
 * JSON body. `require` builds on `find` and also fails when the key is absent. The message helpers
 * format the error texts.
 */
#include "veltaro/base/invoke_args.hpp"

#include <fmt/core.h>

namespace veltaro::invoke_args {

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

Result<const json_reader::Value*> find(const CommandItem& item) {
    const auto* object = std::get_if<json_reader::Value>(&item.arguments.body);
    if (object == nullptr)
        return Error(bytes_payload_message(item.command, item.key));
    // Value::find returns null both for a missing key and for a body that is not an object, so
    // require reports either case as a missing key.
    return object->find(item.key);
}

Result<const json_reader::Value*> require(const CommandItem& item) {
    VELTARO_TRY(const json_reader::Value* value, find(item));
    if (value == nullptr)
        return Error(missing_key_message(item.command, item.key));
    return value;
}

}  // namespace veltaro::invoke_args
