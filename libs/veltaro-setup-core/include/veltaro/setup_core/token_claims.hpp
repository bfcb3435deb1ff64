#pragma once
// Reading the claims of an enrollment token (a JSON Web Token: three parts
// separated by ".", the second a base64url-encoded JSON object of claims)
// without verifying its signature. Only the payload part is decoded; the
// header and the signature are never looked at, and nothing is trimmed.
//
// Every function here is pure: no state, no input or output, no clock.

#include "veltaro/base/error.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltaro::token_claims {

// The claims as the payload states them. A missing key and a key holding
// null both leave the field absent.
struct RawClaims {
    std::optional<std::string> iss;
    std::optional<json_reader::Value> aud;  // any JSON value
    std::optional<std::int64_t> exp;        // Unix seconds
    std::optional<std::string> sub;
    std::optional<std::string> jti;
};

// What the token check shows and compares.
struct TokenClaims {
    std::optional<std::string> issuer;
    std::optional<std::string> audience;  // `aud` reduced by first_audience
    std::optional<std::int64_t> exp;      // Unix seconds
    std::optional<std::string> subject;
    std::optional<std::string> jti;

    friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// Why a token can't be read.
struct IntrospectError {
    struct NotThreeParts {};
    struct Base64 {
        std::string message;  // the base64url decoder's text
    };
    struct Json {
        std::string message;  // the JSON reader's text, with line and column
    };

    std::variant<NotThreeParts, Base64, Json> value;
};

// "token does not have three dot-separated parts", "base64url decode of
// payload failed: {}" or "JSON parse of payload failed: {}", each "{}" the
// carried text.
std::string introspect_error_message(const IntrospectError& error);

// Reads a RawClaims from a JSON value: an object whose keys "iss", "sub",
// "jti" (strings), "aud" (any value) and "exp" (an integer within i64) are
// optional, other keys skipped and any of the five given twice refused
// ("duplicate field `{}`"), or an array of up to five of these values in
// that order. Anything else: "invalid type: {}, expected struct RawClaims".
Result<RawClaims> raw_claims_visit_map(const record_reader::View& value);

// The audience an `aud` claim names: the string itself, or the first string
// element of an array (other elements skipped); absent for anything else.
std::optional<std::string> first_audience(const std::optional<json_reader::Value>& aud);

// The claims of `token`. Fails, at the first step that fails: NotThreeParts
// unless the token holds exactly two "."; Base64 when the middle part does
// not decode; Json when the decoded bytes are not one JSON value that reads
// as a RawClaims.
std::variant<TokenClaims, IntrospectError> introspect_token(std::string_view token);

// The payload's "token_type" claim when it is a string. The payload is the
// second "."-separated part, whatever the number of parts; in an object
// holding the key twice the later value counts. Every problem (no ".", not
// base64url, not JSON, not an object, not a string) gives nothing.
std::optional<std::string> token_type_claim(std::string_view token);

}  // namespace veltaro::token_claims
