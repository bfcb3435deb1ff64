/*
 * Checks status_text, which renders an HTTP status code as the number, one blank and its reason
 * phrase. Codes with no phrase get "<unknown status code>" after the number. The two tables split
 * codes with a phrase from codes without one, including codes outside 100 to 599.
 */
#include "veltaro/base/status_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::status_text {
namespace {

// One case type for both tables: the code and the exact text expected for it.
struct StatusCase {
    int code;
    const char* text;
};

// Covers the phrases of the HTTP semantics and those of codes registered elsewhere, so both
// sources must be in the lookup.
TEST(StatusText, CodeBlankAndReasonPhrase) {
    const StatusCase cases[] = {
        // Phrases of the HTTP semantics.
        {100, "100 Continue"},
        {101, "101 Switching Protocols"},
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {206, "206 Partial Content"},
        {301, "301 Moved Permanently"},
        {302, "302 Found"},
        {307, "307 Temporary Redirect"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {407, "407 Proxy Authentication Required"},
        {408, "408 Request Timeout"},
        {413, "413 Content Too Large"},
        {414, "414 URI Too Long"},
        {416, "416 Range Not Satisfiable"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Content"},
        {426, "426 Upgrade Required"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {504, "504 Gateway Timeout"},
        {505, "505 HTTP Version Not Supported"},
        // Registered codes defined outside the HTTP semantics.
        {102, "102 Processing"},
        {103, "103 Early Hints"},
        {207, "207 Multi-Status"},
        {208, "208 Already Reported"},
        {226, "226 IM Used"},
        {423, "423 Locked"},
        {424, "424 Failed Dependency"},
        {425, "425 Too Early"},
        {428, "428 Precondition Required"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
    };
    for (const auto& c : cases) {
        // Streaming the code makes a failing line name its code, since the loop has no
        // SCOPED_TRACE.
        EXPECT_EQ(status_text(c.code), c.text) << c.code;
    }
}

// Reserved codes get no phrase, nor do unassigned codes inside a class (299, 420, 499, 509, 599)
// or outside the classes (0, 600, 999). All still print the number first.
TEST(StatusText, CodesWithoutPhrase) {
    const StatusCase cases[] = {
        {306, "306 <unknown status code>"},  // reserved, unused
        {418, "418 <unknown status code>"},  // reserved, unused
        {299, "299 <unknown status code>"}, {420, "420 <unknown status code>"},
        {499, "499 <unknown status code>"}, {509, "509 <unknown status code>"},
        {599, "599 <unknown status code>"}, {600, "600 <unknown status code>"},
        {999, "999 <unknown status code>"}, {0, "0 <unknown status code>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.code), c.text) << c.code;
    }
}

}  // namespace
}  // namespace veltaro::status_text
