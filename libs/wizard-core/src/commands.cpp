#include "veltaro/wizard_core/commands.hpp"

namespace veltaro::commands {

// The commands are not wired up yet: every name is left to the shell.
bool invoke_handler(PageCall&) { return false; }

}  // namespace veltaro::commands
