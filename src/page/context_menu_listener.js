// Replaces the webview's own context menu with the program's, once per document.
// On a text field or on selected text the engine's menu is let through: the
// program shows its own there too, with the engine's editing and spelling
// entries above its items.
(function () {
  if (window.__contextMenuListenerAdded) return;
  window.__contextMenuListenerAdded = true;
  const textInputs = new Set(['', 'text', 'search', 'url', 'tel', 'email', 'password', 'number']);
  const isTextField = (element) => {
    if (!(element instanceof Element)) return false;
    if (element.isContentEditable || element.tagName === 'TEXTAREA') return true;
    return element.tagName === 'INPUT' && textInputs.has((element.getAttribute('type') || '').toLowerCase());
  };
  const onSelectedText = (event) => {
    const selection = window.getSelection();
    if (!selection || selection.isCollapsed || selection.rangeCount === 0) return false;
    for (const rect of selection.getRangeAt(0).getClientRects()) {
      if (event.clientX >= rect.left && event.clientX <= rect.right &&
          event.clientY >= rect.top && event.clientY <= rect.bottom) return true;
    }
    return false;
  };
  document.addEventListener('contextmenu', (event) => {
    if (isTextField(event.target) || onSelectedText(event)) return;
    event.preventDefault();
    window.__QUILLMET__.core.invoke('show_context_menu');
  });
})();
