#pragma once
// A private X server for one test (Xvfb, which picks a free display number
// itself through -displayfd) and what a test reads from it: the top-level
// windows, their geometry and size hints, and screenshots.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace veltaro::e2e {

// Pixels of an area of the screen, row by row, each 0xRRGGBB.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

struct WindowInfo {
    unsigned long id = 0;
    std::string title;
    int x = 0;  // on the root window
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
    // From WM_NORMAL_HINTS: set when the client fixed a minimum or maximum.
    std::optional<std::pair<int, int>> min_size;
    std::optional<std::pair<int, int>> max_size;
};

class Display {
  public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;

    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // ":N"
    const std::string& name() const { return name_; }

    // The top-level window whose title is `title`, or nullopt.
    std::optional<WindowInfo> window(const std::string& title) const;

    // Maps a plain window of the test's own over the whole screen, on top
    // of every other, and gives it the input focus: the desktop has moved
    // on to another program.
    void cover_and_focus();
    // True when the input focus is on `window` or inside it.
    bool has_focus(const WindowInfo& window) const;
    // True when `window` is stacked above the test's covering window.
    bool above_cover(const WindowInfo& window) const;
    // Asks `window` to close, as a window manager's close button does.
    void close(const WindowInfo& window) const;

    // Sets the server's resource database (the RESOURCE_MANAGER property of
    // its root window, "Name:\tvalue" lines), which a program reads when it
    // opens the display: "Xft.dpi:\t192\n" is a desktop's text at twice its
    // size.
    void set_resources(const std::string& resources) const;

    // What the screen shows of `window` (or the whole screen).
    Picture picture(const WindowInfo* window = nullptr) const;
    // The pixel at `x`, `y` of `window`, 0xRRGGBB.
    std::uint32_t pixel(const WindowInfo& window, int x, int y) const;
    // Writes that picture as PNG.
    void screenshot(const std::filesystem::path& png, const WindowInfo* window = nullptr) const;

  private:
    Child server_;
    std::string name_;
    void* cover_display_ = nullptr;  // the connection that keeps the cover
    unsigned long cover_ = 0;
};

}  // namespace veltaro::e2e
