"""A disk image booted under the emulator with the run's guest kernel, as
the product boots its guest, and SSH into it with a password."""

import os
import shlex
import shutil
import socket
import subprocess
import time
from pathlib import Path

from . import TOP
from .table import require, short

KERNEL, DTB = "zImage", "vexpress-v2p-ca15_a7.dtb"
# The product's guest command line.
APPEND = "root=/dev/mmcblk0p2 console=ttyAMA0 console=tty rw rootwait rootfstype=ext4 "
MEMORY = "2048M"


def boot_dir():
    """Where the guest kernel is: VEXPRESS_BOOT_DIR, else the tree's
    data/vexpress-boot, which scripts/build-vexpress-kernel fills."""
    return Path(os.environ.get("VEXPRESS_BOOT_DIR") or TOP / "data" / "vexpress-boot")


def boot_files(folder=None):
    """The kernel and the device tree; a Fail naming the script that builds
    them when either is missing."""
    folder = Path(folder or boot_dir())
    files = (folder / KERNEL, folder / DTB)
    missing = [str(f) for f in files if not f.is_file()]
    require(not missing, f"{', '.join(missing)} missing: build the guest kernel first "
                         f"(scripts/build-vexpress-kernel), or name its folder in "
                         f"VEXPRESS_BOOT_DIR")
    return files


def guest_processors():
    """As the product chooses: QEMU_CPU, else one less than the host's, 1 to 4."""
    if os.environ.get("QEMU_CPU"):
        return int(os.environ["QEMU_CPU"])
    cores = os.cpu_count() or 1
    return max(1, min(4, cores - 1 if cores >= 2 else 1))


def program(name):
    """A program the data folder links to this machine's, else the PATH's."""
    bundled = TOP / "data" / name
    return str(bundled) if os.access(bundled, os.X_OK) else shutil.which(name) or name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def emulator_argv(qemu, kernel, dtb, card, serial, forwards, cpus=1, memory=MEMORY,
                  append=APPEND):
    """The product's emulator command line, the one definition the acceptance
    scripts share (the shell ones through `python3 -m lib.boot`). `serial` is
    the console's back end ("stdio", "file:PATH"); `forwards` holds (host
    address, host port, guest port), an empty address meaning every one."""
    rules = ",".join(f"hostfwd=tcp:{host}:{port}-:{guest}" for host, port, guest in forwards)
    argv = [str(qemu), "-m", memory, "-M", "vexpress-a15", "-cpu", "cortex-a15",
            "-kernel", str(kernel), "-dtb", str(dtb), "-append", append, "-serial", serial,
            "-drive", f"format=raw,if=sd,file={card}", "-display", "none", "-no-reboot",
            "-netdev", f"user,id=eth1,{rules}", "-device", "virtio-net-device,netdev=eth1"]
    if cpus > 1:
        argv += ["-smp", str(cpus), "--accel", "tcg,thread=multi"]
    return argv


def card_copy(image, copy):
    """A sparse copy of the image grown to a power of two, the only sizes
    the emulated SD card takes: (the image's size, the card's)."""
    subprocess.run(["cp", "--sparse=always", str(image), str(copy)], check=True)
    size = Path(copy).stat().st_size
    card = 1 << max(size - 1, 1).bit_length()
    if card != size:
        subprocess.run([program("qemu-img"), "resize", "-q", "-f", "raw", str(copy), str(card)],
                       check=True)
    return size, card


class Emulator:
    """The emulator booting a card, its serial console in a file, guest TCP
    ports forwarded to free ports of this machine's loopback."""

    def __init__(self, card, console_log, forwards=(22,), cpus=2, memory=MEMORY, boot=None):
        self.boot = boot
        self.kernel = self.dtb = None
        self.card = card
        self.console_log = Path(console_log)
        self.ports = {guest: free_port() for guest in forwards}
        self.cpus = cpus
        self.memory = memory
        self.process = None
        self.started = None
        self.seen = 0

    def argv(self):
        return emulator_argv(program("qemu-system-arm"), self.kernel, self.dtb, self.card,
                             serial=f"file:{self.console_log}",
                             forwards=[("127.0.0.1", port, guest)
                                       for guest, port in self.ports.items()],
                             cpus=self.cpus, memory=self.memory)

    def start(self):
        """Starts it; the command line, for the log. A Fail when the guest
        kernel is missing."""
        self.kernel, self.dtb = boot_files(self.boot)
        # An earlier boot's console would show its login prompt at once.
        self.console_log.unlink(missing_ok=True)
        argv = self.argv()
        self.started = time.monotonic()
        self.seen = 0
        # A session of its own: a Ctrl-C on the terminal reaches the script,
        # which powers the guest off, rather than killing the emulator.
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=dict(os.environ, QEMU_AUDIO_DRV="none"),
                                        start_new_session=True)
        return " ".join(shlex.quote(a) for a in argv)

    def elapsed(self):
        return time.monotonic() - self.started

    def console(self):
        try:
            return self.console_log.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def tail(self, lines=40):
        return "\n".join(self.console().splitlines()[-lines:])

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def errors(self):
        """What the emulator said on its error output, once it has ended."""
        return short(self.process.stderr.read().decode("utf-8", "replace"))

    def wait_console(self, awaited, timeout, pause=1.0):
        """Whether `awaited` comes on the console within `timeout` seconds,
        looking only past what the previous wait matched; False as soon as
        the emulator ends."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.console().find(awaited, self.seen)
            if at >= 0:
                self.seen = at + len(awaited)
                return True
            if not self.alive() or time.monotonic() > deadline:
                return False
            time.sleep(pause)

    def wait(self, timeout):
        """The emulator's exit status, None when it still runs after
        `timeout` seconds."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process is None:
            return
        if self.alive():
            self.process.kill()
        self.process.wait()


