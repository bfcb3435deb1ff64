#include "shell/link_rule.hpp"

#include <fmt/core.h>

#include <regex>

namespace veltaro::shell {

bool link_target_allowed(std::string_view target) {
    // Built once; std::regex matching on a const object is thread-safe.
    static const auto* rule =
        new std::regex(std::string(kLinkTargetPattern), std::regex::ECMAScript);
    return std::regex_search(target.begin(), target.end(), *rule);
}

std::string link_refusal_text(std::string_view target) {
    return fmt::format("link target {} not allowed", target);
}

}  // namespace veltaro::shell
