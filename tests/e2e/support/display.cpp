/*
 * Starts Xvfb on a display number it picks itself and answers a test's questions about that
 * display through short-lived Xlib connections: each query opens its own XConnection, asks, and
 * closes it. The one lasting connection is the one cover_and_focus opens, kept in cover_display_
 * until the destructor, because X destroys a window when the connection that made it closes.
 * Window lookups walk only the root window's direct children. Pictures are read straight from the
 * root window, so they show whatever lies on top at that spot.
 */
#include "support/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace veltaro::e2e {

namespace {

// Windows come and go while a test looks at them (the program closes its
// window, WebKit maps and unmaps its own): a request about a window that is
// already gone fails with BadWindow, and that must fail the one query, not
// end the test process as Xlib's default handler does.
int ignore_x_error(::Display*, XErrorEvent*) {
    // Returning 0 lets the failed request answer its failure value (a non-Success status, zero or
    // null), which each caller checks.
    return 0;
}

// Xlib's error handler is process-wide, so once it is installed it also covers the cover's
// connection.
struct XConnection {
    ::Display* display;
    explicit XConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        if (display == nullptr)
            throw std::runtime_error("cannot open X display " + name);
        XSetErrorHandler(ignore_x_error);
    }
    ~XConnection() { XCloseDisplay(display); }
};

// Prefers the UTF-8 _NET_WM_NAME, reading at most 1024 32-bit units (4096 bytes), and falls back
// to WM_NAME through XFetchName; a window with neither has the title "". With 8-bit data, count is
// the byte length.
std::string title_of(::Display* display, Window window) {
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// The area of the root window at `left`, `top`.
Picture grab(::Display* display, int left, int top, int width, int height) {
    // XGetImage fails (null) when the area reaches past the root window, as a window partly off
    // screen does, and then this throws.
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("XGetImage failed");
    Picture out;
    out.width = width;
    out.height = height;
    out.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // A 24-bit TrueColor screen: the masks are 0xff0000, 0xff00 and 0xff.
    const unsigned long rgb = image->red_mask | image->green_mask | image->blue_mask;
    // Masking keeps only the colour bits, so each value is 0xRRGGBB with a zero top byte.
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col)
            out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & rgb));
    }
    XDestroyImage(image);
    return out;
}

}  // namespace

// Xvfb writes the number it chose, then a newline, to descriptor 3, which is the pipe's write end.
// The test's copy of that end is closed right after spawning so that, if Xvfb ends without
// writing, read_line sees end of file rather than waiting out its 60 s.
Display::Display() {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe for Xvfb");
    ChildOptions options;
    // -noreset keeps the server from resetting each time its last client disconnects, which the
    // short-lived connections here would otherwise cause.
    options.argv = {"/usr/bin/Xvfb",
                    "-displayfd",
                    "3",
                    "-screen",
                    "0",
                    std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                    "-nolisten",
                    "tcp",
                    "-noreset"};
    options.env = {"PATH=/usr/bin:/bin"};
    options.pass_fd = fds[1];
    // server_ is assigned by move; the default Child it replaces holds no process, so its stop
    // does nothing.
    server_ = Child(options);
    ::close(fds[1]);
    // On failure the read end is closed before the throw, and server_ is still stopped by its own
    // destructor as the constructor unwinds.
    try {
        const std::string number = read_line(fds[0], std::chrono::seconds(60));
        name_ = ":" + number;
    } catch (...) {
        ::close(fds[0]);
        throw;
    }
    ::close(fds[0]);
}

// Closing the cover's connection also destroys the cover window; Xvfb stops with server_, which is
// destroyed after this body runs.
Display::~Display() {
    if (cover_display_ != nullptr)
        XCloseDisplay(static_cast<::Display*>(cover_display_));
}

// The connection and the window are made once and reused; later calls only raise the cover again
// and move the focus back to it. XSync waits until the server has handled the requests, so a check
// made right after sees the new stacking and focus.
void Display::cover_and_focus() {
    if (cover_display_ == nullptr)
        cover_display_ = XOpenDisplay(name_.c_str());
    auto* x = static_cast<::Display*>(cover_display_);
    if (x == nullptr)
        throw std::runtime_error("cannot open X display " + name_);
    if (cover_ == 0) {
        cover_ = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, kWidth, kHeight, 0, 0, 0);
        XStoreName(x, cover_, "cover");
        XMapRaised(x, cover_);
        XSync(x, False);
    }
    XRaiseWindow(x, cover_);
    XSetInputFocus(x, cover_, RevertToParent, CurrentTime);
    XSync(x, False);
}

