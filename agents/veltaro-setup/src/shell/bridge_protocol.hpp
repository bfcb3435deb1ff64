#pragma once
// What travels between the page scripts and the native side.
//
// A page call is posted by the bridge script as one JSON text:
//
//   {"cmd": "cmd_install", "args": {...}}     named arguments (a JSON object)
//   {"cmd": "...", "bytes": [0, 255, ...]}    a raw bytes body
//
// and answered through the message's reply with an envelope, a JSON text
// that the page's promise turns into a value or a rejection with the raw
// error string:
//
//   {"ok": true, "value": "<the result's JSON text>", "after": N}
//   {"ok": false, "error": "<the error text>", "after": N}
//
// where N counts the channel messages and events handed to the page before
// the answer; the bridge holds an answer back until it has delivered that
// many, so the page never sees an answer before what was sent ahead of it.
//
// Channel messages and application events are delivered in batches, one
// script per batch, as a list of items evaluated in the bridge's world:
//
//   ["c", <channel id>, "<message JSON text>"]
//   ["e", "<event name>", "<payload JSON text>"]
//
// Every text is carried as a string literal, so no message text is ever
// evaluated as script.
//
// A channel the page created is passed as an argument value of the form
// {"__veltaroChannel__": <id>}. The names the scripts share with this side
// are in bridge/names.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/base/error.hpp"
#include "veltaro/base/invoke_args.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

// One decoded page call.
struct PageMessage {
    std::string command;
    invoke_args::Arguments arguments;
};

// Decodes a posted call. Fails with "malformed page call: {why}" when the
// text is not a JSON object with a string "cmd" and either an "args" value
// or a "bytes" array of integers from 0 to 255 (no "args" and no "bytes"
// means an empty argument object).
Result<PageMessage> parse_page_message(std::string_view text);

// The reply envelope of `answer`, given after `delivered` items.
std::string answer_envelope(const PageAnswer& answer, std::uint64_t delivered);

// `text` as a double-quoted string literal, valid in JSON and in
// JavaScript; bytes that are not valid UTF-8 are replaced by U+FFFD.
std::string string_literal(std::string_view text);

// One item of a delivery batch.
struct DeliveryItem {
    enum class Kind { ChannelMessage, AppEvent };
    Kind kind = Kind::ChannelMessage;
    std::uint64_t channel = 0;  // ChannelMessage
    std::string event;          // AppEvent: the event name
    std::string json_text;      // the message, or the event's payload
    // The page load the item belongs to; items of an earlier load are not
    // delivered to a later one.
    std::uint64_t generation = 0;
};

// The script that hands `items` to the page, in order, with one call of
// the bridge's delivery function (bridge::kDeliverFunction).
std::string delivery_script(const std::vector<DeliveryItem>& items);

// The channel id that `reference` names, or nullopt when it is not a
// channel reference (an object whose only member is the key
// bridge::kChannelKey with an unsigned integer below 2^53).
std::optional<std::uint64_t> channel_id_of(const json_reader::Value& reference);

// True for a valid application-event name: not empty, made of ASCII letters,
// digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace veltaro::shell
