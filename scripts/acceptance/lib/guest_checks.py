"""check-hotspot's guest: a copy of the finished image booted under the
emulator, and the checks of its services over SSH as the administrator."""

import json
import re
import subprocess
import sys
import time

from . import boot
from .settings import guest_account
from .table import Fail, Info, require, short


class Guest:
    """A copy of the image under the emulator, its SSH and web server
    forwarded to free ports of this machine's loopback."""

    def __init__(self, image, work, console_log, admin, password):
        self.image = image
        self.copy = work / "sd.img"
        self.emulator = boot.Emulator(self.copy, console_log, forwards=(22, 80), cpus=2)
        self.ssh_port = self.emulator.ports[22]
        self.http_port = self.emulator.ports[80]
        self.admin = admin
        self.password = password
        self.account = boot.Ssh(self.ssh_port, admin, password)

    def start(self):
        boot.boot_files(self.emulator.boot)
        _, card = boot.card_copy(self.image, self.copy)
        argv = self.emulator.start()
        return f"a copy grown to {card >> 20} MiB, booting: {argv}"

    def elapsed(self):
        return self.emulator.elapsed()

    def alive(self):
        return self.emulator.alive()

    def wait_for_login_prompt(self, timeout=600):
        if not self.emulator.wait_console("login: ", timeout, pause=2):
            if not self.alive():
                raise Fail(f"the emulator ended ({self.emulator.process.returncode}): "
                           f"{self.emulator.errors()}")
            raise Fail(f"no login prompt on the console within {timeout} s")
        return f"login prompt on the console after {self.elapsed():.0f} s"

    def ssh_argv(self):
        """The SSH command line as the administrator, the command to add."""
        return self.account.argv()

    def ssh(self, command, timeout=120):
        return self.account.run(command, timeout)

    def copy_in(self, paths, folder, timeout=600):
        self.account.copy_in(paths, folder, timeout)

    def sudo(self, command, timeout=120):
        return self.account.sudo(command, timeout)

    def wait_for_ssh(self, timeout=300):
        # The host keys are made at this first boot: the server comes late.
        result, _ = self.account.wait_for_login(timeout, 10, alive=self.alive)
        if result is not None and result.returncode == 0 and result.stdout.strip() == self.admin:
            return f"SSH login as {self.admin} after {self.elapsed():.0f} s"
        last = ("no answer within 90 s" if result is None else
                f"{result.returncode}: {short(result.stderr or result.stdout)}")
        raise Fail(f"no SSH login as {self.admin} ({last})")

    def wait_until_settled(self, timeout=300):
        deadline = time.monotonic() + timeout
        while True:
            state = self.ssh("systemctl is-system-running").stdout.strip()
            if state not in ("initializing", "starting", "") or time.monotonic() > deadline:
                break
            time.sleep(10)
        failed = self.ssh("systemctl --failed --no-legend --plain | awk '{print $1}'")
        units = " ".join(failed.stdout.split()) or "none"
        return Info(f"{state or 'unknown'} after {self.elapsed():.0f} s; failed units: {units}")

    def stop(self):
        """Powers the guest off; kills the emulator when it has not ended 2
        minutes later, or at once on a second interruption."""
        if self.emulator.process is None:
            return
        try:
            if self.alive():
                print("powering the guest off", flush=True)
                if boot.power_off(self.account, self.emulator, 120) is None:
                    print("the guest did not power off within 2 minutes: killing the emulator",
                          file=sys.stderr)
        finally:
            self.emulator.kill()