class Ssh:
    """Commands in the guest over SSH as one account, with its password."""

    def __init__(self, port, user, password):
        self.port = port
        self.user = user
        self.password = password

    @staticmethod
    def options():
        return ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
                "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]

    def argv(self, user=None, password=None):
        """The SSH command line, the command to add."""
        return ["sshpass", "-p", password or self.password, "ssh", *self.options(),
                "-p", str(self.port), f"{user or self.user}@127.0.0.1"]

    def run(self, command, timeout=120, user=None, password=None):
        return subprocess.run(self.argv(user, password) + [command], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def out(self, command, timeout=180):
        return self.run(command, timeout).stdout.strip()

    def sudo(self, command, timeout=120):
        """`command` (a shell command line) as root, with the password given
        to sudo on its input: what works whether sudo asks for it or not."""
        return self.run(f"echo {shlex.quote(self.password)} | sudo -S -p '' "
                        f"sh -c {shlex.quote(command)}", timeout)

    def copy_in(self, paths, folder, timeout=600):
        """Copies files into a folder of the guest the account owns."""
        argv = ["sshpass", "-p", self.password, "scp", "-q", *self.options(),
                "-P", str(self.port), *map(str, paths), f"{self.user}@127.0.0.1:{folder}/"]
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout)
        require(result.returncode == 0, f"scp failed ({result.returncode}): "
                                        f"{short(result.stderr)}")

    def wait_for_login(self, timeout, pause, attempt_timeout=90, alive=lambda: True):
        """Tries `id -un` until it names the account, for up to `timeout`
        seconds, `pause` apart: (the last result, None when it timed out;
        the number of attempts)."""
        deadline = time.monotonic() + timeout
        attempts = 0
        while True:
            attempts += 1
            try:
                result = self.run("id -un", timeout=attempt_timeout)
                if result.returncode == 0 and result.stdout.strip() == self.user:
                    return result, attempts
            except subprocess.TimeoutExpired:
                result = None
            if time.monotonic() > deadline or not alive():
                return result, attempts
            time.sleep(pause)


def power_off(ssh, emulator, timeout):
    """Asks the guest to power off; the emulator's exit status, None when
    it still runs `timeout` seconds later."""
    try:
        ssh.sudo("shutdown -P 0", timeout=60)
    except subprocess.TimeoutExpired:
        pass
    return emulator.wait(timeout)



def main(args=None):
    """Prints emulator_argv's command line for a shell script, each argument
    ended by a NUL (bash: mapfile -d '' -t cmd < <(...)): the boot folder's
    kernel and device tree, the console on standard input and output, the
    guest's SSH port on PORT of every host address."""
    import argparse
    import sys
    parser = argparse.ArgumentParser(prog="python3 -m lib.boot")
    parser.add_argument("--boot", required=True, help="folder of the kernel and device tree")
    parser.add_argument("--card", required=True)
    parser.add_argument("--ssh-port", type=int, required=True)
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--memory", default=MEMORY)
    parser.add_argument("--qemu", default=None)
    parser.add_argument("--append-extra", default="", help="added to the kernel command line")
    opts = parser.parse_args(args)
    folder = Path(opts.boot)
    argv = emulator_argv(opts.qemu or program("qemu-system-arm"), folder / KERNEL, folder / DTB,
                         opts.card, serial="stdio", forwards=[("", opts.ssh_port, 22)],
                         cpus=opts.cpus, memory=opts.memory, append=APPEND + opts.append_extra)
    sys.stdout.write("".join(a + "\0" for a in argv))


if __name__ == "__main__":
    main()
