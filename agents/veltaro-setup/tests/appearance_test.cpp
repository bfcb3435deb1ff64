// Reading the desktop's colour-scheme value as the portal sends it.

#include <gtest/gtest.h>

#include "shell/appearance.hpp"

namespace veltaro::shell {
namespace {

// prefers_dark unwraps up to two variant layers around a uint32. It answers true only for 1 and
// false for every other unsigned value, including the unknown 7. It answers nullopt for a string,
// a signed number, a two-value tuple or null.
TEST(ColorScheme, OneMeansDarkWhateverTheWrapping) {
    struct Case {
        const char* name;
        GVariant* value;
        std::optional<bool> dark;
    };
    Case cases[] = {
        {"no preference", g_variant_new_uint32(0), false},
        {"dark", g_variant_new_uint32(1), true},
        {"light", g_variant_new_uint32(2), false},
        {"unknown value", g_variant_new_uint32(7), false},
        {"in a variant (ReadOne's answer)", g_variant_new("(v)", g_variant_new_uint32(1)), true},
        {"in two variants (Read's answer)",
         g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))), true},
        {"signal value", g_variant_new_variant(g_variant_new_uint32(2)), false},
        {"not a number", g_variant_new("(v)", g_variant_new_string("dark")), std::nullopt},
        {"signed number", g_variant_new_int32(1), std::nullopt},
        {"two values", g_variant_new("(uu)", 1u, 1u), std::nullopt},
    };
    for (auto& c : cases) {
        // The values from g_variant_new are floating. They are sunk first so that the single unref
        // after the check frees each one.
        g_variant_ref_sink(c.value);
        EXPECT_EQ(prefers_dark(c.value), c.dark) << c.name;
        g_variant_unref(c.value);
    }
    EXPECT_EQ(prefers_dark(nullptr), std::nullopt);
}

}  // namespace
}  // namespace veltaro::shell
