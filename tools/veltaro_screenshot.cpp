// Saves what the X display shows as a PNG file: the whole screen, or the
// window of a given title (by its frame on the screen).
//
//   veltaro-screenshot FILE.png [WINDOW-TITLE]

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The screen area of the top-level window titled `title`, or the whole screen.
GdkRectangle area_of(GdkScreen* screen, const char* title) {
    GdkWindow* root = gdk_screen_get_root_window(screen);
    GdkRectangle area{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
    if (title == nullptr)
        return area;
    g_autolist(GdkWindow) windows = gdk_screen_get_window_stack(screen);
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* window = static_cast<GdkWindow*>(w->data);
        char* name = nullptr;
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
        XFetchName(display, GDK_WINDOW_XID(window), &name);
        const bool match = name != nullptr && std::strcmp(name, title) == 0;
        if (name != nullptr)
            XFree(name);
        if (match) {
            gdk_window_get_frame_extents(window, &area);
            break;
        }
    }
    return area;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: veltaro-screenshot FILE.png [WINDOW-TITLE]\n");
        return 2;
    }
    if (!gdk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "veltaro-screenshot: cannot open the display\n");
        return 1;
    }
    GdkScreen* screen = gdk_screen_get_default();
    const GdkRectangle area = area_of(screen, argc == 3 ? argv[2] : nullptr);
    g_autoptr(GdkPixbuf) shot = gdk_pixbuf_get_from_window(gdk_screen_get_root_window(screen),
                                                           area.x, area.y, area.width, area.height);
    g_autoptr(GError) error = nullptr;
    if (shot == nullptr || !gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "veltaro-screenshot: cannot save %s: %s\n", argv[1],
                     error != nullptr ? error->message : "no image of the screen");
        return 1;
    }
    return 0;
}
