#!/usr/bin/python3
"""Stand-in UDisks2 service: answers GetManagedObjects with the objects of a
JSON file, on the bus at the given address, and records every call.

Usage: udisks2_object_manager.py BUS_ADDRESS OBJECTS_JSON CALL_LOG

Values in the JSON are [signature, value] pairs, so each property reaches the
bus with the type UDisks2 gives it (a byte array for PreferredDevice, t for
Size, o for Drive...). Prints "ready" once the name is owned.
"""
import json
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


def typed(signature, value):
    if signature == "s":
        return dbus.String(value)
    if signature == "o":
        return dbus.ObjectPath(value)
    if signature == "b":
        return dbus.Boolean(value)
    if signature == "t":
        return dbus.UInt64(value)
    if signature == "u":
        return dbus.UInt32(value)
    if signature == "ay":
        return dbus.ByteArray(value.encode("utf-8"))
    if signature == "aay":
        return dbus.Array([dbus.ByteArray(v.encode("utf-8")) for v in value], signature="ay")
    if signature == "as":
        return dbus.Array(value, signature="s")
    raise ValueError("unsupported signature " + signature)


def managed_objects(description):
    objects = dbus.Dictionary({}, signature="oa{sa{sv}}")
    for path, interfaces in description:
        converted = dbus.Dictionary({}, signature="sa{sv}")
        for name, properties in interfaces.items():
            converted[name] = dbus.Dictionary(
                {key: typed(*pair) for key, pair in properties.items()}, signature="sv")
        objects[dbus.ObjectPath(path)] = converted
    return objects


class ObjectManager(dbus.service.Object):
    def __init__(self, bus, description, call_log):
        super().__init__(bus, "/org/freedesktop/UDisks2")
        self.description = description
        self.call_log = call_log

    @dbus.service.method(OBJECT_MANAGER, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        with open(self.call_log, "a") as log:
            log.write("GetManagedObjects\n")
        return managed_objects(self.description)


def main():
    address, objects_file, call_log = sys.argv[1:4]
    with open(objects_file) as f:
        # A list of [path, interfaces] keeps the order the objects are listed in.
        description = json.load(f)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.UDisks2", bus)
    manager = ObjectManager(bus, description, call_log)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
