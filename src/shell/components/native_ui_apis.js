// Page interfaces of the image, menu and tray components. Objects hold the
// resource id of their native value; `close()` lets it go before the page does.
(function () {
  const bridge = window.__BRIDGE__;
  if (!bridge) return;
  const { invoke, Channel } = bridge.core;
  const bytes = (data) => Array.from(data instanceof ArrayBuffer ? new Uint8Array(data) : data);

  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
    toJSON() { return this.rid; }
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await invoke('plugin:image|new', { rgba: bytes(rgba), width, height }));
    }
    static async fromBytes(data) { return new Image(await invoke('plugin:image|from_bytes', { bytes: bytes(data) })); }
    static async fromPath(path) { return new Image(await invoke('plugin:image|from_path', { path })); }
    async rgba() { return new Uint8Array(await invoke('plugin:image|rgba', { rid: this.rid })); }
    size() { return invoke('plugin:image|size', { rid: this.rid }); }
  }

  // Options as the component reads them: nested items become resource ids or
  // options with their kind, and an `action` a channel that gets the chosen id.
  function itemOptions(options) {
    const out = Object.assign({}, options || {});
    if (typeof out.action === 'function') {
      const action = out.action;
      out.handler = new Channel((message) => action(message.id, message));
    }
    delete out.action;
    if (Array.isArray(out.items)) out.items = out.items.map(entry);
    return out;
  }
  function entry(item) {
    if (item instanceof Resource || typeof item === 'number') return item;
    const kind = item.kind || ('item' in item ? 'Predefined' : 'items' in item ? 'Submenu'
      : 'checked' in item ? 'Check' : 'MenuItem');
    return Object.assign(itemOptions(item), { kind });
  }
  const classes = {};
  const wrap = (found) => found && new classes[found.kind](found.rid, found.id);
  const make = async (kind, options) => wrap(await invoke('plugin:menu|new', { kind, options: itemOptions(options) }));
  const call = (command, rid, args) => invoke('plugin:menu|' + command, Object.assign({ rid }, args));

  class MenuItemBase extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    text() { return call('text', this.rid); }
    setText(text) { return call('set_text', this.rid, { text }); }
    isEnabled() { return call('is_enabled', this.rid); }
    setEnabled(enabled) { return call('set_enabled', this.rid, { enabled }); }
  }
  const container = {
    append(items) { return call('append', this.rid, { items: [].concat(items).map(entry) }); },
    prepend(items) { return call('prepend', this.rid, { items: [].concat(items).map(entry) }); },
    insert(items, position) { return call('insert', this.rid, { items: [].concat(items).map(entry), position }); },
    remove(item) { return call('remove', this.rid, { item: item.rid }); },
    async removeAt(position) { return wrap(await call('remove_at', this.rid, { position })); },
    async items() { return (await call('items', this.rid)).map(wrap); },
    async get(id) { return wrap(await call('get', this.rid, { id })); },
    popup(at, window) { return call('popup', this.rid, { at: at || null, window: window || null }); },
  };

  class MenuItem extends MenuItemBase {
    static new(options) { return make('MenuItem', options); }
    setAccelerator(accelerator) { return call('set_accelerator', this.rid, { accelerator }); }
    setIcon(icon) { return call('set_icon', this.rid, { icon: icon == null ? null : icon }); }
  }
  class CheckMenuItem extends MenuItem {
    static new(options) { return make('Check', options); }
    isChecked() { return call('is_checked', this.rid); }
    setChecked(checked) { return call('set_checked', this.rid, { checked }); }
  }
  class PredefinedMenuItem extends MenuItemBase {
    static new(options) { return make('Predefined', options); }
  }
  class Submenu extends MenuItemBase {
    static new(options) { return make('Submenu', options); }
    setIcon(icon) { return call('set_icon', this.rid, { icon: icon == null ? null : icon }); }
    // Another platform's application-wide Help and Window menus; accepted here, with nothing to change.
    setAsHelpMenuForNSApp() { return call('set_as_help_menu_for_nsapp', this.rid); }
    setAsWindowsMenuForNSApp() { return call('set_as_windows_menu_for_nsapp', this.rid); }
  }
  Object.assign(Submenu.prototype, container);
  class Menu extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    static new(options) { return make('Menu', options); }
    static async default() { return wrap(await invoke('plugin:menu|create_default')); }
    async setAsAppMenu() { return wrap(await call('set_as_app_menu', this.rid)); }
    async setAsWindowMenu(window) { return wrap(await call('set_as_window_menu', this.rid, { window: window || null })); }
  }
  Object.assign(Menu.prototype, container);
  Object.assign(classes, { Menu, Submenu, MenuItem, Check: CheckMenuItem, Predefined: PredefinedMenuItem });

  const menu = { Menu, Submenu, MenuItem, CheckMenuItem, PredefinedMenuItem };

  const tray = (command, rid, args) => invoke('plugin:tray|' + command, Object.assign({ rid }, args));
  class TrayIcon extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    // options: {id, icon, tooltip, title, menu, showMenuOnLeftClick, tempDirPath, action(event)}
    static async new(options) {
      const o = Object.assign({}, options || {});
      const args = {};
      if (typeof o.action === 'function') args.handler = new Channel(o.action);
      delete o.action;
      const made = await invoke('plugin:tray|new', Object.assign(args, { options: o }));
      return new TrayIcon(made.rid, made.id);
    }
    static async getById(id) {
      const found = await invoke('plugin:tray|get_by_id', { id });
      return found && new TrayIcon(found.rid, found.id);
    }
    static removeById(id) { return invoke('plugin:tray|remove_by_id', { id }); }
    setIcon(icon) { return tray('set_icon', this.rid, { icon: icon == null ? null : icon }); }
    setMenu(menu) { return tray('set_menu', this.rid, { menu: menu == null ? null : menu }); }
    setTooltip(tooltip) { return tray('set_tooltip', this.rid, { tooltip }); }
    setTitle(title) { return tray('set_title', this.rid, { title }); }
    setVisible(visible) { return tray('set_visible', this.rid, { visible }); }
    setTempDirPath(path) { return tray('set_temp_dir_path', this.rid, { path }); }
    setIconAsTemplate(asTemplate) { return tray('set_icon_as_template', this.rid, { asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return tray('set_show_menu_on_left_click', this.rid, { onLeft }); }
  }

  Object.assign(bridge, { image: { Image }, menu, tray: { TrayIcon } });
})();
