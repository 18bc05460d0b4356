// Adds the bridge's `dialog`: native message dialogs and file choosers.
(function () {
  "use strict";
  const bridge = window.__BRIDGE__;
  if (!bridge || !bridge.core || bridge.dialog) return;
  const invoke = (cmd, args) => bridge.core.invoke(cmd, args);

  // The second argument is the title alone, or {title, kind, okLabel, cancelLabel}.
  const messageArgs = (message, options) => {
    const opts = typeof options === "string" ? { title: options } : options || {};
    return {
      message: String(message),
      title: opts.title,
      kind: opts.kind,
      okLabel: opts.okLabel,
      cancelLabel: opts.cancelLabel,
    };
  };

  bridge.dialog = Object.freeze({
    message: async (message, options) => invoke("plugin:dialog|message", messageArgs(message, options)),
    ask: async (message, options) => invoke("plugin:dialog|ask", messageArgs(message, options)),
    confirm: async (message, options) => invoke("plugin:dialog|confirm", messageArgs(message, options)),
    open: async (options) => invoke("plugin:dialog|open", options || {}),
    save: async (options) => invoke("plugin:dialog|save", options || {}),
  });
})();
