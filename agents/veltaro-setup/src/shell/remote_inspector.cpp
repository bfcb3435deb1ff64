/*
 * Walks kRemoteInspectorVariables and unsets each one, stopping at the first failure.
 */
#include "shell/remote_inspector.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace veltaro::shell {

Result<void> remove_remote_inspector_variables() {
    for (std::string_view name : kRemoteInspectorVariables) {
        // unsetenv needs a NUL-terminated name, hence the copy; an absent variable is not an
        // error.
        if (::unsetenv(std::string(name).c_str()) != 0)
            return make_error("removing {} from the environment: {}", name, std::strerror(errno));
    }
    return {};
}

}  // namespace veltaro::shell
