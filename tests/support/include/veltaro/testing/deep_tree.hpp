#pragma once
// Trees deeper than a process can hold descriptors for: a lower limit of
// open descriptors for the test's process, and a folder chain made one
// level at a time.

#include <sys/resource.h>

#include <filesystem>

namespace veltaro::testing {

// Lowers the soft limit of open descriptors (RLIMIT_NOFILE) of this process
// to `max` while it lives. Throws std::runtime_error.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t max);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    struct rlimit old_ {};
};

// Makes `top` (and its parents) and under it a chain of `depth` folders
// named "d", each holding a file "f"; the deepest also holds a link "l" to
// `link_target` when one is given. Holds one descriptor at a time, so the
// depth is bounded neither by the descriptor limit nor by PATH_MAX. Throws
// std::runtime_error.
void make_folder_chain(const std::filesystem::path& top, int depth,
                       const std::filesystem::path& link_target = {});

}  // namespace veltaro::testing
