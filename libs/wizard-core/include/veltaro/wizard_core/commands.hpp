#pragma once
// The command table: the only road from the page to the native side.

#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::commands {

// Takes one page call. True for the eleven command names (exact,
// case-sensitive match over the whole name): the call is then answered by
// the table, at once or, for `cmd_install`, when its install task ends.
// False for any other name, with the call neither answered nor kept; the
// shell then rejects it with "Command {} not found". Called on the GUI
// thread, once per page call.
bool invoke_handler(PageCall& call);

}  // namespace veltaro::commands
