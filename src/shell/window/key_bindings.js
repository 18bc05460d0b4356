// The window's own keys, acted on only once the page has had the key: a key
// whose default the page prevented stays with the page.
(function () {
  const chords = __KEY_CHORDS__;
  const token = __KEY_TOKEN__;
  const handler = window.webkit.messageHandlers.__KEY_HANDLER__;
  const same = (chord, event) => chord.ctrl === event.ctrlKey && chord.alt === event.altKey &&
    chord.shift === event.shiftKey && chord.meta === event.metaKey &&
    (chord.key === event.key || (event.key.length === 1 && chord.key === event.key.toLowerCase()));
  window.addEventListener('keydown', (event) => {
    const index = chords.findIndex((chord) => same(chord, event));
    if (index < 0) return;
    // Run after every listener of the page has seen the event.
    setTimeout(() => {
      if (!event.defaultPrevented) handler.postMessage(JSON.stringify({ token, index }));
    }, 0);
  }, true);
})();
