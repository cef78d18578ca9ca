"""What the driven-window tests share: an X server of their own, the real
window found on the accessibility bus, its widgets found by accessible name,
pressed and read as a person (or a screen reader) would, and screenshots.
"""
import os
import subprocess
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
import pyatspi  # noqa: E402
from gi.repository import Gdk  # noqa: E402

FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


def wait_for(predicate, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            value = predicate()
        except Exception:  # the tree changes under us while the window builds
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def start_x_server():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
        pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as announced:
        display = announced.readline().strip()  # the number and a newline, once ready
    os.environ["DISPLAY"] = ":" + display
    return server


def open_display():
    """An X server of its own, known to GDK and to the accessibility registry."""
    server = start_x_server()
    Gdk.init([])
    # The registry daemon, activated on demand, sends the key and pointer
    # events: it must know the X server too.
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], check=True)
    # The accessibility bus and its registry up before the window looks for them.
    pyatspi.Registry.getDesktop(0).childCount
    return server


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "quarn-hotspot":
            return app
    return None


def find(root, name, role=None):
    def matches(node):
        return node is not None and node.name == name and (
            role is None or node.getRoleName() == role)
    return pyatspi.findDescendant(root, matches, breadth_first=True)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    raise RuntimeError(f"{node.name} cannot be pressed")


def click(node):
    """A click of the pointer's first button in the middle of a widget: what
    opens a modal dialog (an action asked through the tree would wait for
    the dialog's end to answer)."""
    x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, "b1c")


def rows(table):
    """The texts of a tree view's rows, first column."""
    t = table.queryTable()
    return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]


def save_screen(path):
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    picture.savev(path, "png", [], [])
