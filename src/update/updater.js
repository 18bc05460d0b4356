// Adds window.__QUILLMET__.updater: check for an update, then download and
// install it. Progress reaches `onEvent` as {event, data}.
(function () {
  "use strict";
  const bridge = window.__QUILLMET__;
  if (!bridge || !bridge.core || bridge.updater) return;
  const { invoke, Channel } = bridge.core;

  // Headers may be given as [[name, value], ...], an object or a Headers.
  const headerPairs = (headers) => {
    if (headers === undefined || headers === null) return undefined;
    if (Array.isArray(headers)) return headers;
    if (typeof headers.entries === "function") return Array.from(headers.entries());
    return Object.entries(headers);
  };

  const progressChannel = (onEvent) =>
    new Channel((message) => {
      if (typeof onEvent === "function") onEvent(message);
    });

  class Update {
    constructor(result) {
      this.rid = result.rid;
      this.currentVersion = result.currentVersion;
      this.version = result.version;
      this.date = result.date;
      this.body = result.body;
      this.rawJson = result.rawJson;
      this.bytesRid = null;
    }

    async download(onEvent, options) {
      const channel = progressChannel(onEvent);
      const opts = options || {};
      try {
        this.bytesRid = await invoke("plugin:updater|download", {
          rid: this.rid, onEvent: channel, headers: headerPairs(opts.headers), timeout: opts.timeout,
        });
      } finally {
        channel.close();
      }
    }

    async install() {
      if (this.bytesRid === null) throw "Update.install called before Update.download";
      const bytesRid = this.bytesRid;
      await invoke("plugin:updater|install", { updateRid: this.rid, bytesRid });
      this.bytesRid = null;
      await invoke("plugin:resources|close", { rid: bytesRid }).catch(() => {});
    }

    async downloadAndInstall(onEvent, options) {
      const channel = progressChannel(onEvent);
      const opts = options || {};
      try {
        await invoke("plugin:updater|download_and_install", {
          rid: this.rid, onEvent: channel, headers: headerPairs(opts.headers), timeout: opts.timeout,
        });
      } finally {
        channel.close();
      }
    }

    async close() {
      if (this.bytesRid !== null) {
        await invoke("plugin:resources|close", { rid: this.bytesRid }).catch(() => {});
        this.bytesRid = null;
      }
      await invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  bridge.updater = Object.freeze({
    async check(options) {
      const opts = options || {};
      const result = await invoke("plugin:updater|check", {
        headers: headerPairs(opts.headers),
        timeout: opts.timeout,
        proxy: opts.proxy,
        target: opts.target,
        allowDowngrades: opts.allowDowngrades,
      });
      return result ? new Update(result) : null;
    },
  });
})();
