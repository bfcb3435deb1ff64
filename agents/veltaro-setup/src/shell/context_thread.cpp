/*
 * Runs a function on a fresh pthread with a chosen stack size and blocks until it ends. The Job
 * lives on the caller's stack: it carries the name and the work to the thread and brings back
 * whether the work threw. The caller reads that flag only after the join.
 */
#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace veltaro::shell {

namespace {

struct Job {
    const char* name;
    const std::function<void()>* work;
    bool threw = false;
};

void* thread_main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // pthread_setname_np takes at most 15 bytes plus the terminator, so strncpy into a zeroed
    // 16-byte buffer cuts longer names. A naming failure is ignored.
    char name[16] = {};
    std::strncpy(name, job->name, sizeof name - 1);
    (void)pthread_setname_np(pthread_self(), name);
    try {
        (*job->work)();
    } catch (...) {
        job->threw = true;
    }
    return nullptr;
}

}  // namespace

Result<ThreadOutcome> run_on_thread(const char* name, std::size_t stack_bytes,
                                    const std::function<void()>& work) {
    auto failed = [&](int code) {
        // The size is shown in whole MiB, rounded down: 8388608 bytes reads "8MiB", and one byte
        // less reads "7MiB".
        return make_error("unable to create thread with {}MiB stack: {} (os error {})",
                          stack_bytes / (1024 * 1024), os_error_text(code), code);
    };
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return failed(rc);
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return failed(rc);
    }
    Job job{name, &work};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, &job);
    // The attribute is destroyed once creation is done, whether or not creation succeeded.
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return failed(rc);
    if (int joined = pthread_join(thread, nullptr); joined != 0)
        return make_error("waiting for the {} thread: {}", name, os_error_text(joined));
    return job.threw ? ThreadOutcome::Failed : ThreadOutcome::Finished;
}

}  // namespace veltaro::shell
