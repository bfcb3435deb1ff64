#pragma once
// Process-wide flags of an install run.
//
// Writers store with a sequentially consistent swap
// (`CANCEL_REQUESTED.exchange(true)`), readers use a plain atomic load. The
// flags are lock-free atomics with static storage and no destructor, so a
// running install thread can read them until the process leaves.

#include <atomic>

namespace veltaro {

// Set by the cancel command, cleared by the install command at the start of
// every run; nothing else writes it. False at start-up. The pipelines'
// cancellation checks and the download (which is handed a reference to it)
// read it.
inline std::atomic<bool> CANCEL_REQUESTED{false};

static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace veltaro
