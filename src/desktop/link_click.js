// Sends qualifying outside-link clicks to the desktop's handler instead of the
// window. Runs in the bubbling phase so the page's own handlers go first.
(function () {
  "use strict";
  const OUTSIDE = new Set(["http:", "https:", "mailto:", "tel:"]);

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;

    // The composed path crosses shadow roots; a click on a child counts for its anchor.
    const anchor = event.composedPath().find((node) => node.nodeName && node.nodeName.toUpperCase() === "A");
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;

    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (!OUTSIDE.has(url.protocol)) return;

    event.preventDefault();
    const bridge = window.__QUILLMET__;
    if (bridge && bridge.core) bridge.core.invoke("plugin:opener|open_url", { url: url.href });
  });
})();
