#pragma once
// Running one piece of start-up work on a thread of its own with a stack of
// a given size, and waiting for it.

#include <cstddef>
#include <functional>

#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// 8 MiB, the stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

enum class ThreadOutcome {
    Finished,  // `work` returned normally
    Failed,    // `work` threw
};

// Runs `work` on a new thread named `name` (at most 15 bytes are kept) with
// a stack of `stack_bytes`, waits for it, and tells how it ended. Fails with
// "unable to create thread with 8MiB stack: {system error} (os error {n})"
// (the size as given, in MiB) when the thread can't be created.
Result<ThreadOutcome> run_on_thread(const char* name, std::size_t stack_bytes,
                                    const std::function<void()>& work);

}  // namespace veltaro::shell
