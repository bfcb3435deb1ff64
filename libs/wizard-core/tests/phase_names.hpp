#pragma once
// The names tests give the install phase and a close's action in their
// tables and messages.

#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::testing {

inline const char* phase_name(install_run::Phase phase) {
    switch (phase) {
        case install_run::Phase::Idle:
            return "idle";
        case install_run::Phase::Changing:
            return "changing";
        case install_run::Phase::Enrolling:
            return "enrolling";
        case install_run::Phase::Closing:
            return "closing";
    }
    return "?";
}

inline const char* action_name(install_run::CloseAction action) {
    switch (action) {
        case install_run::CloseAction::EndNow:
            return "end now";
        case install_run::CloseAction::CancelAndWait:
            return "cancel and wait";
        case install_run::CloseAction::WaitForTheRun:
            return "wait for the run";
    }
    return "?";
}

}  // namespace veltaro::testing
