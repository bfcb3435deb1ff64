// Arbitrary bytes through the strict JSON reader, then through record
// reading of one sample record, from the text and from the parsed tree.

#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/record_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_sample {

using veltaro::Result;
namespace record_reader = veltaro::record_reader;

enum class Mood { Calm, Busy, Gone };
// One name per member of Mood, in the order the members are declared.
constexpr std::string_view kMoodNames[] = {"calm", "busy", "gone"};
Result<void> read_value(const record_reader::View& v, Mood& out) {
    return record_reader::read_enum(v, kMoodNames, out);
}

struct Item {
    std::string name;
    std::uint16_t port = 0;
    std::optional<bool> on;
};
Result<void> read_value(const record_reader::View& v, Item& out) {
    return record_reader::read_struct(
        v, "Item",
        {record_reader::required("name", out.name), record_reader::defaulted("port", out.port),
         record_reader::defaulted("on", out.on)});
}

struct Sample {
    std::string id;
    std::uint64_t size = 0;
    std::int64_t delta = 0;
    std::uint32_t version = 0;
    Mood mood = Mood::Calm;
    std::optional<veltaro::json_reader::Value> extra;
    std::vector<Item> items;
    std::map<std::string, Item, std::less<>> named;
};
Result<void> read_value(const record_reader::View& v, Sample& out) {
    // Only id is marked required, and it is given two key names; the other seven fields are
    // defaulted. Together they cover integers of four widths and both signs, an enum, an optional
    // raw JSON value, a list and a map of nested Items.
    return record_reader::read_struct(
        v, "Sample",
        {record_reader::required({"id", "ident"}, out.id),
         record_reader::defaulted("size", out.size), record_reader::defaulted("delta", out.delta),
         record_reader::defaulted("version", out.version),
         record_reader::defaulted("mood", out.mood), record_reader::defaulted("extra", out.extra),
         record_reader::defaulted("items", out.items),
         record_reader::defaulted("named", out.named)});
}

// Touches every node so that the whole tree is read back.
std::size_t walk(const record_reader::View& v) {
    // Each node adds the length of its describe() text. Sequences add their elements' totals, and
    // maps add each key's length plus its value's total, so the result needs every node to be
    // visited.
    std::size_t total = v.describe().size();
    if (v.kind() == record_reader::Kind::Sequence) {
        for (const auto& e : v.elements())
            total += walk(e);
    } else if (v.kind() == record_reader::Kind::Map) {
        for (const auto& m : v.members())
            total += m.key.size() + walk(m.value);
    }
    return total;
}

}  // namespace fuzz_sample

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json_reader = veltaro::json_reader;
    namespace record_reader = veltaro::record_reader;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // This is read before the parse check, so that text which fails to parse can still be compared
    // against the direct text reader.
    auto from_text = record_reader::read_json_text<fuzz_sample::Sample>(text);
    auto tree = json_reader::parse(text);
    if (!tree) {
        if (from_text.ok())
            __builtin_trap();  // a syntax error must fail both ways
        return 0;
    }
    // The volatile store keeps the walk and the position lookup below from being dropped as unused
    // work.
    volatile std::size_t sink = fuzz_sample::walk(record_reader::View::json_text(*tree));
    // When the parsed tree has an id member, its column is added, which reads back the positions
    // the parser recorded.
    if (const json_reader::Value* id = tree->find("id"))
        sink = sink + id->position().column;
    // This reads the same Sample from the already parsed tree instead of from the text, and its
    // success must match from_text's.
    auto from_argument = record_reader::read_json_argument<fuzz_sample::Sample>(*tree);
    // Both modes accept exactly the same valid records, except for extra
    // positional elements, which both refuse.
    if (from_text.ok() != from_argument.ok())
        __builtin_trap();
    (void)sink;
    return 0;
}
