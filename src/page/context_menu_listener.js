// Replaces the webview's own context menu with the program's, once per document.
(function () {
  if (window.__contextMenuListenerAdded) return;
  window.__contextMenuListenerAdded = true;
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    window.__QUILLMET__.core.invoke('show_context_menu');
  });
})();
