/*
 * Reads the pixels of a top-level X window, found by its exact title, so that a caller can poll it
 * until it matches a kept frame. WindowFrames opens its own connection, installs a process-wide
 * handler that swallows X errors, and checks once for the shared-memory extension. capture caches
 * the window and title, rereads the window's attributes on each call, and copies its image into a
 * Frame. With shared memory it keeps one Shared segment and rebuilds it only when the window's
 * size changes.
 */
#include "startup/window_frames.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <stdexcept>

namespace bench {

namespace {

// A window that is not mapped yet, or already gone, makes the image requests
// fail with BadMatch or BadWindow: the capture fails, the poll goes on.
int ignore_x_error(::Display*, XErrorEvent*) {
    // Returning zero replaces Xlib's default handler, which would end the process on the first
    // such error.
    return 0;
}

::Display* x(void* display) {
    return static_cast<::Display*>(display);
}

// The image's pixels into `frame`, 0xRRGGBB each.
void copy_pixels(XImage* image, Frame& frame) {
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
    // Bits outside the colour masks, such as padding or alpha, are dropped so that two captures
    // compare on colour alone.
    const unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
    auto out = frame.pixels.begin();
    for (int row = 0; row < frame.height; ++row) {
        if (image->bits_per_pixel == 32) {
            // The usual layout of a 24-bit screen: one 32-bit word a pixel.
            const auto* words = reinterpret_cast<const unsigned*>(
                image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line);
            // Each row starts at its own bytes_per_line offset, since lines may be padded;
            // transform returns the end of what it wrote, so out carries on into the next row.
            out = std::transform(words, words + frame.width, out,
                                 [&](unsigned word) { return word & mask; });
        } else {
            // Other pixel sizes go through XGetPixel one pixel at a time, whatever the layout.
            for (int col = 0; col < frame.width; ++col)
                *out++ = static_cast<unsigned>(XGetPixel(image, col, row) & mask);
        }
    }
}

}  // namespace

// One shared-memory image of one size, attached to the server.
struct WindowFrames::Shared {
    ::Display* display;
    XShmSegmentInfo info{};
    XImage* image = nullptr;

    Shared(::Display* d, int width, int height) : display(d) {
        const int screen = DefaultScreen(d);
        image = XShmCreateImage(d, DefaultVisual(d, screen),
                                static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
                                &info, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image == nullptr)
            throw std::runtime_error("XShmCreateImage failed");
        // One line times the height, e.g. a 760×600 window at four bytes a pixel with no padding
        // needs 3040 × 600 = 1,824,000 bytes.
        info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                            IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(image);
            throw std::runtime_error("shmget for a window image failed");
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // Marked for removal now: it goes when both sides have detached.
        shmctl(info.shmid, IPC_RMID, nullptr);
        if (info.shmaddr == reinterpret_cast<char*>(-1)) {
            // data is cleared first so that XDestroyImage does not free the attached segment as if
            // it were heap memory.
            image->data = nullptr;
            XDestroyImage(image);
            throw std::runtime_error("shmat for a window image failed");
        }
        info.readOnly = False;
        if (!XShmAttach(d, &info)) {
            shmdt(info.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            throw std::runtime_error("XShmAttach failed");
        }
        // Syncing makes the server handle the attach before the first XShmGetImage.
        XSync(d, False);
    }
    ~Shared() {
        // The server detaches and syncs before the client unmaps, so the server is never left
        // reading memory that is gone.
        XShmDetach(display, &info);
        XSync(display, False);
        image->data = nullptr;
        XDestroyImage(image);
        shmdt(info.shmaddr);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    int width() const { return image->width; }
    int height() const { return image->height; }
};

bool Frame::has_content() const {
    // True when any pixel differs from the first; an empty frame or a one-colour window counts as
    // blank.
    return std::any_of(pixels.begin(), pixels.end(),
                       [&](unsigned pixel) { return pixel != pixels.front(); });
}

WindowFrames::WindowFrames(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr)
        throw std::runtime_error("cannot open X display " + display);
    XSetErrorHandler(ignore_x_error);
    use_shared_ = XShmQueryExtension(x(display_)) == True;
}

WindowFrames::~WindowFrames() {
    // The segment's destructor talks to the server, so it must go before the connection closes.
    shared_.reset();
    XCloseDisplay(x(display_));
}

unsigned long WindowFrames::find(const std::string& title) {
    Window root = DefaultRootWindow(x(display_));
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x(display_), root, &root_return, &parent, &children, &count))
        return 0;
    unsigned long found = 0;
    // Only direct children of the root are searched, and the first whose name equals the title
    // wins; 0 means none.
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(x(display_), children[i], &name) && name != nullptr) {
            if (title == name)
                found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

std::optional<Frame> WindowFrames::capture(const std::string& title) {
    // While window_ is 0 the lookup runs again on every call, until the window appears.
    if (window_ == 0 || title != title_) {
        window_ = find(title);
        title_ = title;
        if (window_ == 0)
            return std::nullopt;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x(display_), window_, &attributes)) {
        // The window is gone, so the cache is dropped and the next call searches again.
        window_ = 0;
        return std::nullopt;
    }
    // An unmapped window keeps its cached id and yields nothing.
    if (attributes.map_state != IsViewable)
        return std::nullopt;
    Frame frame;
    frame.width = attributes.width;
    frame.height = attributes.height;
    if (use_shared_) {
        if (!shared_ || shared_->width() != frame.width || shared_->height() != frame.height) {
            shared_.reset();
            shared_ = std::make_unique<Shared>(x(display_), frame.width, frame.height);
        }
        if (!XShmGetImage(x(display_), window_, shared_->image, 0, 0, AllPlanes))
            return std::nullopt;
        copy_pixels(shared_->image, frame);
        return frame;
    }
    // Without shared memory a new image is allocated each call and freed once copied.
    XImage* image = XGetImage(x(display_), window_, 0, 0, static_cast<unsigned>(frame.width),
                              static_cast<unsigned>(frame.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return std::nullopt;
    copy_pixels(image, frame);
    XDestroyImage(image);
    return frame;
}

}  // namespace bench
