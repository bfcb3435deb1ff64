/*
 * Builds errors as a chain of messages, outermost first, and shows them joined by ": ". Also turns
 * errno values into text and aborts the process on a bad Result access.
 */
#include "veltaro/base/error.hpp"

#include <cstdio>
#include <system_error>

namespace veltaro {

std::string Error::chain_text() const {
    std::string out;
    for (const auto& message : chain_) {
        if (!out.empty())
            out += ": ";
        out += message;
    }
    return out;
}

Error Error::context(std::string message) && {
    // Context is prepended, so the message added last reads first: "saving" on a chain holding
    // "disk full" shows as "saving: disk full".
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::labelled(std::string_view label) const& {
    Error copy = *this;
    // The chain must hold at least one message here. The label goes onto the outermost message
    // only.
    copy.chain_.front() = fmt::format("{}: {}", label, chain_.front());
    return copy;
}

std::string os_error_text(int errno_value) {
    return std::error_code(errno_value, std::generic_category()).message();
}

namespace detail {
void bad_result_access(const char* what) noexcept {
    std::fprintf(stderr, "veltaro: bad Result access: %s\n", what);
    std::abort();
}
}  // namespace detail

}  // namespace veltaro
