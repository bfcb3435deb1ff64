/*
 * Tests `Error` and `Result`. An error holds a chain of messages, and each `context` adds an outer
 * message in front. `labelled` prefixes only the outermost message. `VELTARO_TRY` and
 * `VELTARO_TRY_VOID` return the first failure, with its added context, from the enclosing
 * function. Reading the wrong side of a `Result` aborts.
 */
#include "veltaro/base/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace veltaro {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return make_error("not a digit: {:?}", std::string(1, c));
    return c - '0';
}

Result<int> sum_two(char a, char b) {
    // Binds the value on success; on failure it returns the error, with "first digit" added as its
    // outer message, from `sum_two`.
    VELTARO_TRY(int x, parse_digit(a).context("first digit"));
    VELTARO_TRY(int y, parse_digit(b).context("second digit"));
    return x + y;
}

Result<void> check_even(int n) {
    if (n % 2 != 0)
        return make_error("{} is odd", n);
    return {};
}

Result<std::string> describe(int n) {
    VELTARO_TRY_VOID(check_even(n).context("checking {}", n));
    return "even";
}

TEST(Error, ContextBecomesOutermostAndChainKeepsOrder) {
    Error e =
        Error("connection refused").context("GET {}", "http://x/").context("resolve installer");
    EXPECT_EQ(e.text(), "resolve installer");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.chain()[0], "resolve installer");
    EXPECT_EQ(e.chain()[2], "connection refused");
    EXPECT_EQ(e.chain_text(), "resolve installer: GET http://x/: connection refused");
}

TEST(Error, LabelledPrefixesTheOutermostMessageAndKeepsTheCauses) {
    const Error cause = Error("SSL certificate problem: self-signed certificate")
                            .context("GET https://127.0.0.1:1/x");
    const Error labelled = cause.labelled("resolve installer");
    // The label joins the outer message instead of adding a level, so the chain length stays the
    // same.
    EXPECT_EQ(labelled.text(), "resolve installer: GET https://127.0.0.1:1/x");
    EXPECT_EQ(labelled.chain_text(),
              "resolve installer: GET https://127.0.0.1:1/x: SSL certificate problem: "
              "self-signed certificate");
    EXPECT_EQ(labelled.chain().size(), cause.chain().size());
    EXPECT_EQ(cause.text(), "GET https://127.0.0.1:1/x");  // the original stays
}

TEST(Error, ConstContextLeavesOriginalUntouched) {
    const Error base("cause");
    Error wrapped = base.context("outer");
    EXPECT_EQ(base.chain().size(), 1u);
    EXPECT_EQ(wrapped.text(), "outer");
}

TEST(Result, TryPropagatesTheFirstFailureWithItsContext) {
    EXPECT_EQ(*sum_two('3', '4'), 7);
    auto bad = sum_two('3', 'x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "second digit");
    EXPECT_EQ(bad.error().chain_text(), "second digit: not a digit: \"x\"");
}

TEST(Result, VoidResultsCarryErrorsAndContext) {
    EXPECT_EQ(*describe(4), "even");
    auto odd = describe(3);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().chain_text(), "checking 3: 3 is odd");
    Result<void> fine;
    // Context given to a success is dropped and the result stays ok.
    EXPECT_TRUE(std::move(fine).context("unused").ok());
}

TEST(Result, HoldsMoveOnlyValuesAndConvertsFromConstructibleTypes) {
    Result<std::unique_ptr<int>> p = std::make_unique<int>(5);
    ASSERT_TRUE(p.ok());
    std::unique_ptr<int> taken = std::move(p).value();
    EXPECT_EQ(*taken, 5);
    // A `const char*` converts into the `std::string` value.
    Result<std::string> s = "literal";
    EXPECT_EQ(s.value(), "literal");
    Result<std::string> e = make_error("nope");
    EXPECT_EQ(e.value_or("fallback"), "fallback");
}

TEST(ResultDeathTest, WrongAccessAborts) {
    Result<int> e = make_error("nope");
    // `value()` on an error, like `error()` on a value, aborts with "bad Result access".
    EXPECT_DEATH((void)e.value(), "bad Result access");
    Result<int> v = 1;
    EXPECT_DEATH((void)v.error(), "bad Result access");
}

}  // namespace
}  // namespace veltaro
