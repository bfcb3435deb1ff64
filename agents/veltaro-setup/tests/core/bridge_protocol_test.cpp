// What travels between the bridge and the native side: posted calls, reply
// envelopes, delivery batches and channel references.

#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_protocol.hpp"

namespace veltaro::shell {
namespace {

// parse_page_message takes cmd as the command name and args as JSON arguments; without args the
// arguments are an empty object, and a bytes array makes the body raw bytes instead.
TEST(PageMessage, DecodesCommandAndArguments) {
    auto named =
        parse_page_message(R"({"cmd":"cmd_validate_token","args":{"token":"a.b.c","role":null}})");
    ASSERT_TRUE(named) << named.error().text();
    EXPECT_EQ(named->command, "cmd_validate_token");
    const auto* args = std::get_if<json_reader::Value>(&named->arguments.body);
    ASSERT_NE(args, nullptr);
    ASSERT_NE(args->find("token"), nullptr);
    EXPECT_EQ(args->find("token")->as_string(), "a.b.c");

    auto none = parse_page_message(R"({"cmd":"cmd_load_state"})");
    ASSERT_TRUE(none);
    const auto* empty = std::get_if<json_reader::Value>(&none->arguments.body);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->is_object());
    EXPECT_TRUE(empty->as_object().empty());

    // Each element of bytes becomes one byte, so [0,1,255] gives the three bytes 0, 1 and 255.
    auto bytes = parse_page_message(R"({"cmd":"x","bytes":[0,1,255]})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->arguments.body),
              (std::vector<std::uint8_t>{0, 1, 255}));

    // Arguments that are not an object are handed over as they are; the
    // command reads them as absent keys.
    auto list = parse_page_message(R"({"cmd":"x","args":[1,2]})");
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::get<json_reader::Value>(list->arguments.body).is_array());
}

TEST(PageMessage, RefusesWhatIsNotACall) {
    struct Case {
        const char* text;
        const char* why;
    };
    // Every refusal starts with "malformed page call: ", and for invalid JSON the parser supplies
    // the reason, so only the prefix is checked. A byte must be a whole number from 0 to 255, so
    // 256, -1 and 1.5 all get the same reason.
    const Case cases[] = {
        {"not json", nullptr},
        {"[]", "not an object"},
        {R"({"args":{}})", "no command name"},
        {R"({"cmd":5})", "no command name"},
        {R"({"cmd":"x","bytes":"abc"})", "bytes is not an array"},
        {R"({"cmd":"x","bytes":[256]})", "bytes holds a value that is not a byte"},
        {R"({"cmd":"x","bytes":[-1]})", "bytes holds a value that is not a byte"},
        {R"({"cmd":"x","bytes":[1.5]})", "bytes holds a value that is not a byte"},
    };
    for (const auto& c : cases) {
        auto message = parse_page_message(c.text);
        ASSERT_FALSE(message) << c.text;
        const std::string& text = message.error().text();
        EXPECT_EQ(text.rfind("malformed page call: ", 0), 0u) << text;
        if (c.why != nullptr) {
            EXPECT_EQ(text, std::string("malformed page call: ") + c.why);
        }
    }
}

TEST(ReplyEnvelope, CarriesTheResultTextOrTheErrorTextAndTheDeliveredCount) {
    // answer_envelope writes "ok", then "value" or "error" holding the text as a JSON string
    // rather than inline JSON, then "after" with the count it is given. Quotes, backslashes and
    // newlines are escaped, valid UTF-8 passes through, and an invalid byte such as 0xFF becomes
    // U+FFFD.
    EXPECT_EQ(answer_envelope({true, R"({"a":[1,"é"]})"}, 0),
              R"({"ok":true,"value":"{\"a\":[1,\"é\"]}","after":0})");
    EXPECT_EQ(answer_envelope({true, "null"}, 12), R"({"ok":true,"value":"null","after":12})");
    EXPECT_EQ(answer_envelope({false, "download installer: “x”\n\\"}, 3),
              R"({"ok":false,"error":"download installer: “x”\n\\","after":3})");
    // Text that is not UTF-8 can't break the envelope.
    EXPECT_EQ(answer_envelope({false, std::string("bad \xff byte")}, 0),
              R"({"ok":false,"error":"bad � byte","after":0})");
}

TEST(DeliveryScript, CarriesEveryTextAsAStringLiteral) {
    // delivery_script makes one call of __veltaroDeliver over an array of entries: ["c", id, text]
    // for a channel message and ["e", name, text] for an app event. Every text is written as a
    // JSON string literal, so a payload such as 1]);alert("x");// stays inside its string; the
    // last field of each item is not written.
    std::vector<DeliveryItem> items = {
        {DeliveryItem::Kind::ChannelMessage, 7, "", R"({"type":"Started"})", 1},
        {DeliveryItem::Kind::AppEvent, 0, "installer-already-running", "null", 1},
        // A message that would end the script if it were pasted in as code.
        {DeliveryItem::Kind::ChannelMessage, 7, "", R"(1]);alert("x");//)", 1},
    };
    EXPECT_EQ(delivery_script(items), R"(__veltaroDeliver([["c",7,"{\"type\":\"Started\"}"],)"
                                      R"(["e","installer-already-running","null"],)"
                                      R"(["c",7,"1]);alert(\"x\");//"]]);)");
    // An empty batch still produces the call, with an empty array.
    EXPECT_EQ(delivery_script({}), "__veltaroDeliver([]);");
}

// channel_id_of accepts only an object whose sole key is __veltaroChannel__, holding a whole
// number from 0 to 9007199254740991 (2^53 − 1). 2^53, negative values, fractions, strings, extra
// keys and non-objects all give nothing.
TEST(ChannelReference, IsAnObjectWithTheChannelKeyAlone) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {R"({"__veltaroChannel__":3})", 3},
        {R"({"__veltaroChannel__":0})", 0},
        {R"({"__veltaroChannel__":9007199254740991})", 9007199254740991ull},
        {R"({"__veltaroChannel__":9007199254740992})", std::nullopt},
        {R"({"__veltaroChannel__":-1})", std::nullopt},
        {R"({"__veltaroChannel__":1.5})", std::nullopt},
        {R"({"__veltaroChannel__":"3"})", std::nullopt},
        {R"({"__veltaroChannel__":3,"x":1})", std::nullopt},
        {R"({"channel":3})", std::nullopt},
        {"3", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json_reader::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(channel_id_of(*value), c.id) << c.text;
    }
}

TEST(EventNames, AreAsciiLettersDigitsAndFourMarks) {
    struct Case {
        const char* name;
        bool valid;
    };
    // The cases accept ASCII letters, digits, hyphen, colon, slash and underscore; the empty name,
    // a blank, a dot and non-ASCII letters are refused.
    const Case cases[] = {
        {"installer-already-running", true},
        {"app:ready/now_1", true},
        {"", false},
        {"with blank", false},
        {"dot.ted", false},
        {"é", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace veltaro::shell
