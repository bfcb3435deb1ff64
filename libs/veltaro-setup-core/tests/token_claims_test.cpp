#include "veltaro/setup_core/token_claims.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base64url_encode.hpp"

namespace veltaro::token_claims {
namespace {

using testing::base64url_encode;

// A token whose payload part encodes `payload`, between a header and a
// signature that are not base64url at all.
std::string token_of(std::string_view payload) {
    return "not base64!." + base64url_encode(payload) + ".~sig~";
}

std::string outcome_text(const std::variant<TokenClaims, IntrospectError>& r) {
    if (const auto* e = std::get_if<IntrospectError>(&r))
        return "error: " + introspect_error_message(*e);
    return "ok";
}

TEST(IntrospectToken, Shapes) {
    const std::string payload = base64url_encode(R"({"iss":"i"})");
    struct Case {
        std::string token;
        const char* outcome;
    } cases[] = {
        {"h." + payload, "error: token does not have three dot-separated parts"},
        {"h." + payload + ".s.x", "error: token does not have three dot-separated parts"},
        {payload, "error: token does not have three dot-separated parts"},
        {"", "error: token does not have three dot-separated parts"},
        {"." + payload + ".", "ok"},
        {"h." + payload + ".s", "ok"},
        {"!!!." + payload + ".+/=", "ok"},  // header and signature are never decoded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(outcome_text(introspect_token(c.token)), c.outcome);
    }
}

TEST(IntrospectToken, PayloadDecodingErrors) {
    struct Case {
        std::string payload_part;
        const char* message;
    } cases[] = {
        {"eyJ+In0", "base64url decode of payload failed: Invalid symbol 43, offset 3."},
        {"e30/", "base64url decode of payload failed: Invalid symbol 47, offset 3."},
        {"MQ==", "base64url decode of payload failed: Invalid padding"},
        {"e", "base64url decode of payload failed: Invalid input length: 1"},
        {"e31", "base64url decode of payload failed: Invalid last symbol 49, offset 2."},
        {"e30 ", "base64url decode of payload failed: Invalid symbol 32, offset 3."},
        {" e30", "base64url decode of payload failed: Invalid symbol 32, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_part);
        const auto r = introspect_token("h." + c.payload_part + ".s");
        ASSERT_TRUE(std::holds_alternative<IntrospectError>(r));
        const auto& e = std::get<IntrospectError>(r);
        EXPECT_TRUE(std::holds_alternative<IntrospectError::Base64>(e.value));
        EXPECT_EQ(introspect_error_message(e), c.message);
    }
}

TEST(IntrospectToken, Claims) {
    constexpr auto no = std::nullopt;
    struct Case {
        const char* payload;
        TokenClaims claims;
    } cases[] = {
        {R"({})", {}},
        {R"({"other":[1,{"x":null}],"Iss":"no"})", {}},
        {R"({"iss":"https://id.example","aud":"veltaro","exp":1700000000,"sub":"dev-1","jti":"j-9"})",
         {"https://id.example", "veltaro", 1700000000, "dev-1", "j-9"}},
        {R"({"exp":42})", {no, no, 42, no, no}},
        {R"({"exp":-5})", {no, no, -5, no, no}},
        {R"({"exp":null})", {}},
        {R"({"exp":9223372036854775807})", {no, no, INT64_MAX, no, no}},
        {R"({"exp":-9223372036854775808})", {no, no, INT64_MIN, no, no}},
        {R"({"iss":null,"sub":null,"jti":null,"aud":null})", {}},
        {R"({"aud":"x"})", {no, "x", no, no, no}},
        {R"({"aud":""})", {no, "", no, no, no}},
        {R"({"aud":[1,"a","b"]})", {no, "a", no, no, no}},
        {R"({"aud":[1,2]})", {}},
        {R"({"aud":[]})", {}},
        {R"({"aud":{"a":"b"}})", {}},
        {R"({"aud":true})", {}},
        {R"({"aud":7})", {}},
        {R"({"x":1,"x":2})", {}},  // repeats of other keys are fine
        {R"(["i","a",5])", {"i", "a", 5, no, no}},
        {R"(["i",["z"],null,"s","j"])", {"i", "z", no, "s", "j"}},
        {R"([])", {}},
        {" \t{\"sub\":\"caf\xc3\xa9\"}\r\n", {no, no, no, "caf\xc3\xa9", no}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto r = introspect_token(token_of(c.payload));
        ASSERT_TRUE(std::holds_alternative<TokenClaims>(r)) << outcome_text(r);
        EXPECT_EQ(std::get<TokenClaims>(r), c.claims);
    }
}

TEST(IntrospectToken, PayloadJsonErrors) {
    struct Case {
        const char* payload;
        const char* message;
    } cases[] = {
        {R"({"exp":1.7e9})",
         "JSON parse of payload failed: invalid type: floating point `1700000000.0`, expected i64 "
         "at line 1 column 8"},
        {R"({"exp":"123"})",
         "JSON parse of payload failed: invalid type: string \"123\", expected i64 at line 1 "
         "column "
         "8"},
        {R"({"exp":9223372036854775808})",
         "JSON parse of payload failed: invalid value: integer `9223372036854775808`, expected i64 "
         "at line 1 column 8"},
        {R"({"exp":-9223372036854775809})",
         "JSON parse of payload failed: invalid value: integer `-9223372036854775809`, expected "
         "i64 at line 1 column 8"},
        {R"({"exp":18446744073709551616})",
         "JSON parse of payload failed: invalid value: integer `18446744073709551616`, expected "
         "i64 at line 1 column 8"},
        {R"({"exp":1e3})",
         "JSON parse of payload failed: invalid type: floating point `1000.0`, expected i64 at "
         "line 1 column 8"},
        {R"({"iss":"a","iss":"b"})",
         "JSON parse of payload failed: duplicate field `iss` at line 1 column 12"},
        {R"({"iss":null,"iss":"b"})",
         "JSON parse of payload failed: duplicate field `iss` at line 1 column 13"},
        {R"({"iss":5})",
         "JSON parse of payload failed: invalid type: integer `5`, expected a string at line 1 "
         "column 8"},
        {R"({"sub":false})",
         "JSON parse of payload failed: invalid type: boolean `false`, expected a string at line 1 "
         "column 8"},
        {R"("iss")",
         "JSON parse of payload failed: invalid type: string \"iss\", expected struct RawClaims at "
         "line 1 column 1"},
        {"null",
         "JSON parse of payload failed: invalid type: null, expected struct RawClaims at line 1 "
         "column 1"},
        {R"(["i","a",5,"s","j",6])",
         "JSON parse of payload failed: trailing characters at line 1 column 20"},
        {"{}\n x", "JSON parse of payload failed: trailing characters at line 2 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto r = introspect_token(token_of(c.payload));
        ASSERT_TRUE(std::holds_alternative<IntrospectError>(r));
        const auto& e = std::get<IntrospectError>(r);
        EXPECT_TRUE(std::holds_alternative<IntrospectError::Json>(e.value));
        EXPECT_EQ(introspect_error_message(e), c.message);
    }
}

TEST(IntrospectToken, SyntaxErrorsOfThePayloadCarryAPosition) {
    // An empty payload part decodes to no bytes; invalid UTF-8 and a bare
    // word are not JSON. The wording is the reader's own; the frame is fixed.
    for (const std::string& token : {std::string("h..s"), token_of("{\"iss\":\"\xff\"}"),
                                     token_of("{\"iss\":1,}"), token_of("iss")}) {
        SCOPED_TRACE(token);
        const auto r = introspect_token(token);
        ASSERT_TRUE(std::holds_alternative<IntrospectError>(r));
        const std::string text = introspect_error_message(std::get<IntrospectError>(r));
        EXPECT_EQ(text.rfind("JSON parse of payload failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    }
}

TEST(TokenTypeClaim, ReadsTheSecondPartWhateverThePartCount) {
    const std::string tunnel = base64url_encode(R"({"token_type":"tunnel_enrollment"})");
    struct Case {
        std::string token;
        std::optional<std::string> type;
    } cases[] = {
        {"h." + tunnel + ".s", "tunnel_enrollment"},
        {"h." + tunnel, "tunnel_enrollment"},
        {"h." + tunnel + ".s.x", "tunnel_enrollment"},
        {"." + tunnel, "tunnel_enrollment"},
        {tunnel, std::nullopt},  // no "." at all
        {"h." + tunnel + "=.s", std::nullopt},
        {"h." + base64url_encode("not json") + ".s", std::nullopt},
        {"h." + base64url_encode(R"({"token_type":5})") + ".s", std::nullopt},
        {"h." + base64url_encode(R"({"token_type":null})") + ".s", std::nullopt},
        {"h." + base64url_encode(R"(["token_type"])") + ".s", std::nullopt},
        {"h." + base64url_encode(R"({})") + ".s", std::nullopt},
        {"h." + base64url_encode(R"({"token_type":" Tunnel "})") + ".s", " Tunnel "},
        {"h." + base64url_encode(R"({"token_type":"a","token_type":"b"})") + ".s", "b"},
        {"h." + base64url_encode(R"({"token_type":1,"token_type":"b"})") + ".s", "b"},
        {"h." + base64url_encode(R"({"token_type":"a","token_type":1})") + ".s", std::nullopt},
        // claims that introspect_token refuses don't matter here
        {"h." + base64url_encode(R"({"iss":1,"iss":2,"token_type":"t"})") + ".s", "t"},
        {"h." + base64url_encode(R"({"token_type":"t"} x)") + ".s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(token_type_claim(c.token), c.type);
    }
}

}  // namespace
}  // namespace veltaro::token_claims
