#pragma once
// The screen reader Debian ships, Orca, listening to a test's session: its
// speech goes through a speech-dispatcher of the test's own, run in the
// foreground with a configuration whose only output module is a generic one
// that writes each message it is given to a log instead of speaking it (no
// sound card is needed). Orca starts with a fresh preferences folder (its
// defaults, as a new user has them) and its debug log.
//
//   Wizard wizard({..., .accessibility = true, .screen_reader = true});
//   Orca& orca = wizard.orca();
//   orca.wait_for(0, "Veltaro Setup frame.");
//   std::size_t from = orca.spoken().size();
//   keys.press("Return");
//   orca.wait_for(from, "landmark Server + device.");
//   orca.fence();
//   std::vector<std::string> said = orca.spoken_since(from);

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace veltaro::e2e {

// Why Orca can't be had here (a program it needs is missing), or nullopt.
std::optional<std::string> orca_unavailable();

class Orca {
  public:
    // On the X server `display` with the session bus `bus` (whose
    // accessibility bus is running), in `folder` (its preferences, logs and
    // speech-dispatcher's configuration and socket); `env` is the session's
    // environment ("NAME=value"). Returns once Orca has said it is on.
    Orca(const std::filesystem::path& folder, const std::vector<std::string>& env);
    ~Orca();
    Orca(const Orca&) = delete;
    Orca& operator=(const Orca&) = delete;

    // Every message spoken so far, in order (the fences' own left out).
    std::vector<std::string> spoken() const;
    // Those from the `from`th on.
    std::vector<std::string> spoken_since(std::size_t from) const;
    // Waits until a message from the `from`th on is `text`; its index, or
    // nullopt once `timeout` has passed.
    std::optional<std::size_t> wait_for(
        std::size_t from, const std::string& text,
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A fence: a message of the test's own goes into speech-dispatcher's
    // queue after whatever Orca has given it, and is waited for in the log.
    // Once it returns, everything Orca said before it is in `spoken()`.
    void fence();

    // Orca's debug log (its "SPEECH OUTPUT" lines among the rest).
    std::string debug_log() const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path log_;
    Child dispatcher_;
    Child orca_;
    int fence_socket_ = -1;
    int fences_ = 0;
};

}  // namespace veltaro::e2e
