// The page side of the bridge. It runs before any page script, so the
// functions it keeps are the page's originals. Calls go to the bridge's own
// script world of this frame as document events; that world adds the
// frame's address and the document's key, which no page script can read or
// forge, and hands the reply back the same way.
(function () {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const NativeCustomEvent = CustomEvent;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativePromise = Promise;
  const NativeMap = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const doc = document;
  const pending = new NativeMap();
  const channels = new Map();
  let nextCall = 1;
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

  apply(listen, doc, ['__BRIDGE__:reply', (event) => {
    const detail = apply(detailOf, event, []);
    if (typeof detail !== 'string') return;
    const space = apply(indexOf, detail, [' ']);
    const id = apply(slice, detail, [0, space]);
    const settle = apply(mapGet, pending, [id]);
    if (!settle) return;
    apply(mapDelete, pending, [id]);
    // Anything but our envelope means the call was dropped: stay pending.
    let answer;
    try { answer = parse(apply(slice, detail, [space + 1])); } catch (_) { return; }
    if (answer && 'err' in answer) settle[1](answer.err);
    else if (answer && 'ok' in answer) settle[0](answer.ok);
  }]);

  function invoke(cmd, args) {
    return new NativePromise((resolve, reject) => {
      let body;
      try {
        body = '{"cmd":' + stringify(String(cmd)) + ',"args":' +
          (stringify(args === undefined || args === null ? {} : args) || '{}') + '}';
      } catch (error) {
        reject(String(error));
        return;
      }
      // Only the command of a call this long goes on: no copy of the rest is made.
      if (body.length > __CALL_LIMIT__) body = '{"cmd":' + stringify(String(cmd)) + ',"args":{},"oversized":true}';
      const id = String(nextCall++);
      apply(mapSet, pending, [id, [resolve, reject]]);
      apply(dispatch, doc, [new NativeCustomEvent('__BRIDGE__:call', { detail: id + ' ' + body })]);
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
