#pragma once
// The process-wide values through which the page commands, the install
// frames and the single-instance callback meet.
//
// Every write is a sequentially consistent swap whose old value is dropped
// (`INSTALL_IN_FLIGHT.exchange(true)`), every read a plain atomic load. No
// lock guards them and no two of them change together. They are lock-free
// atomics with static storage and no destructor, so an install thread can
// use them until the process leaves.

#include "veltaro/setup_core/install_flags.hpp"

#include <atomic>
#include <cstdint>

namespace veltaro {

// True while an install frame runs its pipeline: set before the pipeline
// starts, cleared as soon as it ends. Read by the single-instance callback.
inline std::atomic<bool> INSTALL_IN_FLIGHT{false};

// The process id of the daemon's package installer once the daemon pipeline
// reports it (`MsiSpawned`); 0 before and after every daemon run. Nothing
// reads it on this platform.
inline std::atomic<std::uint32_t> MSI_PID{0};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace veltaro