// The focus may sit on a window inside a top level, so the walk climbs parents through XQueryTree
// until it meets `window` or reaches the root; None (0) and PointerRoot end the walk as no focus.
bool Display::has_focus(const WindowInfo& window) const {
    XConnection x(name_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x.display, &focus, &revert);
    // Walk up from the focus to the top level.
    while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(x.display)) {
        if (focus == window.id)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x.display, focus, &root, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree(children);
        focus = parent;
    }
    return false;
}

// XQueryTree lists the root's children bottom first, so a higher index is higher in the stacking
// order. A window that isn't found and a cover never made both stay at -1, so -1 > -1 answers
// false, while a found window with no cover answers true.
bool Display::above_cover(const WindowInfo& window) const {
    XConnection x(name_);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x.display, DefaultRootWindow(x.display), &root, &parent, &children, &count))
        return false;
    // Children come bottom first.
    int wizard = -1;
    int cover = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == window.id)
            wizard = static_cast<int>(i);
        if (children[i] == cover_)
            cover = static_cast<int>(i);
    }
    if (children != nullptr)
        XFree(children);
    return wizard > cover;
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW straight to the client; the client decides whether to
// close. XSync only makes sure the server has handled the send.
void Display::close(const WindowInfo& window) const {
    XConnection x(name_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display, window.id, False, NoEventMask, &event);
    XSync(x.display, False);
}

// Only the root's direct children are searched, and the first whose title matches exactly is
// answered. Their x and y are therefore relative to the root.
std::optional<WindowInfo> Display::window(const std::string& title) const {
    XConnection x(name_);
    Window root = DefaultRootWindow(x.display);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x.display, root, &root_return, &parent, &children, &count))
        return std::nullopt;
    std::optional<WindowInfo> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (title_of(x.display, children[i]) != title)
            continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x.display, children[i], &attributes))
            continue;
        WindowInfo info;
        info.id = children[i];
        info.title = title;
        info.x = attributes.x;
        info.y = attributes.y;
        info.width = attributes.width;
        info.height = attributes.height;
        // Viewable means mapped with every ancestor mapped.
        info.viewable = attributes.map_state == IsViewable;
        XSizeHints hints;
        long supplied = 0;
        // Hints without PMinSize or PMaxSize leave those fields nullopt.
        if (XGetWMNormalHints(x.display, children[i], &hints, &supplied)) {
            if (hints.flags & PMinSize)
                info.min_size = std::make_pair(hints.min_width, hints.min_height);
            if (hints.flags & PMaxSize)
                info.max_size = std::make_pair(hints.max_width, hints.max_height);
        }
        found = info;
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// PropModeReplace overwrites the whole database, so `resources` has to hold every line wanted.
void Display::set_resources(const std::string& resources) const {
    XConnection x(name_);
    XChangeProperty(x.display, DefaultRootWindow(x.display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(x.display, False);
}

// With a window, the area is the geometry window() read earlier, so a window moved since then is
// grabbed at its old place.
Picture Display::picture(const WindowInfo* window) const {
    XConnection x(name_);
    if (window == nullptr)
        return grab(x.display, 0, 0, kWidth, kHeight);
    return grab(x.display, window->x, window->y, window->width, window->height);
}

// Grabs a 1×1 area at the window's origin plus (x, y): a window at 100, 50 with the point 10, 5
// reads the root's pixel at 110, 55.
std::uint32_t Display::pixel(const WindowInfo& window, int x, int y) const {
    XConnection connection(name_);
    return grab(connection.display, window.x + x, window.y + y, 1, 1).at(0, 0);
}

// Unpacks each 0xRRGGBB into the three bytes R, G and B with no alpha, hence a row stride of width
// × 3. The pixbuf uses `rgb` without copying it (no destroy function); it is released before `rgb`
// because it is declared after it.
void Display::screenshot(const std::filesystem::path& png, const WindowInfo* window) const {
    const Picture shot = picture(window);
    std::vector<guchar> rgb;
    rgb.reserve(shot.pixels.size() * 3);
    for (std::uint32_t pixel : shot.pixels) {
        rgb.push_back(static_cast<guchar>(pixel >> 16));
        rgb.push_back(static_cast<guchar>(pixel >> 8));
        rgb.push_back(static_cast<guchar>(pixel));
    }
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                                 shot.width * 3, nullptr, nullptr);
    // Creates the PNG's folder first, so a test may name a path in a folder that doesn't exist
    // yet.
    std::filesystem::create_directories(png.parent_path());
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr)) {
        const std::string why = error ? error->message : "unknown";
        throw std::runtime_error("saving " + png.string() + ": " + why);
    }
}

}  // namespace veltaro::e2e
