#pragma once
// What a second launch of the program acts on: the running application and
// its windows, as far as bringing the wizard to the front and telling its
// page go. The shell's application and its main window implement them.

#include <memory>
#include <string>
#include <string_view>

#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// A window that can be brought to the front.
class RaisableWindow {
  public:
    virtual ~RaisableWindow() = default;
    virtual Result<void> show() = 0;
    virtual Result<void> set_focus() = 0;
};

// The running application, as a second launch reaches it.
class LaunchTarget {
  public:
    virtual ~LaunchTarget() = default;
    // The window labelled `label`, or null.
    virtual std::shared_ptr<RaisableWindow> window(std::string_view label) = 0;
    // Emits an application event to every listener, with a JSON payload.
    virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace veltaro::shell
