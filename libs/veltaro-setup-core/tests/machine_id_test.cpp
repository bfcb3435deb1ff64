/*
 * Checks that compute_machine_id hashes the device string, the HOSTNAME value, and the OS and
 * architecture names (here linux and x86_64), joined by single zero bytes with no escaping. When
 * HOSTNAME is unset or not valid UTF-8 the hash uses "unknown" in its place, while an empty
 * HOSTNAME stays empty. A fixed digest pins the result for one input.
 */
#include "veltaro/setup_core/machine_id.hpp"

#include "veltaro/base/sha256.hpp"

#include "veltaro/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace veltaro::machine_id {
namespace {

using namespace std::string_literals;

TEST(MachineId, HashesDeviceHostOsAndArchSeparatedByZeroBytes) {
    struct Case {
        std::string device;
        std::optional<std::string> hostname;  // none: unset
        std::string hashed;
    } cases[] = {
        {"abc", std::nullopt, "abc\0unknown\0linux\0x86_64"s},
        {"abc", "", "abc\0\0linux\0x86_64"s},  // empty stays empty
        {"", "box", "\0box\0linux\0x86_64"s},
        {"de\0v"s, "box", "de\0v\0box\0linux\0x86_64"s},     // no escaping
        {"dev", "bad\xff", "dev\0unknown\0linux\0x86_64"s},  // not valid UTF-8
        {"Gerät", "höst", "Gerät\0höst\0linux\0x86_64"s},
    };
    // ScopedEnv puts back HOSTNAME when the test ends, so rows can set and unset it freely.
    testing::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        env.set("HOSTNAME", c.hostname);
        EXPECT_EQ(compute_machine_id(c.device), sha256::hex(c.hashed));
    }
}

TEST(MachineId, KnownVector) {
    testing::ScopedEnv env;
    env.set("HOSTNAME", std::nullopt);
    EXPECT_EQ(compute_machine_id("abc"),
              "61bf6235ed0ae2a166eb6e548ad84f8e7755d4f9a738fde3519a740c8ba61201");
    // A hostname that only resembles the fallback must change the digest, so the fallback is not
    // applied to every value.
    env.set("HOSTNAME", "unknown-not");
    EXPECT_NE(compute_machine_id("abc"),
              "61bf6235ed0ae2a166eb6e548ad84f8e7755d4f9a738fde3519a740c8ba61201");
}

}  // namespace
}  // namespace veltaro::machine_id
