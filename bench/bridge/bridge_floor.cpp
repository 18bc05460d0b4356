// The floor for a page-bridge round trip: a bare WebKit script message
// handler with reply that answers every message at once.
//   bridge_floor URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The reply is completed before the handler returns, so a round trip adds just one conversion of
// the message to text. TRUE tells WebKit that the reply has been dealt with.
static gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(message);
    // A value belongs to one JavaScript context, so the answer is built in that of the message.
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_free(text);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
    // The detail after "::" must equal the name registered above, or the handler is not called and
    // the page's promise gets no answer from here.
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(answer), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
}
