#pragma once
// Decoding one argument of a page call by the table's rules.

#include "veltaro/base/error.hpp"
#include "veltaro/base/invoke_args.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/wizard_core/page_call.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace veltaro::commands::args {

// The required argument `key` of `call` read as a T (page-argument mode,
// no positions): an absent key fails with the missing-key cause, null is
// read like any other value. Fails with the whole rejection text, "invalid
// args `{key}` for command `{name}`: {cause}".
template <typename T>
Result<T> required(const PageCall& call, std::string_view key) {
    const invoke_args::CommandItem item{call.command(), key, call.arguments()};
    auto found = invoke_args::require(item);
    if (!found)
        return Error(invoke_args::invalid_args_message(key, call.command(), found.error().text()));
    auto read = record_reader::read_json_argument<T>(**found);
    if (!read)
        return Error(invoke_args::invalid_args_message(key, call.command(), read.error().text()));
    return std::move(*read);
}

// The optional argument `key`: absent or null gives none; otherwise as
// `required`.
template <typename T>
Result<std::optional<T>> optional(const PageCall& call, std::string_view key) {
    const invoke_args::CommandItem item{call.command(), key, call.arguments()};
    auto found = invoke_args::find(item);
    if (!found)
        return Error(invoke_args::invalid_args_message(key, call.command(), found.error().text()));
    if (*found == nullptr || (*found)->is_null())
        return std::optional<T>();
    auto read = record_reader::read_json_argument<T>(**found);
    if (!read)
        return Error(invoke_args::invalid_args_message(key, call.command(), read.error().text()));
    return std::optional<T>(std::move(*read));
}

// The channel that the required argument `key` refers to. A value that is
// no channel reference of the calling page fails with the cause "invalid
// type: {found}, expected a channel reference".
inline Result<std::shared_ptr<Channel>> decode_channel(const PageCall& call, std::string_view key) {
    const invoke_args::CommandItem item{call.command(), key, call.arguments()};
    auto fail = [&](std::string_view cause) {
        return Error(invoke_args::invalid_args_message(key, call.command(), cause));
    };
    auto found = invoke_args::require(item);
    if (!found)
        return fail(found.error().text());
    std::shared_ptr<Channel> channel = call.channel(**found);
    if (!channel) {
        return fail(record_reader::invalid_type(record_reader::View::json_argument(**found),
                                                "a channel reference")
                        .text());
    }
    return channel;
}

}  // namespace veltaro::commands::args
