/*
 * Checks the three readers of one environment variable. `text` reads only valid UTF-8, `raw` reads
 * any bytes, and `non_empty` treats an empty value as unset. Each call reads the environment anew,
 * and names that can't name a variable read as unset. `ScopedEnv` sets the variable per case and
 * restores it afterwards.
 */
#include "veltaro/base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "veltaro/testing/scoped_env.hpp"

namespace veltaro::env {
namespace {

constexpr const char* kVar = "VELTARO_ENV_TEST_VALUE";

TEST(Env, ThreeReadingsOfOneVariable) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> value;  // nullopt: unset
        std::optional<std::string> text;
        std::optional<std::string> raw;
        std::optional<std::string> non_empty;
    } cases[] = {
        {"unset", none, none, none, none},
        {"empty counts as set, except for non_empty", "", "", "", none},
        {"plain", "abc", "abc", "abc", "abc"},
        {"blank is not empty", " ", " ", " ", " "},
        {"valid UTF-8", "h\xC3\xA9", "h\xC3\xA9", "h\xC3\xA9", "h\xC3\xA9"},
        {"invalid UTF-8 only as raw bytes", "a\xFFz", none, "a\xFFz", "a\xFFz"},
    };
    testing::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nullopt value unsets the variable, which gives the "unset" row.
        env.set(kVar, c.value);
        EXPECT_EQ(text(kVar), c.text);
        EXPECT_EQ(raw(kVar), c.raw);
        EXPECT_EQ(non_empty(kVar), c.non_empty);
    }
}

TEST(Env, ReadsTheLiveEnvironmentEveryTime) {
    testing::ScopedEnv env;
    env.set(kVar, "first");
    EXPECT_EQ(text(kVar), "first");
    env.set(kVar, "second");
    EXPECT_EQ(text(kVar), "second");
    env.set(kVar, std::nullopt);
    EXPECT_EQ(raw(kVar), std::nullopt);
}

TEST(Env, NamesThatCantNameAVariableReadAsUnset) {
    testing::ScopedEnv env;
    env.set(kVar, "x");
    EXPECT_EQ(raw(""), std::nullopt);
    // Though the variable is set to "x", a name holding '=' or a NUL reads as unset instead of
    // being cut short to `kVar`.
    EXPECT_EQ(raw(std::string(kVar) + "=x"), std::nullopt);
    EXPECT_EQ(raw(std::string(kVar) + std::string(1, '\0') + "tail"), std::nullopt);
}

}  // namespace
}  // namespace veltaro::env
