#pragma once
// The one way the program leaves: standard output and error flushed, then
// std::_Exit. No static destructor runs, so an install thread that is still
// running can go on using what it holds until the process is gone.

namespace veltaro::shell {

[[noreturn]] void flush_and_exit(int status);

}  // namespace veltaro::shell
