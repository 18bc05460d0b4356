// Adds window.__QUILLMET__.opener: outside links and files in the desktop's handlers.
(function () {
  "use strict";
  const bridge = window.__QUILLMET__;
  if (!bridge || !bridge.core || bridge.opener) return;
  const invoke = (cmd, args) => bridge.core.invoke(cmd, args);

  bridge.opener = Object.freeze({
    openUrl: async (url, withProgram) => invoke("plugin:opener|open_url", { url, with: withProgram }),
    openPath: async (path, withProgram) => invoke("plugin:opener|open_path", { path, with: withProgram }),
    revealItemInDir: async (paths) =>
      invoke("plugin:opener|reveal_item_in_dir", { paths: typeof paths === "string" ? [paths] : paths }),
  });
})();
