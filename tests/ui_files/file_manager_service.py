#!/usr/bin/python3
# The desktop's file manager as far as "show in folder" needs it: org.freedesktop.FileManager1 on the session bus.
# Prints "ready" once it owns the name, then one line per ShowItems call with the URIs it was given.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>
"""


def call(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "ShowItems":
        print(" ".join(params.unpack()[0]), flush=True)
    invocation.return_value(None)


def acquired(conn, _name):
    print("ready", flush=True)


def bus_up(conn, _name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/FileManager1", info, call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, bus_up, acquired,
                 lambda *_: sys.exit(1))
GLib.MainLoop().run()
