/*
 * Flushes stdout and then stderr before std::_Exit, which would otherwise drop their buffered
 * output.
 */
#include "shell/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace veltaro::shell {

void flush_and_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace veltaro::shell
