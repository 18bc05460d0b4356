#!/usr/bin/python3
"""A settings portal stand-in on the session bus: org.freedesktop.portal.Desktop
serving org.freedesktop.portal.Settings with the appearance namespace.

settings_portal.py VALUE [old]
VALUE is the first color-scheme (0 no preference, 1 dark, 2 light); "old" serves
only Read, as portals before ReadOne did. "ready" is printed once the name is
owned; each line "set N" on standard input changes the value and emits
SettingChanged; each call is printed as "call METHOD".
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/></method>
  <method name="ReadOne"><arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg name="namespace" type="s"/><arg name="key" type="s"/>
    <arg name="value" type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""


def main():
    value = [int(sys.argv[1])]
    old = len(sys.argv) > 2 and sys.argv[2] == "old"
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(connection, sender, path, interface, method, params, invocation):
        print("call", method, flush=True)
        namespace, key = params.unpack()
        if method == "ReadOne" and old:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "No such method")
            return
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        inner = GLib.Variant("u", value[0])
        out = inner if method == "ReadOne" else GLib.Variant("v", inner)
        invocation.return_value(GLib.Variant("(v)", (out,)))

    def on_get(connection, sender, path, interface, name):
        return GLib.Variant("u", 1 if old else 2)

    bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], on_call, on_get, None)

    def on_line(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "set":
            value[0] = int(words[1])
            bus.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                            "SettingChanged", GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                                     GLib.Variant("u", value[0]))))
            bus.flush_sync(None)
            print("changed", value[0], flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
