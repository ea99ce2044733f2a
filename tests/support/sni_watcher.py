#!/usr/bin/python3
"""A status-notifier watcher as a desktop panel runs it, for the shell suite.

Owns org.kde.StatusNotifierWatcher on the session bus, prints each item that registers (one
line, "registered <service> <sender>") and, when asked to through the file named by the first
argument, clicks the item as a panel does: "activate" calls the item's Activate with the left
button's position.
"""
import os
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

items = []
command_file = sys.argv[1]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append((service, sender))
        print(f"registered {service} {sender}", flush=True)
    invocation.return_value(None)


def on_property(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s for s, _ in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def poll(conn):
    if os.path.exists(command_file):
        with open(command_file) as f:
            command = f.read().strip()
        os.unlink(command_file)
        if command == "activate" and items:
            service, _ = items[-1]
            conn.call_sync(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           GLib.Variant("(ii)", (10, 10)), None, Gio.DBusCallFlags.NONE, 5000, None)
            print(f"activated {service}", flush=True)
    return True


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)
    GLib.timeout_add(100, poll, conn)


def on_name(conn, name):
    print("watching", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
