/*
 * Defines the deleters behind the toolkit's owning pointers, each handing its value to the
 * matching GDK or WebKit release function; unique_ptr never calls them for null.
 */
#include "shell/core/toolkit_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

void GdkEventFree::operator()(GdkEvent* event) const {
    gdk_event_free(event);
}
void WebKitScriptDialogUnref::operator()(WebKitScriptDialog* dialog) const {
    webkit_script_dialog_unref(dialog);
}
void WebKitSecurityOriginUnref::operator()(WebKitSecurityOrigin* origin) const {
    webkit_security_origin_unref(origin);
}
void WebKitUserScriptUnref::operator()(WebKitUserScript* script) const {
    webkit_user_script_unref(script);
}

}  // namespace shell
