/*
 * Reads the claims of a dot-separated token from its middle part. That part is base64url-decoded,
 * parsed as JSON, and iss, aud, exp, sub and jti are read into optional fields. introspect_token
 * reports each failure as one of three error kinds, which introspect_error_message turns into
 * text. token_type_claim reads a single claim the same way but turns every failure into no value.
 */
#include "veltaro/setup_core/token_claims.hpp"

#include "veltaro/setup_core/base64url.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <type_traits>

namespace veltaro::token_claims {

namespace {

// The part of `token` between the first and the second "." (or the end).
std::optional<std::string_view> payload_part(std::string_view token) {
    // A token with no dot has no payload. "abc.def" and "abc.def.ghi" both give "def", because the
    // part runs to the second dot or to the end.
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = token.substr(first + 1);
    return rest.substr(0, rest.find('.'));
}

}  // namespace

std::string introspect_error_message(const IntrospectError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, IntrospectError::NotThreeParts>) {
                return "token does not have three dot-separated parts";
            } else if constexpr (std::is_same_v<E, IntrospectError::Base64>) {
                return fmt::format("base64url decode of payload failed: {}", e.message);
            } else {
                return fmt::format("JSON parse of payload failed: {}", e.message);
            }
        },
        error.value);
}

Result<RawClaims> raw_claims_visit_map(const record_reader::View& value) {
    RawClaims claims;
    const auto read_exp = [&claims](const record_reader::View& v) {
        return record_reader::read_value(v, claims.exp);
    };
    // A payload that is not an object, or a claim of the wrong type, fails here; introspect_token
    // reports that as a Json error.
    VELTARO_TRY_VOID(record_reader::read_struct(value, "RawClaims",
                                                {
                                                    record_reader::defaulted("iss", claims.iss),
                                                    record_reader::defaulted("aud", claims.aud),
                                                    record_reader::defaulted_by("exp", read_exp),
                                                    record_reader::defaulted("sub", claims.sub),
                                                    record_reader::defaulted("jti", claims.jti),
                                                }));
    return claims;
}

// aud may be a string or an array. For an array, the first string element wins: [3,"a","b"] gives
// "a". An array with no strings, or any other type, gives no audience.
std::optional<std::string> first_audience(const std::optional<json_reader::Value>& aud) {
    if (!aud)
        return std::nullopt;
    if (aud->is_string())
        return aud->as_string();
    if (aud->is_array()) {
        for (const json_reader::Value& element : aud->as_array()) {
            if (element.is_string())
                return element.as_string();
        }
    }
    return std::nullopt;
}

std::variant<TokenClaims, IntrospectError> introspect_token(std::string_view token) {
    // Exactly two dots are required, so "a.b" and "a.b.c.d" both fail as NotThreeParts before
    // anything is decoded.
    if (std::count(token.begin(), token.end(), '.') != 2)
        return IntrospectError{IntrospectError::NotThreeParts{}};

    // The dot count above guarantees a first dot, so payload_part always has a value here.
    auto bytes = base64url::decode(*payload_part(token));
    if (!bytes)
        return IntrospectError{IntrospectError::Base64{bytes.error().text()}};

    auto parsed = json_reader::parse(*bytes);
    if (!parsed)
        return IntrospectError{IntrospectError::Json{parsed.error().text()}};
    auto raw = raw_claims_visit_map(record_reader::View::json_text(*parsed));
    // Errors from the record reader are folded into the Json kind, next to parse errors, and keep
    // the reader's message.
    if (!raw)
        return IntrospectError{IntrospectError::Json{raw.error().text()}};

    return TokenClaims{
        .issuer = std::move(raw->iss),
        .audience = first_audience(raw->aud),
        .exp = raw->exp,
        .subject = std::move(raw->sub),
        .jti = std::move(raw->jti),
    };
}

// Unlike introspect_token, this does not count the dots. "a.b" yields the claim from "b", a token
// with four parts uses its second, and every failure gives no value.
std::optional<std::string> token_type_claim(std::string_view token) {
    const auto part = payload_part(token);
    if (!part)
        return std::nullopt;
    auto bytes = base64url::decode(*part);
    if (!bytes)
        return std::nullopt;
    auto parsed = json_reader::parse(*bytes);
    if (!parsed)
        return std::nullopt;
    // Only a string-valued token_type counts; a missing claim, a number or null all give no value.
    const json_reader::Value* type = parsed->find("token_type");
    if (type == nullptr || !type->is_string())
        return std::nullopt;
    return type->as_string();
}

}  // namespace veltaro::token_claims
