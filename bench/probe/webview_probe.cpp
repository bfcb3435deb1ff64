// The smallest WebKitGTK program the wizard can be measured against: one
// window titled "probe" with one web view that loads a one-line local page.
// It prints "loaded" on standard output when the load has finished, then
// idles until it is stopped.
//
//   bench_webview_probe                    # WebKit's defaults
//   bench_webview_probe --wizard-settings  # the web context and settings
//                                          # calls that the wizard's shell makes

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/web_settings.hpp"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("loaded\n");
        std::fflush(stdout);
    }
}

// As the wizard's shell builds its view: an ephemeral context with the
// document-viewer cache model, and the page's own settings (GL compositing off).
GtkWidget* view_with_wizard_settings() {
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_autoptr(WebKitSettings) settings = veltaro::shell::page_settings(true);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool wizard_settings = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wizard-settings") == 0) {
            wizard_settings = true;
        } else {
            std::fprintf(stderr, "bench_webview_probe: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "probe");
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 600);
    GtkWidget* view = wizard_settings ? view_with_wizard_settings() : webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>probe</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
