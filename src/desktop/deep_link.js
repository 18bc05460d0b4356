// Adds window.__QUILLMET__.deepLink: the launch link and new-link events.
(function () {
  "use strict";
  const bridge = window.__QUILLMET__;
  if (!bridge || !bridge.core || bridge.deepLink) return;
  const invoke = (cmd, args) => bridge.core.invoke(cmd, args);

  bridge.deepLink = Object.freeze({
    getCurrent: async () => invoke("plugin:deep-link|get_current", {}),
    isRegistered: async (protocol) => invoke("plugin:deep-link|is_registered", { protocol }),
    register: async (protocol) => invoke("plugin:deep-link|register", { protocol }),
    unregister: async (protocol) => invoke("plugin:deep-link|unregister", { protocol }),
    // Resolves to the function that removes the subscription.
    onOpenUrl: async (handler) =>
      bridge.event.listen("deep-link://new-url", (event) => handler(event.payload), { target: "any" }),
  });
})();
