#pragma once
// The stable machine identifier that the tunnel-client enrollment sends.

#include <string>
#include <string_view>

namespace veltaro::machine_id {

// 64 lower-case hexadecimal digits: the SHA-256 of the device name, a zero
// byte, the host name, a zero byte, "linux", a zero byte and "x86_64". The
// host name is `HOSTNAME` from the environment when it is set and valid
// UTF-8 (an empty value stays empty), else "unknown". Bytes are hashed as
// they are, a zero byte inside the device name included. Never fails.
std::string compute_machine_id(std::string_view device_name);

}  // namespace veltaro::machine_id
