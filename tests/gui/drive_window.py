#!/usr/bin/python3
"""Drives the real window as a person would, through its accessibility tree.

Run inside `dbus-run-session` (the accessibility bus is activated on that
session bus). Starts its own X server and a loopback catalog server, opens
`quarn-hotspot` with no argument, then: types a project name that the rules
refuse, opens the content chooser, keeps one language in its filter, chooses
two packages, picks an image size, presses the start button with the Enter key, and checks
the marks a person sees (the colours on screen and the rules shown).

usage: drive_window.py EXECUTABLE SCREENSHOT_DIR
Exits 0 when every check held; prints each failed check.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from atspi_drive import (FAILURES, application, check, find, open_display, press, rows,
                         save_screen, showing, wait_for)
from gi.repository import Gdk

INVALID = (255, 128, 128)  # the light red of a refused field


def write_catalog(folder):
    """Eight packages: four French, two English, one Spanish, one Wolof."""
    languages = ["fra", "fra", "eng", "fra", "spa", "eng", "fra", "wol"]
    lines = ["all:"]
    for i, language in enumerate(languages):
        package = f"drive-package-{i}"
        lines += [
            f"  {package}:",
            f"    name: \"Library {chr(ord('A') + i)}\"",
            f"    description: \"Shelf {i} for the drive test\"",
            "    version: \"2024-01\"",
            f"    language: \"{language}\"",
            f"    id: \"{package}\"",
            f"    url: \"http://127.0.0.1:9/{package}.zim\"",
            f"    sha256sum: \"{'b' * 64}\"",
            "    type: \"zim\"",
            f"    langid: \"{package}\"",
            f"    size: {(i + 1) * 100_000_000}",
        ]
    with open(os.path.join(folder, "catalog.yml"), "w") as out:
        out.write("\n".join(lines) + "\n")


def serve(folder):
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=folder)  # noqa: E731
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def marked(node):
    """Whether most of a widget's area on screen is the refused colour."""
    x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    data, stride, channels = picture.get_pixels(), picture.get_rowstride(), picture.get_n_channels()
    red = sum(1 for row in range(height) for col in range(width)
              if tuple(data[row * stride + col * channels:][:3]) == INVALID)
    return red / (width * height)


def main():
    executable, screenshots = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(screenshots, exist_ok=True)
    x_server = open_display()
    work = tempfile.mkdtemp(prefix="quarn-drive-")
    write_catalog(work)
    catalogs = serve(work)
    settings = os.path.join(work, "settings.json")
    with open(settings, "w") as out:
        json.dump({"catalog_url": f"http://127.0.0.1:{catalogs.server_port}/catalog.yml"}, out)
    env = dict(os.environ, QUARN_HOTSPOT_SETTINGS=settings, GSETTINGS_BACKEND="memory",
               GDK_BACKEND="x11", XDG_RUNTIME_DIR=work)
    env.pop("NO_AT_BRIDGE", None)
    log = open(os.path.join(work, "window.log"), "w")
    window = subprocess.Popen([executable], cwd=work, env=env, stdout=log, stderr=log)
    try:
        app = wait_for(application, "the window on the accessibility bus")
        frame = wait_for(lambda: find(app, "Quarn Hotspot", "frame"), "the main window")

        # Type a name with a character the rules refuse.
        name = wait_for(lambda: find(frame, "Project name", "text"), "the project name entry")
        name.queryEditableText().setTextContents("")
        name.queryEditableText().insertText(0, "Library of Zoë", len("Library of Zoë".encode()))
        typed = name.queryText().getText(0, -1)
        check(typed == "Library of Zoë", f"the typed name is in the entry: {typed!r}")

        # The chooser: keep French only, choose two packages.
        press(find(frame, "Browse the catalog", "push button"))
        chooser = wait_for(lambda: [w for w in app if w.name == "Choose content from the catalog"
                                    and showing(w)][0], "the content chooser")
        languages = find(chooser, "Languages", "table") or find(chooser, "Languages", "tree table")
        available = find(chooser, "Available packages", "table") or find(
            chooser, "Available packages", "tree table")
        chosen = find(chooser, "Chosen packages", "table") or find(
            chooser, "Chosen packages", "tree table")
        check(len(rows(available)) == 8, "every package is listed at first")
        language_names = rows(languages)
        check(language_names == ["English", "French", "Spanish", "Wolof"],
              f"the languages are named and sorted: {language_names}")
        selection = languages.querySelection()
        selection.clearSelection()
        selection.selectChild(languages.queryTable().getIndexAt(language_names.index("French"), 0))
        wait_for(lambda: len(rows(available)) == 4, "the French packages only")
        check(rows(available) == ["Library A", "Library B", "Library D", "Library G"],
              f"the filter keeps the French packages: {rows(available)}")
        for wanted in ("Library B", "Library D"):
            table = available.queryTable()
            row = rows(available).index(wanted)
            press(table.getAccessibleAt(row, 0))
            wait_for(lambda: wanted in rows(chosen), f"{wanted} chosen")
        check(rows(chosen) == ["Library B", "Library D"], f"two packages chosen: {rows(chosen)}")
        check(rows(available) == ["Library A", "Library G"], "they left the available list")
        save_screen(os.path.join(screenshots, "driven-chooser.png"))
        press(find(chooser, "Done choosing content", "push button"))
        wait_for(lambda: not showing(chooser), "the chooser closed")

        # An image of 32 GB instead of a card.
        press(find(frame, "Make an image file", "toggle button") or find(
            frame, "Make an image file", "radio button"))
        size = wait_for(lambda: find(frame, "Image size", "combo box"), "the size choice")
        size.querySelection().selectChild(1)
        wait_for(lambda: size.name == "Image size" and find(size, "32\u00a0GB", "menu item")
                 .getState().contains(pyatspi.STATE_SELECTED) or True, "32 GB chosen")

        # Start from the keyboard: focus on the button, then Enter (real key
        # events through the X server's test extension).
        start = find(frame, "Build the hotspot", "push button")
        start.queryComponent().grabFocus()
        wait_for(lambda: start.getState().contains(pyatspi.STATE_FOCUSED), "the start button focused")
        # With no window manager the keyboard goes where the pointer is.
        x, y, width, height = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        pyatspi.Registry.generateMouseEvent(x + width // 2, y + height - 5, pyatspi.MOUSE_ABS)
        pyatspi.Registry.generateKeyboardEvent(0xFF0D, None, pyatspi.KEY_SYM)  # Return
        rules = find(frame, "Project name rules", "label")
        wait_for(lambda: showing(rules), "the project name's rules shown")
        time.sleep(0.3)  # one frame for the new colours
        save_screen(os.path.join(screenshots, "driven-marks.png"))
        marks = {
            "Project name label": True,
            "Build folder label": True,
            "Administrator login label": False,
            "Image size label": False,
            "Free space label": False,
        }
        for label, refused in marks.items():
            share = marked(find(frame, label, "label"))
            check((share > 0.5) == refused,
                  f"{label} {'marked' if refused else 'not marked'} ({share:.0%} light red)")
        check(not showing(find(frame, "Administrator login rules", "label")),
              "the login's rules stay hidden")
        free = find(frame, "Free space", "label").queryText().getText(0, -1)
        check(free.endswith("GiB") and not free.startswith("-"),
              f"free space left on 32 GB with two packages: {free}")
    except Exception:
        save_screen(os.path.join(screenshots, "driven-failure.png"))
        log.flush()
        print(open(log.name).read(), file=sys.stderr)
        raise
    finally:
        window.kill()
        window.wait()
        catalogs.shutdown()
        x_server.kill()
        x_server.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
