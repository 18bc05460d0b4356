// Page interfaces of the shell's own components, on the bridge's global object.
(function () {
  const bridge = window.__BRIDGE__;
  if (!bridge) return;
  const { invoke, Channel } = bridge.core;
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

  const event = {
    async listen(name, handler, options) {
      const channel = new Channel((message) => handler(message));
      const target = (options && options.target) || { kind: 'Any' };
      const id = await invoke('plugin:event|listen', { event: name, target, handler: channel });
      return () => {
        channel.close();
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    },
    async once(name, handler, options) {
      const unlisten = await event.listen(name, (message) => {
        unlisten();
        handler(message);
      }, options);
      return unlisten;
    },
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) => invoke('plugin:event|emit_to', {
      target: typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target,
      event: name,
      payload,
    }),
  };

  const app = {};
  for (const command of ['version', 'name', 'identifier', 'shell_version', 'bundle_type']) {
    app['get' + camel('_' + command)] = () => invoke('plugin:app|' + command);
  }

  const windowGetters = [
    'available_monitors', 'current_monitor', 'cursor_position', 'inner_position', 'inner_size',
    'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
    'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'theme', 'title',
  ];
  function windowHandle(label) {
    const handle = { label };
    for (const command of windowGetters) {
      handle[camel(command)] = () => invoke('plugin:window|' + command, { label });
    }
    handle.toggleMaximize = () => invoke('plugin:window|internal_toggle_maximize', { label });
    handle.monitorFromPoint = (x, y) => invoke('plugin:window|monitor_from_point', { label, x, y });
    return handle;
  }
  const windows = {
    current: () => windowHandle('main'),
    get: (label) => windowHandle(label),
    getAll: () => invoke('plugin:window|get_all_windows'),
  };

  function webviewHandle(label) {
    return {
      label,
      setZoom: (value) => invoke('plugin:webview|set_webview_zoom', { label, value }),
      position: () => invoke('plugin:webview|webview_position', { label }),
      size: () => invoke('plugin:webview|webview_size', { label }),
      toggleDevtools: () => invoke('plugin:webview|internal_toggle_devtools', { label }),
    };
  }
  const webview = {
    current: () => webviewHandle('main'),
    getAll: () => invoke('plugin:webview|get_all_webviews'),
  };

  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
    Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15,
    AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });
  const path = {
    BaseDirectory,
    resolveDirectory: (directory, path) => invoke('plugin:path|resolve_directory', { directory, path }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    normalize: (path) => invoke('plugin:path|normalize', { path }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    dirname: (path) => invoke('plugin:path|dirname', { path }),
    extname: (path) => invoke('plugin:path|extname', { path }),
    basename: (path, ext) => invoke('plugin:path|basename', { path, ext }),
    isAbsolute: (path) => invoke('plugin:path|is_absolute', { path }),
  };

  const resources = { close: (rid) => invoke('plugin:resources|close', { rid }) };

  Object.assign(bridge, { event, app, window: windows, webview, path, resources });
})();
