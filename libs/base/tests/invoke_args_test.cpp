/*
 * Checks how command arguments are searched for one named key. find succeeds with a null pointer
 * when a JSON argument object lacks the key, and fails outright on a bytes payload. require also
 * turns a missing key into an error. The message helpers are pinned to exact text, which the
 * lookup errors reuse.
 */
#include "veltaro/base/invoke_args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::invoke_args {
namespace {

// Records a test failure on malformed input but still returns arguments built from a default
// Value, so the calling case keeps running.
Arguments json_args(std::string_view text) {
    auto parsed = json_reader::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return Arguments::json(parsed.ok() ? std::move(parsed).value() : json_reader::Value());
}

TEST(InvokeArgs, Texts) {
    EXPECT_EQ(invalid_args_message("state", "cmd_save_state", "boom"),
              "invalid args `state` for command `cmd_save_state`: boom");
    EXPECT_EQ(missing_key_message("cmd_save_state", "state"),
              "command cmd_save_state missing required key state");
    EXPECT_EQ(bytes_payload_message("cmd_validate_token", "token"),
              "command cmd_validate_token expected a value for key token but the IPC call used a "
              "bytes payload");
}

TEST(InvokeArgs, LookupOfOneKey) {
    struct Case {
        const char* arguments;
        const char* found;  // the value's string, or nullptr when absent
    } cases[] = {
        {R"({"token":"a"})", "a"},
        {R"({"token":"a","token":"b"})", "b"},  // the later repeat counts
        {R"({"token":"a","role":"x"})", "a"},
        {R"({"Token":"a"})", nullptr},  // exact match only
        {R"({"token ":"a"})", nullptr},
        {R"({})", nullptr},
        {R"(["token"])", nullptr},  // not an object
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Arguments args = json_args(c.arguments);
        // The command name and key given here are the ones the expected error text quotes.
        const CommandItem item{"cmd_validate_token", "token", args};

        auto found = find(item);
        ASSERT_TRUE(found.ok());
        // require must agree with find: the same pointer when the key is present, and a
        // missing-key error when it is absent, even for a non-object such as the array case.
        auto required = require(item);
        if (c.found == nullptr) {
            EXPECT_EQ(*found, nullptr);
            ASSERT_FALSE(required.ok());
            EXPECT_EQ(required.error().text(),
                      "command cmd_validate_token missing required key token");
        } else {
            ASSERT_NE(*found, nullptr);
            EXPECT_EQ((*found)->as_string(), c.found);
            ASSERT_TRUE(required.ok());
            EXPECT_EQ(*required, *found);
        }
    }
}

TEST(InvokeArgs, BytesPayloadHasNoKeys) {
    // These bytes look like an empty JSON object, yet a bytes payload is never searched, so both
    // calls below fail with the same message.
    const Arguments args = Arguments::bytes({'{', '}'});
    const CommandItem item{"cmd_save_state", "state", args};
    const std::string text =
        "command cmd_save_state expected a value for key state but the IPC call used a bytes "
        "payload";
    auto found = find(item);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(), text);
    auto required = require(item);
    ASSERT_FALSE(required.ok());
    EXPECT_EQ(required.error().text(), text);
}

}  // namespace
}  // namespace veltaro::invoke_args
