#include "veltaro/base/json_write.hpp"

namespace veltaro::json_write {
namespace {

// With the `replace` error handler the serializer substitutes invalid UTF-8
// instead of throwing, and with ensure_ascii off it leaves non-ASCII
// characters (and DEL) raw; no other input makes dump() throw.
std::string dump(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::string compact(const OrderedJson& value) {
    return dump(value, -1);
}

std::string pretty(const OrderedJson& value) {
    return dump(value, 2);
}

OrderedJson object(std::initializer_list<std::pair<std::string_view, OrderedJson>> members) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : members)
        out[std::string(key)] = value;
    return out;
}

}  // namespace veltaro::json_write
