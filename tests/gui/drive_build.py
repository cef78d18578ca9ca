#!/usr/bin/python3
"""Builds an image from a content mirror through the real window, as a user does.

Run as root inside `dbus-run-session`. Makes a small master image and a ZIM
package, turns them into a mirror with `quarn-hotspot mirror make`, gives the
program a data folder whose emulator is the stand-in (and its guest), then
opens `quarn-hotspot` with no argument and, through the accessibility tree:
chooses the mirror in File > "Use a content mirror...", fills the form
(name, passwords, administrator, "Make an image file", the build folder
through its folder dialog, the package in the chooser), presses the start
button and waits for "Installation done". Checks the image in the build
folder, and that no loop device, mount or emulator is left.

usage: drive_build.py EXECUTABLE STANDIN_EMULATOR DATA_FOLDER SCREENSHOT_DIR
Exits 0 when every check held, 77 when not run as root; prints each check.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import pyatspi
from atspi_drive import (FAILURES, application, check, click, find, open_display, press,
                         rows, save_screen, showing, wait_for)

SKIP = 77
MIB = 1 << 20
# The smallest master the build takes: the emulator wants a power of two.
MASTER_SIZE = 1024 * MIB
ROOT_SIZE = 16 * MIB
END_MARGIN = 4 * MIB  # what builds leave free after the data partition
PACKAGE = "drive_wiki"
WIFI_PASSWORD = "wifi-Secret-4711"
ADMIN_PASSWORD = "admin-Secret-0815"


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def copy_allocated(source, target, offset):
    """Writes `source` into `target` at `offset`, leaving its zeros as holes."""
    block = 64 * 1024
    with open(source, "rb") as src, open(target, "r+b") as out:
        at = 0
        while chunk := src.read(block):
            if chunk.count(0) != len(chunk):
                out.seek(offset + at)
                out.write(chunk)
            at += len(chunk)


def make_master(image, work):
    """A sparse master laid out as builds expect: a boot partition, a root
    partition of ROOT_SIZE, then an exFAT data partition to END_MARGIN
    before the end (it starts one sector past the root size, aligned)."""
    root_end = (ROOT_SIZE // 512 + 127) // 128 * 128
    data_start = root_end + 1
    data_sectors = (MASTER_SIZE - ROOT_SIZE - END_MARGIN) // 512
    with open(image, "wb") as out:
        out.truncate(MASTER_SIZE)
    run(["sfdisk", "--quiet", image],
        input=f"label: dos\nstart=2048, size=8192, type=c\n"
              f"start=10240, size={data_start - 10240}, type=83\n"
              f"start={data_start}, size={data_sectors}, type=7\n")
    data = os.path.join(work, "data-partition.img")
    with open(data, "wb") as out:
        out.truncate(data_sectors * 512)
    run(["mkfs.exfat", "-L", "HSPOT_DATA", data])
    copy_allocated(data, image, data_start * 512)
    os.remove(data)


def png_48():
    """The 48x48 illustration the ZIM writer wants."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + b"\x20\x80\xc0" * 48 for _ in range(48))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 48, 48, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def make_zim(zim, work):
    site = os.path.join(work, "site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as out:
        out.write("<html><body>Offline encyclopedia</body></html>")
    with open(os.path.join(site, "icon.png"), "wb") as out:
        out.write(png_48())
    run(["zimwriterfs", "--welcome=index.html", "--illustration=icon.png", "--language=eng",
         "--title=Drive Encyclopedia", "--description=A small encyclopedia", "--creator=Tests",
         "--publisher=Tests", f"--name={PACKAGE}", "--withoutFTIndex", site, zim])
    shutil.rmtree(site)


def make_data_folder(data, repo_data, emulator):
    """The shipped data folder, but the emulator is the stand-in and the
    kernel files are placeholders (the stand-in reads neither)."""
    os.makedirs(data)
    for name in os.listdir(repo_data):
        if name not in ("qemu-system-arm", "vexpress-boot"):
            os.symlink(os.path.join(repo_data, name), os.path.join(data, name))
    os.symlink(emulator, os.path.join(data, "qemu-system-arm"))
    os.makedirs(os.path.join(data, "vexpress-boot"))
    for name, text in (("zImage", "kernel"), ("vexpress-v2p-ca15_a7.dtb", "dtb")):
        with open(os.path.join(data, "vexpress-boot", name), "w") as out:
            out.write(text)


def loop_devices_over(folder):
    found = []
    for name in os.listdir("/sys/block"):
        backing = os.path.join("/sys/block", name, "loop", "backing_file")
        if os.path.exists(backing):
            with open(backing) as text:
                if text.read().startswith(folder):
                    found.append(name)
    return found


def mounts_under(folder):
    with open("/proc/self/mounts") as table:
        return [line.split()[1] for line in table if line.split()[1].startswith(folder)]


def processes_naming(text):
    """Live processes whose command line holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as line:
                cmdline = line.read().decode(errors="replace")
            with open(f"/proc/{pid}/stat") as stat:
                zombie = stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if text in cmdline and not zombie:
            found.append(int(pid))
    return found


def check_data_partition(image, partition):
    """The data partition's exFAT file system is clean (checked read-only)."""
    device = run(["losetup", "--read-only", "--find", "--show", "--offset",
                  str(partition["start"] * 512), "--sizelimit", str(partition["size"] * 512),
                  image]).stdout.strip()
    try:
        fsck = subprocess.run(["fsck.exfat", "-n", device], capture_output=True, text=True)
        check(fsck.returncode == 0, f"the data partition's file system is clean: {fsck.stdout}")
    finally:
        subprocess.run(["losetup", "--detach", device], check=True)


def set_text(node, text):
    editable = node.queryEditableText()
    editable.setTextContents(text)
    return node.queryText().getText(0, -1)


def choose_folder(app, chooser, title, folder):
    """Through a folder button's own dialog, as a user types a folder: its
    "Other..." item, a place (the dialog may open on the recent files,
    where no folder can be chosen), Ctrl+L and the folder's path, Open."""
    combo = pyatspi.findDescendant(
        chooser, lambda n: n is not None and n.getRoleName() == "combo box")
    click(combo)
    click(wait_for(lambda: [n for n in [find(combo, "Other…", "menu item")] if showing(n)][0],
                   "the folder list's Other... item"))
    dialog = wait_for(lambda: [w for w in app if w.name == title and showing(w)][0],
                      f"the dialog {title!r}")
    click(wait_for(lambda: find(dialog, "Home", "label"), "the Home place"))
    control, letter_l = 37, 46  # the X server's key codes
    pyatspi.Registry.generateKeyboardEvent(control, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(letter_l, None, pyatspi.KEY_PRESSRELEASE)
    pyatspi.Registry.generateKeyboardEvent(control, None, pyatspi.KEY_RELEASE)
    location = wait_for(lambda: pyatspi.findAllDescendants(
        dialog, lambda n: n.getRoleName() == "text" and showing(n))[0], "the location entry")
    set_text(location, folder)
    # A folder's path may be completed with a "/" as it is typed: then Open
    # first goes into it, and once more chooses it.
    for _ in range(3):
        press(find(dialog, "Open", "push button"))
        try:
            wait_for(lambda: not showing(dialog), f"the dialog {title!r} closed", limit=3)
            break
        except TimeoutError:
            print(f"the dialog {title!r} still open, its location: "
                  f"{location.queryText().getText(0, -1)!r}", flush=True)
    wait_for(lambda: not showing(dialog), f"the dialog {title!r} closed", limit=1)
    chosen = wait_for(lambda: find(chooser, os.path.basename(folder), "combo box"),
                      f"{folder} chosen", limit=5)
    return chosen is not None


def main():
    if os.geteuid() != 0:
        print("skipped: the window's root-mode builds need root (loop devices and mounts)")
        return SKIP
    executable, emulator, repo_data, screenshots = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(screenshots, exist_ok=True)
    started = time.monotonic()
    built = None
    work = tempfile.mkdtemp(prefix="quarn-drive-build-")
    sources = os.path.join(work, "sources")
    os.makedirs(sources)
    make_master(os.path.join(sources, "master.img"), work)
    make_zim(os.path.join(sources, f"{PACKAGE}.zim"), work)
    data = os.path.join(work, "data")
    make_data_folder(data, repo_data, emulator)
    home = os.path.join(work, "home")
    os.makedirs(home)
    guest = os.path.join(work, "guest")
    os.makedirs(os.path.join(guest, "var/lib/ansible"))
    os.makedirs(os.path.join(guest, "var/www/home"))
    with open(os.path.join(work, "guest.json"), "w") as out:
        json.dump({"root": guest}, out)
    # No address of the internet: the content server's catalog is a closed
    # loopback port, so that nothing but the mirror can serve the build.
    with open(os.path.join(work, "settings.json"), "w") as out:
        json.dump({"catalog_url": "http://127.0.0.1:9/catalog.yml"}, out)
    build = os.path.join(work, "build")
    os.makedirs(build)
    temp = os.path.join(work, "tmp")
    os.makedirs(temp)
    env = dict(os.environ, QUARN_HOTSPOT_DATA_DIR=data,
               QUARN_HOTSPOT_SETTINGS=os.path.join(work, "settings.json"),
               QUARN_HOTSPOT_PAUSE_MS="0", QUARN_STANDIN_GUEST=os.path.join(work, "guest.json"),
               NO_UDISKS="1", HOME=home, TMPDIR=temp)

    mirror = os.path.join(work, "mirror")
    made = subprocess.run([executable, "mirror", "make", mirror,
                           f"hotspot_master_image={os.path.join(sources, 'master.img')}",
                           os.path.join(sources, f"{PACKAGE}.zim")],
                          env=env, capture_output=True, text=True)
    check(made.returncode == 0, "the mirror is made with the program's own tool")
    if made.returncode != 0:
        print(made.stdout + made.stderr, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return 1
    shutil.rmtree(sources)  # the build must take them from the mirror
    prepared = time.monotonic()

    x_server = open_display()
    env.update(DISPLAY=os.environ["DISPLAY"], GSETTINGS_BACKEND="memory", GDK_BACKEND="x11",
               XDG_RUNTIME_DIR=work)
    env.pop("NO_AT_BRIDGE", None)
    log = open(os.path.join(work, "window.log"), "w")
    window = subprocess.Popen([executable], cwd=work, env=env, stdout=log, stderr=log)
    try:
        app = wait_for(application, "the window on the accessibility bus")
        frame = wait_for(lambda: find(app, "Quarn Hotspot", "frame"), "the main window")

        # File > "Use a content mirror...": its folder chosen, then used.
        click(wait_for(lambda: find(frame, "File", "menu"), "the File menu"))
        click(wait_for(lambda: [n for n in [find(frame, "Use a content mirror…", "menu item")]
                                if showing(n)][0], "the mirror menu item"))
        dialog = wait_for(lambda: [w for w in app if w.name == "Use a Content Mirror"
                                   and showing(w)][0], "the mirror dialog")
        choose_folder(app, dialog, "Choose the mirror's folder", mirror)
        entry = find(dialog, "", "text")
        typed = entry.queryText().getText(0, -1)
        check(typed == mirror, f"the chosen folder fills the mirror entry: {typed}")
        press(find(dialog, "Use This Mirror", "push button"))
        wait_for(lambda: not showing(dialog), "the mirror dialog closed")
        source = find(frame, "Content source", "label").queryText().getText(0, -1)
        check(source == f"Content from the mirror {mirror}.", f"the form names the mirror: {source}")
        with open(os.path.join(home, ".config", "quarn-hotspot.prefs")) as prefs:
            kept = json.load(prefs).get("CONTENT_MIRROR")
        check(kept == mirror, f"the preferences keep the mirror: {kept}")

        # The form: name, passwords, the administrator, an image file.
        name = find(frame, "Project name", "text")
        check(set_text(name, "Drive Hotspot") == "Drive Hotspot", "the project name typed")
        open_network = find(frame, "Open network", "toggle button")
        press(open_network)  # a protected network: its password entry shows
        wifi = wait_for(lambda: [n for n in [find(frame, "WiFi password", "text")]
                                 if showing(n)][0], "the WiFi password entry shown")
        set_text(wifi, WIFI_PASSWORD)
        set_text(find(frame, "Administrator login", "text"), "keeper")
        set_text(find(frame, "Administrator password", "text"), ADMIN_PASSWORD)
        press(find(frame, "Make an image file", "toggle button") or find(
            frame, "Make an image file", "radio button"))
        wait_for(lambda: showing(find(frame, "Image size", "combo box")), "the size choice")
        check(choose_folder(app, find(frame, "Build folder", "filler"), "Choose the build folder",
                            build), "the build folder chosen")

        # The package, from the mirror's catalog.
        press(find(frame, "Browse the catalog", "push button"))
        chooser = wait_for(lambda: [w for w in app if w.name == "Choose content from the catalog"
                                    and showing(w)][0], "the content chooser")
        available = find(chooser, "Available packages", "table") or find(
            chooser, "Available packages", "tree table")
        chosen = find(chooser, "Chosen packages", "table") or find(
            chooser, "Chosen packages", "tree table")
        listed = wait_for(lambda: rows(available), "the mirror's packages listed")
        check(listed == ["Drive Encyclopedia"], f"the mirror's package is offered: {listed}")
        press(available.queryTable().getAccessibleAt(0, 0))
        wait_for(lambda: rows(chosen) == ["Drive Encyclopedia"], "the package chosen")
        press(find(chooser, "Done choosing content", "push button"))
        wait_for(lambda: not showing(chooser), "the chooser closed")
        free = find(frame, "Free space", "label").queryText().getText(0, -1)
        check(not free.startswith("-"), f"the content fits the image: {free}")
        time.sleep(0.3)  # one frame for the last changes
        save_screen(os.path.join(screenshots, "driven-build-form.png"))

        press(find(frame, "Build the hotspot", "push button"))
        run_window = wait_for(lambda: [w for w in app if w.name.startswith("Quarn Hotspot (")
                                       and showing(w)][0], "the run window")
        installation_log = find(run_window, "Installation log")
        wait_for(lambda: "Launch qemu" in installation_log.queryText().getText(0, -1),
                 "the build reaching the emulator", limit=60)
        save_screen(os.path.join(screenshots, "driven-build-running.png"))
        # The programs the build runs are shown once asked for.
        check("Call: " not in installation_log.queryText().getText(0, -1),
              "the log hides the programs run until the details are asked for")
        press(find(run_window, "Show the details", "check box"))
        done = wait_for(lambda: [w for w in app if showing(w) and find(
            w, "Installation result", "label") is not None][0], "the done window", limit=60)
        result = find(done, "Installation result", "label").queryText().getText(0, -1)
        check(result == "Installation done", f"the build ends in {result!r}")
        build_log = installation_log.queryText().getText(0, -1)
        if result != "Installation done":
            print(build_log, file=sys.stderr)
        check("Call: ['/sbin/losetup'" in build_log,
              "the build reached the image through loop devices of its own (root mode)")
        wait_for(lambda: run_window.name == "Quarn Hotspot (100%)", "the run window at 100%", 5)
        time.sleep(0.3)  # one frame for the last refresh
        save_screen(os.path.join(screenshots, "driven-build-done.png"))
        built = time.monotonic()

        images = [f for f in os.listdir(build) if f.endswith(".img")]
        check(len(images) == 1, f"one image in the build folder: {os.listdir(build)}")
        if images:
            image = os.path.join(build, images[0])
            table = json.loads(run(["sfdisk", "--json", image]).stdout)["partitiontable"]
            sectors = os.path.getsize(image) // 512
            check(table["label"] == "dos" and len(table["partitions"]) == 3,
                  f"the image's table holds its three partitions: {table}")
            last = table["partitions"][-1]
            check(last["start"] + last["size"] <= sectors,
                  f"the data partition ends inside the image ({sectors} sectors)")
            verified = subprocess.run(["sfdisk", "--verify", image], capture_output=True,
                                      text=True)
            check("No errors detected." in verified.stdout, f"sfdisk verifies it: {verified.stdout}")
            receipt_file = image[:-len(".img")] + ".receipt.json"
            with open(receipt_file) as text:
                receipt = json.load(text)
            files = [entry["path"] for entry in receipt.get("files", [])]
            check(files == [f"hotspot-pictures/{PACKAGE}.png", f"packages/{PACKAGE}.zim"],
                  f"the package and its picture are on the image: {files}")
            sources = {item["id"]: item["source"] for item in receipt.get("items", [])}
            check(sorted(sources) == sorted(["hotspot_master_image", PACKAGE]) and all(
                os.path.join(mirror, "files") in source for source in sources.values()),
                f"the master and the package came from the mirror: {sources}")
            check_data_partition(image, table["partitions"][-1])

        press(find(done, "OK, installation result", "push button"))
        press(find(run_window, "Quit", "push button"))
        status = window.wait(timeout=30)
        check(status == 0, f"the window ends when the user quits (status {status})")
        if status != 0:
            log.flush()
            print(open(log.name).read()[-20000:], file=sys.stderr)
    except Exception:
        save_screen(os.path.join(screenshots, "driven-build-failure.png"))
        log.flush()
        print(open(log.name).read(), file=sys.stderr)
        raise
    finally:
        if window.poll() is None:
            window.kill()
            window.wait()
        x_server.kill()
        x_server.wait()
        check(loop_devices_over(work) == [], "no loop device left over the work folder")
        check(mounts_under(work) == [], "no mount left in the work folder")
        check(processes_naming(work) == [], "no stand-in emulator nor other helper left")
        # What a failed build left is put away, so that the next run starts clean.
        for pid in processes_naming(work):
            os.kill(pid, 9)
        for mount in reversed(mounts_under(work)):
            subprocess.run(["umount", "--lazy", mount])
        for leftover in loop_devices_over(work):
            subprocess.run(["losetup", "--detach", f"/dev/{leftover}"])
        log.close()
        if not loop_devices_over(work) and not mounts_under(work):
            shutil.rmtree(work, ignore_errors=True)
    if built is not None:
        print(f"prepared in {prepared - started:.1f} s, built through the window in "
              f"{built - prepared:.1f} s", flush=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
