#pragma once
// What an X server shows of a top-level window, read over one connection
// kept open, through shared memory where the server offers it (MIT-SHM: a
// fraction of a millisecond for a wizard-sized window, against tens of
// milliseconds through the socket), so that a window can be polled every
// millisecond or so.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// A window's pixels, 0xRRGGBB each, row by row.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<unsigned> pixels;

    bool operator==(const Frame& other) const = default;
    // True when the frame is not one colour all over (a window that has
    // drawn something).
    bool has_content() const;
};

class WindowFrames {
  public:
    explicit WindowFrames(const std::string& display);
    ~WindowFrames();
    WindowFrames(const WindowFrames&) = delete;
    WindowFrames& operator=(const WindowFrames&) = delete;

    // The pixels of the top-level window titled `title` as they are on the
    // screen now, or nullopt while there is no such window or it can't be
    // read (not yet mapped, or gone).
    std::optional<Frame> capture(const std::string& title);
    // Looks the window up again at the next capture: a new program's window
    // may get the id of an ended one's.
    void forget() { window_ = 0; }

  private:
    struct Shared;

    unsigned long find(const std::string& title);

    void* display_ = nullptr;
    unsigned long window_ = 0;
    std::string title_;
    std::unique_ptr<Shared> shared_;  // the shared-memory image, when offered
    bool use_shared_ = false;
};

}  // namespace bench
