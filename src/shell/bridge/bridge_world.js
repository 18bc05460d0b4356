// The bridge's own script world, in every frame of every page. Page scripts
// reach neither its globals nor its message handler, and its `location` is
// the frame's real one: what it adds to a page's call (the frame's address,
// the document's key) is the frame's own, whatever the page does.
(function () {
  const handler = window.webkit.messageHandlers.bridge;
  const isTop = window === window.top;
  const stringify = JSON.stringify;
  // The shell hands the top document of a view its key once that document
  // has committed; calls made before then wait for it. A later key replaces
  // an earlier one: one handed out just before a quick commit can reach the
  // next document first.
  let key = null;
  let waiting = [];
  // A subframe has no key; its calls are told apart by this document's own id.
  const documentId = isTop ? '' : Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-');

  function answer(id, reply) {
    document.dispatchEvent(new CustomEvent('__BRIDGE__:reply', {
      detail: id + ' ' + (typeof reply === 'string' ? reply : ''),
    }));
  }

  function send(id, body) {
    // The stamp is a line of its own, made only of our values: nothing in the
    // page's text can add to it.
    const stamp = stringify(isTop ? { frame: 'top', key, address: location.href }
      : { frame: 'sub', document: documentId, address: location.href });
    handler.postMessage(stamp + '\n' + body).then((reply) => answer(id, reply), () => answer(id, undefined));
  }

  document.addEventListener('__BRIDGE__:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    if (space < 1) return;
    const id = detail.slice(0, space);
    // A call that did not come through the page side's bridge may be of any length.
    const body = detail.length - space - 1 > __CALL_LIMIT__ ? '{"cmd":"","args":{},"oversized":true}'
      : detail.slice(space + 1);
    if (isTop && key === null) waiting.push([id, body]);
    else send(id, body);
  });

  if (isTop) {
    window.__bridgeKey = (given) => {
      key = String(given);
      const calls = waiting;
      waiting = [];
      for (const [id, body] of calls) send(id, body);
    };
  }
})();