def guest_checks(table, guest, args, choices):
    def run(command):
        result = guest.sudo(command)
        return result.returncode, (result.stdout + result.stderr).strip()

    def config_test(command):
        rc, out = run(command)
        require(rc == 0, f"exit {rc}: {short(out)}")
        return short(out.splitlines()[-1] if out else "passes")

    def hostapd():
        rc, out = run("cat /etc/hostapd/hostapd.conf")
        require(rc == 0, f"cannot read it: exit {rc}: {short(out)}")
        values = dict(line.split("=", 1) for line in out.splitlines()
                      if "=" in line and not line.startswith("#"))
        require(values.get("ssid") == args.ssid,
                f"ssid={values.get('ssid')!r}, expected {args.ssid!r}")
        if args.wifi_pwd is None:
            require(values.get("wpa", "0") == "0" and "wpa_passphrase" not in values,
                    f"wpa={values.get('wpa')}, "
                    f"{'a' if 'wpa_passphrase' in values else 'no'} wpa_passphrase: "
                    "expected an open network")
            return f"ssid={args.ssid}, wpa={values.get('wpa', '0')}, no passphrase: open"
        require(values.get("wpa_passphrase") == args.wifi_pwd,
                "wpa_passphrase differs from the WiFi password" if "wpa_passphrase" in values
                else "no wpa_passphrase: the network is open")
        return f"ssid={args.ssid}, wpa={values.get('wpa')}, wpa_passphrase matches"

    try:
        php = guest.ssh("systemctl list-unit-files --no-legend --plain 'php*-fpm.service' "
                        "| awk '{print $1}'").stdout.split()
    except subprocess.TimeoutExpired:
        php = []
    # Whatever PHP version the release carries.
    php_unit = php[0].removesuffix(".service") if php else None

    def service(unit, must_run):
        require(unit, "no php*-fpm unit")
        enabled = guest.ssh(f"systemctl is-enabled {unit}").stdout.strip() or "unknown"
        active = guest.ssh(f"systemctl is-active {unit}").stdout.strip() or "unknown"
        require(enabled == "enabled", f"{enabled}, {active}")
        if must_run == "skipped":
            # Started only where a library exists: a build without ZIM files
            # has none, and the unit's condition keeps it from starting.
            result = guest.ssh(f"systemctl show -p ConditionResult --value {unit}").stdout.strip()
            require(active != "failed" and result == "no",
                    f"enabled, {active}, condition result {result!r}: expected it skipped "
                    "for want of a ZIM library")
            return f"enabled, {active}: not started, no ZIM library (its condition)"
        if must_run:
            require(active == "active", f"enabled, but {active}")
        return f"enabled, {active}"

    def data_mount():
        mounted = guest.ssh("findmnt -n -o SOURCE,FSTYPE,LABEL /data").stdout.split()
        require(len(mounted) >= 2, "/data is not mounted")
        source, fstype = mounted[0], mounted[1]
        label = mounted[2] if len(mounted) > 2 else ""
        require(source.endswith("mmcblk0p3") and fstype == "exfat",
                f"/data is {source} ({fstype}), expected the exFAT data partition mmcblk0p3")
        fstab = [line for line in guest.ssh("cat /etc/fstab").stdout.splitlines()
                 if not line.lstrip().startswith("#") and len(line.split()) > 1
                 and line.split()[1] == "/data"]
        require(fstab, "/data is not in /etc/fstab")
        return f"{source} {fstype} {label}; fstab: {' '.join(fstab[0].split())}"

    def guest_locked():
        user, _ = guest_account()
        rc, out = run(f"passwd -S {user}")
        require(rc == 0, f"exit {rc}: {short(out)}")
        fields = out.split()
        require(len(fields) > 1 and fields[1] == "L", f"not locked: {short(out)}")
        return short(out)

    def no_build_sudo_rule():
        rc, out = run("test ! -e /etc/sudoers.d/quarn-hotspot-build && echo absent")
        require(rc == 0 and "absent" in out, f"the build's sudo rule is still there: {short(out)}")
        return "/etc/sudoers.d/quarn-hotspot-build absent"

    table.check("guest: nginx -t", config_test, "nginx -t")
    table.check("guest: dnsmasq --test", config_test, "dnsmasq --test")
    table.check("guest: hostapd.conf", hostapd)
    for unit, must_run in (("hostapd", True), ("dnsmasq", True), ("nginx", True),
                           ("kiwix-serve", True if choices.packages else "skipped"),
                           (php_unit, True)):
        table.check(f"guest: service {unit or 'php-fpm'}", service, unit, must_run)
    table.check("guest: /data", data_mount)
    table.check("guest: the guest account's password", guest_locked)
    table.check("guest: no build sudo rule", no_build_sudo_rule)
    table.check("guest: machine ID", machine_id, guest)



def image_file(image, path):
    """A file of the image's root partition (partition 2), read on this
    machine with debugfs, which opens the image read-only."""
    table = json.loads(subprocess.run(["sfdisk", "-J", str(image)], capture_output=True,
                                      text=True, check=True).stdout)
    start = table["partitiontable"]["partitions"][1]["start"] * 512
    result = subprocess.run(["debugfs", "-R", f"cat {path}", f"{image}?offset={start}"],
                            capture_output=True, timeout=60)
    require(result.returncode == 0, f"debugfs: {short(result.stderr.decode('utf-8', 'replace'))}")
    return result.stdout


def machine_id(guest):
    """Every card is its own machine: the image carries an empty machine ID,
    which the card's first boot (this one) fills."""
    in_image = image_file(guest.image, "/etc/machine-id")
    require(in_image.strip() == b"", f"the image's /etc/machine-id holds {short(in_image)}")
    booted = guest.ssh("cat /etc/machine-id").stdout.strip()
    require(re.fullmatch(r"[0-9a-f]{32}", booted), f"this boot's machine ID is {booted!r}")
    return f"empty in the image; {booted} made at this first boot"


def wait_for_web(http, fqdn, timeout=180):
    deadline = time.monotonic() + timeout
    while True:
        answer = http.get(f"http://{fqdn}/", timeout=30)
        if answer.status == 200 or time.monotonic() > deadline:
            return answer
        time.sleep(5)

