#!/usr/bin/python3
"""A file manager or desktop portal stand-in on the session bus.

fake_desktop_service.py filemanager|portal RECORD_FILE [fail]
Each call is appended to RECORD_FILE as one JSON line; "ready" is printed on
standard output once the name is owned. With "fail" every call gets an error.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

KINDS = {
    "filemanager": (
        "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1",
        """<node><interface name="org.freedesktop.FileManager1">
             <method name="ShowItems">
               <arg name="uris" type="as" direction="in"/>
               <arg name="startup_id" type="s" direction="in"/>
             </method></interface></node>""",
    ),
    "portal": (
        "org.freedesktop.portal.Desktop",
        "/org/freedesktop/portal/desktop",
        """<node><interface name="org.freedesktop.portal.OpenURI">
             <method name="OpenDirectory">
               <arg name="parent_window" type="s" direction="in"/>
               <arg name="fd" type="h" direction="in"/>
               <arg name="options" type="a{sv}" direction="in"/>
               <arg name="handle" type="o" direction="out"/>
             </method></interface></node>""",
    ),
}


def main():
    kind, record = sys.argv[1], sys.argv[2]
    failing = len(sys.argv) > 3 and sys.argv[3] == "fail"
    name, path, xml = KINDS[kind]

    def record_call(entry):
        with open(record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, object_path, interface, method, params, invocation):
        if method == "ShowItems":
            uris, startup_id = params.unpack()
            record_call({"method": method, "uris": uris, "startup_id": startup_id})
        else:
            parent, index, options = params.unpack()
            fds = invocation.get_message().get_unix_fd_list()
            fd = fds.get(index) if fds else -1
            target = os.readlink("/proc/self/fd/%d" % fd) if fd >= 0 else None
            record_call({"method": method, "parent_window": parent, "fd_target": target, "options": options})
        if failing:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "stand-in refuses")
        elif method == "ShowItems":
            invocation.return_value(None)
        else:
            invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/portal/desktop/request/1_1/t",)))

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(xml)
    connection.register_object(path, info.interfaces[0], on_call, None, None)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit(1)
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
