#pragma once
// Strict base64url decoding, the form of the parts of a JSON Web Token.
//
// The alphabet is A-Z a-z 0-9 "-" "_"; there is no padding; the bits of the
// last symbol that carry no decoded data must be zero, so every byte string
// has exactly one accepted encoding. Nothing is trimmed.
//
// The input is judged in one fixed order, and the first rule broken is the
// one reported:
//  1. One pass from left to right over the bytes; the first byte outside the
//     alphabet stops it. When that byte is "=" and only "=" follow it to the
//     end, the run is padding where padding could stand: after two or three
//     symbols of a group of four, completing that group ("AB==", "ABC=",
//     "AB="): "Invalid padding". Otherwise the first "=" of the run that
//     can't be padding ("=", "ABCD=", "ABC==" at its second "=") is an
//     invalid symbol, like any other byte outside the alphabet ("=" followed
//     by more symbols, "+", "/", white space, a non-ASCII byte): "Invalid
//     symbol {byte}, offset {index}." with the byte's value in decimal and
//     its index from 0.
//  2. Then the length: one symbol left over after the last complete group of
//     four: "Invalid input length: {length}".
//  3. Then the last symbol of a group of two or three symbols: when it has
//     bits set that the decoded bytes don't use: "Invalid last symbol
//     {byte}, offset {index}.".

#include "veltaro/base/error.hpp"

#include <string>
#include <string_view>

namespace veltaro::base64url {

// The bytes that `text` encodes, or the first broken rule's message (above).
Result<std::string> decode(std::string_view text);

// The one encoding of `bytes` that `decode` accepts: no padding, unused
// bits zero.
std::string encode(std::string_view bytes);

}  // namespace veltaro::base64url
