#pragma once
// Where the program still reaches the install run's process-wide values by
// their old home; they live in install_run.hpp.

#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro {

using install_run::CANCEL_REQUESTED;
using install_run::INSTALL_IN_FLIGHT;
using install_run::MSI_PID;

}  // namespace veltaro
