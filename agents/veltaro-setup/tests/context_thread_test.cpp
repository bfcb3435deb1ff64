// The thread the application context is built on.

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "shell/context_thread.hpp"

namespace veltaro::shell {
namespace {

// The lambda runs on the thread that run_on_thread starts. It writes the stack size, the thread
// name and whether that thread differs from the caller into locals captured by reference, and the
// test reads them only after the call has returned.
TEST(ContextThread, RunsTheWorkOnANamedThreadWithTheStackAskedFor) {
    std::size_t stack = 0;
    // pthread_getname_np on Linux takes a buffer of at most 16 bytes including the terminating
    // null; "app-context" is 11 characters, so it fits whole.
    char name[16] = {};
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto outcome = run_on_thread("app-context", kContextThreadStack, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = !pthread_equal(caller, pthread_self());
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ThreadOutcome::Finished);
    // kContextThreadStack is pinned to 8 MiB (8 × 1024 × 1024 = 8388608 bytes), and the started
    // thread must report exactly that stack size.
    EXPECT_EQ(kContextThreadStack, 8u * 1024 * 1024);
    EXPECT_EQ(stack, kContextThreadStack);
    EXPECT_STREQ(name, "app-context");
    EXPECT_TRUE(other_thread);
}

// An exception that escapes the work still yields an outcome, ThreadOutcome::Failed, rather than
// an error; the error branch is kept for a thread that cannot be started at all.
TEST(ContextThread, WorkThatThrowsEndsAsAFailure) {
    auto outcome = run_on_thread("app-context", kContextThreadStack,
                                 [] { throw std::runtime_error("out of memory"); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ThreadOutcome::Failed);
}

TEST(ContextThread, AThreadThatCannotBeCreatedSaysSo) {
    // No stack can be this large.
    auto outcome = run_on_thread("app-context", std::size_t(1) << 62, [] {});
    // Creation fails, so run_on_thread returns an error instead of an outcome; its text starts
    // with a fixed prefix and carries the operating system's error code in parentheses.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text().rfind("unable to create thread with ", 0), 0u)
        << outcome.error().text();
    EXPECT_NE(outcome.error().text().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace veltaro::shell
