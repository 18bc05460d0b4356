#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the session bus.

notification_server.py [CAPABILITY ...]
Every call it gets is printed on standard output as one JSON line; "ready" is
printed once the name is owned. Lines read on standard input make it act as
the desktop does when the person acts on a bubble:
  click ID      ActionInvoked(ID, "default")
  dismiss ID    NotificationClosed(ID, 2)
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
    <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
    <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
    <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
    <arg name="id" type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


def describe_hint(value):
    if value.get_type_string() == "(iiibiiay)":
        width, height, stride, alpha, bits, channels, data = value.unpack()
        return {"width": width, "height": height, "channels": channels, "bytes": len(data), "first": list(data[:4])}
    return value.unpack()


def main():
    capabilities = sys.argv[1:] or ["body", "actions"]
    next_id = [0]
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def emit(signal, args):
        connection.emit_signal(None, PATH, NAME, signal, args)

    def out(entry):
        print(json.dumps(entry), flush=True)

    def on_call(conn, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            hints = {key: describe_hint(params.get_child_value(6).lookup_value(key, None)) for key in hints}
            next_id[0] += 1
            ident = replaces or next_id[0]
            out({"method": method, "id": ident, "app_name": app_name, "replaces_id": replaces, "app_icon": icon,
                 "summary": summary, "body": body, "actions": actions, "hints": hints, "expire_timeout": timeout})
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        elif method == "CloseNotification":
            (ident,) = params.unpack()
            out({"method": method, "id": ident})
            invocation.return_value(None)
            emit("NotificationClosed", GLib.Variant("(uu)", (ident, 3)))

    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, info.interfaces[0], on_call, None, None)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit(1)
    loop = GLib.MainLoop()

    def act(line):
        words = line.split()
        if len(words) == 2 and words[0] == "click":
            emit("ActionInvoked", GLib.Variant("(us)", (int(words[1]), "default")))
        elif len(words) == 2 and words[0] == "dismiss":
            emit("NotificationClosed", GLib.Variant("(uu)", (int(words[1]), 2)))
        return False

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(act, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    out("ready")
    loop.run()


main()
