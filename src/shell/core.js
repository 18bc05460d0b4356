// The page side of the bridge. It runs before any page script, so the
// functions it keeps are the page's originals, and the invoke key never sits
// in an object or function text that page code can reach.
(function () {
  const key = __INVOKE_KEY__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.bridge;
  if (!handler) return;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativePromise = Promise;
  const then = Promise.prototype.then;
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __channel__: this.id }; }
  }

  function invoke(cmd, args) {
    return new NativePromise((resolve, reject) => {
      let body;
      try {
        // The key is spliced in as text so no serialiser hook ever sees it.
        body = '{"cmd":' + stringify(String(cmd)) + ',"key":"' + key + '","args":' +
          (stringify(args === undefined || args === null ? {} : args) || '{}') + '}';
      } catch (error) {
        reject(String(error));
        return;
      }
      apply(then, apply(post, handler, [body]), [(reply) => {
        // Anything but our envelope means the call was dropped: stay pending.
        if (typeof reply !== 'string') return;
        let answer;
        try { answer = parse(reply); } catch (_) { return; }
        if (answer && 'err' in answer) reject(answer.err);
        else if (answer && 'ok' in answer) resolve(answer.ok);
      }, () => {}]);
    });
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel) channel.onmessage(message);
  }

  const core = Object.freeze({ invoke, Channel, __channel: deliver });
  Object.defineProperty(window, '__BRIDGE__', {
    value: { core }, writable: false, configurable: false, enumerable: false,
  });
})();
