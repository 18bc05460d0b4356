#pragma once

#include <memory>

typedef union _GdkEvent GdkEvent;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitSecurityOrigin WebKitSecurityOrigin;
typedef struct _WebKitUserScript WebKitUserScript;

namespace shell {

// Owners of the toolkit's values that are not GObjects (those use
// GObjectPtr). The free functions are called in toolkit_ptr.cpp, so that a
// header can hold one of these without the toolkit's own headers.
struct GdkEventFree {
    void operator()(GdkEvent* event) const;
};
struct WebKitScriptDialogUnref {
    void operator()(WebKitScriptDialog* dialog) const;
};
struct WebKitSecurityOriginUnref {
    void operator()(WebKitSecurityOrigin* origin) const;
};
struct WebKitUserScriptUnref {
    void operator()(WebKitUserScript* script) const;
};

using GdkEventPtr = std::unique_ptr<GdkEvent, GdkEventFree>;
using WebKitScriptDialogPtr = std::unique_ptr<WebKitScriptDialog, WebKitScriptDialogUnref>;
using WebKitSecurityOriginPtr = std::unique_ptr<WebKitSecurityOrigin, WebKitSecurityOriginUnref>;
using WebKitUserScriptPtr = std::unique_ptr<WebKitUserScript, WebKitUserScriptUnref>;

}  // namespace shell
