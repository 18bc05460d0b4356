// The floor for the download benchmark: a bare WebKitGTK view that downloads
// one URL to one path with the engine's defaults, and prints the seconds it took.
//
//   download_floor URL DESTINATION
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {
// The signal handlers below are lambdas turned into plain C function pointers, which cannot
// capture, so what they share with main lives at file scope.
const char* destination = nullptr;
gint64 started = 0;
bool failed = false;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    destination = argv[2];
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // Loopback with a test certificate made for the run.
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // Connected before the download is requested, so that the per-download handlers are in place
    // when it starts.
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* download, gchar*, gpointer) -> gboolean {
                                              // Lets a repeated run write to the same path, where
                                              // an existing file would otherwise make the download
                                              // fail.
                                              webkit_download_set_allow_overwrite(download, TRUE);
                                              webkit_download_set_destination(download, destination);
                                              return TRUE;
                                          }),
                                          nullptr);
                         // WebKit emits "finished" after "failed" too, so this handler just
                         // records the failure and leaves quitting to the next one. A failed
                         // download therefore prints a time as well, and the exit status tells the
                         // two apart.
                         g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                                              std::fprintf(stderr, "failed: %s\n", error->message);
                                              failed = true;
                                          }),
                                          nullptr);
                         g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer) {
                                              // The monotonic clock counts microseconds: a
                                              // difference of 2500000 prints as 2.500.
                                              std::printf("%.3f\n", double(g_get_monotonic_time() - started) / 1e6);
                                              gtk_main_quit();
                                          }),
                                          nullptr);
                     }),
                     nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    // Taken after the window is shown, so the set-up of GTK and the view stays out of the figure.
    started = g_get_monotonic_time();
    webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return failed ? 1 : 0;
}
