"""The hotspot joined over its own radio, as a phone joins it: the guest's
kernel simulates two radios, the access point on the first (wlan0) and a
client on the second (wlan1), moved into a network namespace of its own so
that it reaches the hotspot only through the air. The client's tools are
installed into the check boot's copy; the image under test is never changed.

Each step is one line of the table, with the time it took in the guest; a
step that cannot run because an earlier one failed is a failure too.
"""

import base64
import ipaddress
import re
import select
import shlex
import subprocess
import time

from lib.table import Fail, require, short

AP, CLIENT, NETNS = "wlan0", "wlan1", "client"
WORK = "/run/radio-check"
# The hotspot's DHCP range.
POOL = (ipaddress.ip_address("192.168.2.10"), ipaddress.ip_address("192.168.2.250"))
# Names nobody configured: the hotspot must answer them all with itself.
ARBITRARY = ("connectivitycheck.gstatic.com", "captive.apple.com", "www.msftconnecttest.com",
             "no-such-name.example.org")


class RootShell:
    """One root shell in the guest over one SSH connection. sudo checks the
    password once (about 16 s of emulated CPU for the password hash); each
    command after that costs only what it runs. A command's output comes
    back in base64, ended by a line with its status, so that binary output
    and any text pass unharmed."""

    END = b"__end__ "

    def __init__(self, ssh_argv, password, work=WORK):
        self.work = work
        self.process = subprocess.Popen(ssh_argv + ["sudo -S -p '' sh"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        self.count = 0
        self.lost = None
        self._send(password + "\n")
        rc, out = self.run("id -u", timeout=180)
        require(rc == 0 and out.strip() == b"0", f"no root shell: exit {rc}, {short(out)}")

    def _send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def _lose(self, why):
        # Its answers would come out of step from now on: every later
        # command fails at once rather than waiting out its own time.
        self.lost = why
        self.process.kill()
        self.process.wait()
        raise Fail(why)

    def _line(self, deadline, command):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self._lose(f"the guest's shell did not finish {short(command, 60)!r} in time")
            ready, _, _ = select.select([self.process.stdout], [], [], min(left, 1))
            if ready:
                chunk = self.process.stdout.read1(65536)
                if not chunk:
                    self._lose("the guest's shell ended")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def run(self, command, timeout=120):
        """(status, output with errors) of a shell command line."""
        require(self.lost is None, f"no shell: {self.lost}")
        self.count += 1
        out = f"{self.work}/shell-{self.count}"
        self._send(f"mkdir -p {self.work}; ( {command}\n) > {out} 2>&1 < /dev/null; rc=$?; "
                   f"base64 {out}; rm -f {out}; echo '{self.END.decode()}'$rc\n")
        deadline = time.monotonic() + timeout
        lines = []
        while not (line := self._line(deadline, command)).startswith(self.END):
            lines.append(line)
        return int(line[len(self.END):]), base64.b64decode(b"".join(lines))

    def text(self, command, timeout=120):
        rc, out = self.run(command, timeout)
        return rc, out.decode("utf-8", "replace").strip()

    def must(self, command, timeout=120):
        rc, out = self.text(command, timeout)
        require(rc == 0, f"{short(command, 60)}: exit {rc}: {short(out)}")
        return out

    def write(self, path, content, mode="644"):
        data = base64.b64encode(content.encode()).decode()
        self.must(f"echo {data} | base64 -d > {path} && chmod {mode} {path}")

    def close(self):
        try:
            if self.process.poll() is None:
                self.process.stdin.close()
                self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        finally:
            for pipe in (self.process.stdin, self.process.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass


def in_client(command):
    return f"ip netns exec {NETNS} {command}"


# --- parsers of the tools' output ------------------------------------------

def os_release(text):
    return dict((k, v.strip('"')) for k, v in
                (line.split("=", 1) for line in text.splitlines() if "=" in line))


def beaconing(journal, interface):
    """(start, beaconing) times of hostapd's last start in `journalctl -u
    hostapd -o short-unix` lines: from systemd's "Starting" line (whatever
    its version writes after it) to its
    "INTERFACE: AP-ENABLED". None for beaconing when the last start did not
    get there, or lost it again.

      1799020458.173435 host systemd[1]: Starting hostapd.service - Access point...
      1799020458.797454 host hostapd[646]: wlan0: AP-ENABLED
    """
    start = enabled = None
    for line in journal.splitlines():
        found = re.match(r"(\d+\.\d+) \S+ (\S+?)(?:\[\d+\])?: (.*)", line)
        if not found:
            continue
        stamp, who, message = float(found.group(1)), found.group(2), found.group(3)
        if who == "systemd" and message.startswith("Starting "):
            start, enabled = stamp, None
        elif message == f"{interface}: AP-ENABLED":
            enabled = stamp
        elif message in (f"{interface}: AP-DISABLED", f"{interface}: INTERFACE-DISABLED"):
            enabled = None
    return start, enabled


def unescape_ssid(text):
    """iw's escaped SSID (\\xNN for bytes it does not print) as text."""
    raw = re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                 text.encode("utf-8"))
    return raw.decode("utf-8", "replace")


def iw_info(text):
    """`iw dev IFACE info`: its type, SSID and channel.

      Interface wlan0
      	ssid Acceptance School
      	type AP
      	channel 6 (2437 MHz), width: 20 MHz, center1: 2437 MHz
    """
    fields = {}
    for line in text.splitlines():
        key, _, value = line.strip().partition(" ")
        if key in ("ssid", "type", "channel", "wiphy") and key not in fields:
            fields[key] = unescape_ssid(value) if key == "ssid" else value
    return fields


def scan_networks(text):
    """The networks of `iw dev IFACE scan`: bssid, ssid and the security
    their beacons announce ("RSN/PSK", "RSN/SAE", "WPA", "WEP" or "none").

      BSS 02:00:00:00:00:00(on wlan1)
      	capability: ESS Privacy ShortSlotTime (0x0411)
      	SSID: Acceptance School
      	RSN:	 * Version: 1
      		 * Authentication suites: PSK
    """
    networks = []
    for block in re.split(r"^BSS ", text, flags=re.M)[1:]:
        bssid = block.split("(", 1)[0].split()[0]
        ssid = re.search(r"^\s*SSID: ?(.*)$", block, re.M)
        privacy = re.search(r"^\s*capability:.*\bPrivacy\b", block, re.M)
        rsn = re.search(r"^\s*RSN:(.*?)(?=^\s*[A-Z][\w /-]*:(?!\s*\*)|\Z)", block, re.M | re.S)
        if rsn:
            suites = re.search(r"Authentication suites: (.*)", rsn.group(1))
            security = "RSN/" + "+".join((suites.group(1) if suites else "?").split())
        elif re.search(r"^\s*WPA:", block, re.M):
            security = "WPA"
        else:
            security = "WEP" if privacy else "none"
        networks.append({"bssid": bssid, "ssid": unescape_ssid(ssid.group(1)) if ssid else "",
                         "security": security})
    return networks


def key_values(text):
    """Lines of key=value, as `wpa_cli status` writes them (and the lease
    script): values may hold blanks.

      ssid=Acceptance School
      key_mgmt=WPA2-PSK
      wpa_state=COMPLETED
    """
    return dict(line.strip().split("=", 1) for line in text.splitlines() if "=" in line)


def nslookup_addresses(text):
    """The IPv4 addresses busybox nslookup gives for the name, leaving out
    the server's own lines.

      Server:		192.168.2.1
      Address:	192.168.2.1:53

      Name:	captive.apple.com
      Address: 192.168.2.1
    """
    answer = text.split("\nName:", 1)
    if len(answer) < 2:
        return []
    found = re.findall(r"^Address:\s*(\d+\.\d+\.\d+\.\d+)\s*$", answer[1], re.M)
    return sorted(set(found))


def timed(out):
    """(seconds, what follows) of a step's output that has a took=MS line."""
    found = re.search(r"^took=(\d+)\n?", out, re.M)
    require(found, f"no time in {short(out)}")
    return int(found.group(1)) / 1000, out[found.end():]


# --- the steps -----------------------------------------------------------------

class Radio:
    """The radio steps, in order; each returns its table detail or raises
    Fail. `wifi_pwd` None is an open network."""

    def __init__(self, shell, ssid, wifi_pwd):
        self.sh = shell
        self.ssid = ssid
        self.wifi_pwd = wifi_pwd
        self.ap_address = None
        self.dns = None

    def now(self):
        return float(self.sh.must("date +%s.%N"))

    def hostapd(self):
        active = self.sh.text("systemctl is-active hostapd")[1]
        require(active == "active", f"hostapd is {active or 'unknown'}")
        journal = self.sh.must("journalctl -b -u hostapd -o short-unix --no-pager")
        start, enabled = beaconing(journal, AP)
        require(start is not None, "no start of hostapd in this boot's journal")
        tail = " / ".join(journal.splitlines()[-3:])
        require(enabled is not None, f"its last start never reached {AP}: AP-ENABLED: "
                                     f"{short(tail, 240)}")
        return f"active; {AP}: AP-ENABLED {enabled - start:.1f} s after its start (journal)"

    def access_point(self):
        info = iw_info(self.sh.must(f"iw dev {AP} info"))
        require(info.get("type") == "AP", f"{AP} is of type {info.get('type')!r}, not AP")
        require(info.get("ssid") == self.ssid,
                f"{AP} sends SSID {info.get('ssid')!r}, expected {self.ssid!r}")
        return f"{AP}: type AP, SSID {self.ssid!r}, channel {info.get('channel', '?').split()[0]}"

    def security(self):
        conf = self.sh.must("cat /etc/hostapd/hostapd.conf")
        values = dict(line.split("=", 1) for line in conf.splitlines()
                      if "=" in line and not line.startswith("#"))
        wpa = values.get("wpa", "0")
        if wpa == "2" and values.get("wpa_key_mgmt") == "WPA-PSK":
            chosen = f"WPA2-PSK ({values.get('rsn_pairwise', 'default')} pairwise)"
        elif wpa == "0" and "wpa_passphrase" not in values:
            chosen = "open"
        else:
            chosen = f"wpa={wpa}, wpa_key_mgmt={values.get('wpa_key_mgmt')}"
        wanted = "WPA2-PSK" if self.wifi_pwd else "open"
        require(chosen.split()[0] == wanted, f"{chosen}, expected {wanted}")
        return chosen

    def country(self, wanted):
        """The WLAN country the build chose, everywhere a Pi reads it: hostapd's
        configuration, the firmware's kernel command line (where the image has
        that layout) and the regulatory domain the radio runs in. `wanted`
        empty: none anywhere, the world domain."""
        conf = self.sh.must("cat /etc/hostapd/hostapd.conf")
        codes = re.findall(r"^country_code=(\S*)$", conf, re.M)
        require(codes == ([wanted] if wanted else []),
                f"hostapd.conf has country_code {codes or 'none'}, expected {wanted or 'none'}")
        found = []
        rc, cmdline = self.sh.text("cat /boot/firmware/cmdline.txt")
        if rc == 0:
            domains = re.findall(r"(?:^|\s)cfg80211\.ieee80211_regdom=(\S*)", cmdline)
            require(domains == ([wanted] if wanted else []),
                    f"/boot/firmware/cmdline.txt has cfg80211.ieee80211_regdom {domains or 'none'}, "
                    f"expected {wanted or 'none'}")
            found.append("cmdline.txt")
        reg = self.sh.must("iw reg get")
        # The first block is the kernel's global domain; hostapd's country
        # sets it.
        first = re.search(r"^country (\S+):", reg, re.M)
        domain = first.group(1) if first else "?"
        require(domain == (wanted or "00"),
                f"the radio runs in domain {domain}, expected {wanted or '00 (world)'}")
        return (f"{wanted or 'world (00)'} in hostapd.conf"
                f"{', ' + ', '.join(found) if found else ''} and the kernel's domain")

    def network_manager(self):
        """Where NetworkManager runs, it leaves the access point's interface
        alone and has WiFi on (a plain image has it off)."""
        rc, active = self.sh.text("systemctl is-active NetworkManager")
        if active != "active":
            rc, present = self.sh.text("test -d /etc/NetworkManager && echo present")
            require(present != "present", f"NetworkManager is installed but {active}")
            return "no NetworkManager on this image"
        devices = key_values(self.sh.must("nmcli -t -f DEVICE,STATE device | tr : ="))
        require(devices.get(AP) == "unmanaged", f"{AP} is {devices.get(AP)!r} in NetworkManager")
        radio = self.sh.must("nmcli radio wifi").strip()
        require(radio == "enabled", f"NetworkManager's WiFi is {radio!r}")
        return f"{AP} unmanaged, WiFi {radio}"

    def client(self):
        started = self.now()
        phy = self.sh.must(f"cat /sys/class/net/{CLIENT}/phy80211/name")
        self.sh.must(f"ip netns add {NETNS} && iw phy {shlex.quote(phy)} set netns name {NETNS}")
        self.sh.must(f"mkdir -p /etc/netns/{NETNS}")
        # Its own files: until the lease names a server, it has none, rather
        # than the access point's.
        self.sh.write(f"/etc/netns/{NETNS}/resolv.conf", "# set from the DHCP lease\n")
        self.sh.write(f"/etc/netns/{NETNS}/hosts", "127.0.0.1\tlocalhost\n")
        self.sh.must(in_client(f"ip link set lo up") + " && " +
                     in_client(f"ip link set {CLIENT} up"))
        require(self.sh.text(f"test -e /sys/class/net/{CLIENT}")[0] != 0,
                f"{CLIENT} is still in the root namespace")
        link = self.sh.must(in_client(f"ip -o link show {CLIENT}"))
        require("UP" in re.search(r"<([^>]*)>", link).group(1).split(","), f"down: {link}")
        return (f"{phy} ({CLIENT}) in namespace {NETNS!r}, up, with its own resolv.conf and "
                f"hosts; {self.now() - started:.1f} s")

    def scan(self, limit=40):
        started, seen, last = self.now(), None, ""
        while seen is None and self.now() - started < limit:
            rc, out = self.sh.text(in_client(f"iw dev {CLIENT} scan"), timeout=60)
            last = out if rc else last
            seen = next((n for n in scan_networks(out) if n["ssid"] == self.ssid), None)
            if seen is None:
                time.sleep(1)
        took = self.now() - started
        require(seen, f"no {self.ssid!r} in {limit} s of scans ({short(last) or 'others only'})")
        wanted = "RSN/PSK" if self.wifi_pwd else "none"
        require(seen["security"] == wanted,
                f"{self.ssid!r} announces {seen['security']}, expected {wanted}")
        return f"{self.ssid!r} at {seen['bssid']}, security {seen['security']}; {took:.1f} s"

    def supplicant(self, name, network):
        """Starts wpa_supplicant in the namespace with one network; returns
        its log file."""
        self.sh.text(f"[ -f {WORK}/wpa.pid ] && kill $(cat {WORK}/wpa.pid); "
                     f"rm -f {WORK}/wpa.pid; sleep 1")
        conf, log = f"{WORK}/{name}.conf", f"{WORK}/{name}.log"
        self.sh.write(conf, f"ctrl_interface={WORK}/ctrl\nnetwork={{\n{network}}}\n", "600")
        self.sh.must(in_client(f"wpa_supplicant -B -t -i {CLIENT} -c {conf} -f {log} "
                               f"-P {WORK}/wpa.pid"))
        return log

    def wait_for(self, log, pattern, limit):
        """Polls the supplicant every 0.25 s until its status or log matches
        `pattern` (an extended regular expression) or `limit` seconds pass:
        (seconds, every wpa_state seen in order, the last status)."""
        cli = in_client(f"wpa_cli -p {WORK}/ctrl -i {CLIENT} status")
        script = (f"s=$(date +%s%N); while :; do {cli} > {WORK}/status 2>&1; "
                  f"echo seen=$(grep '^wpa_state=' {WORK}/status); "
                  f"cat {WORK}/status {log} 2>/dev/null | grep -Eq '{pattern}' && break; "
                  f"[ $(( ($(date +%s%N) - s) / 1000000 )) -gt {limit * 1000} ] && break; "
                  f"sleep 0.25; done; echo took=$(( ($(date +%s%N) - s) / 1000000 )); "
                  f"cat {WORK}/status")
        out = self.sh.must(script, timeout=limit + 60)
        seen = []
        for state in re.findall(r"^seen=wpa_state=(\S+)", out, re.M):
            if not seen or seen[-1] != state:
                seen.append(state)
        took, rest = timed(out)
        return took, seen, key_values(rest)

    def wrong_passphrase(self, limit=40, after=5):
        log = self.supplicant("wrong", f'  ssid="{self.ssid}"\n  key_mgmt=WPA-PSK\n'
                                       f'  psk="not-{self.wifi_pwd}"\n')
        took, seen, _ = self.wait_for(log, "WRONG_KEY|4-Way Handshake failed", limit)
        # Then a few seconds more: a late success would be as wrong.
        _, later, _ = self.wait_for(log, "wpa_state=COMPLETED", after)
        text = self.sh.must(f"cat {log}")
        self.sh.text(f"kill $(cat {WORK}/wpa.pid)")
        require("COMPLETED" not in seen + later and "CTRL-EVENT-CONNECTED" not in text,
                f"associated with a wrong passphrase: {' > '.join(seen + later)}")
        failed = re.search(r"4-Way Handshake failed[^\n]*|reason=WRONG_KEY", text)
        require(failed, f"no refusal in {limit} s: states {' > '.join(seen) or 'none'}; "
                        f"log: {short(text[-300:])}")
        return (f"refused in {took:.1f} s ({failed.group(0).strip()}); states "
                f"{' > '.join(seen + later[1:])}; never COMPLETED in {took + after:.0f} s")

    def associate(self, limit=60):
        if self.wifi_pwd:
            network = f'  ssid="{self.ssid}"\n  key_mgmt=WPA-PSK\n  psk="{self.wifi_pwd}"\n'
            wanted = "WPA2-PSK"
        else:
            network = f'  ssid="{self.ssid}"\n  key_mgmt=NONE\n'
            wanted = "NONE"
        log = self.supplicant("right", network)
        took, seen, status = self.wait_for(log, "^wpa_state=COMPLETED", limit)
        require(status.get("wpa_state") == "COMPLETED",
                f"not associated in {limit} s: states {' > '.join(seen) or 'none'}; "
                f"log: {short(self.sh.text(f'tail -n 5 {log}')[1], 300)}")
        require(status.get("ssid") == self.ssid, f"associated with {status.get('ssid')!r}")
        require(status.get("key_mgmt") == wanted,
                f"key_mgmt={status.get('key_mgmt')}, expected {wanted}")
        cipher = f", {status.get('pairwise_cipher')}" if self.wifi_pwd else ""
        return (f"wpa_state=COMPLETED {took:.1f} s after wpa_supplicant started; "
                f"{status.get('bssid')}, key_mgmt={status.get('key_mgmt')}{cipher}")

    def lease(self):
        script = f"{WORK}/dhcp-script"
        # Records the offer only: the address is set afterwards, by the check.
        keys = ("ip", "subnet", "mask", "router", "dns", "lease", "serverid")
        self.sh.write(script, "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\nprintf '"
                      + "".join(f"{k}=%s\\n" for k in keys) + "' "
                      + " ".join(f'"${k}"' for k in keys) + f" > {WORK}/lease\n", "755")
        out = self.sh.must(f"rm -f {WORK}/lease; s=$(date +%s%N); "
                           + in_client(f"busybox udhcpc -i {CLIENT} -n -q -f -t 10 -T 2 "
                                       f"-s {script}")
                           + f"; echo took=$(( ($(date +%s%N) - s) / 1000000 )); "
                             f"cat {WORK}/lease", timeout=120)
        took, rest = timed(out)
        lease = key_values(rest)
        require("ip" in lease, f"no lease: {short(out)}")
        ap = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/",
                       self.sh.must(f"ip -4 addr show {AP}"))
        require(ap, f"{AP} has no IPv4 address")
        self.ap_address = ap.group(1)
        address = ipaddress.ip_address(lease["ip"])
        require(POOL[0] <= address <= POOL[1], f"{address} is outside {POOL[0]}-{POOL[1]}")
        for key in ("router", "dns"):
            got = lease.get(key, "").split()
            require(got == [self.ap_address],
                    f"{key} {' '.join(got) or 'none'}, expected {AP}'s {self.ap_address}")
        self.dns = lease["dns"]
        prefix = lease.get("mask") or "24"
        self.sh.must(in_client(f"ip addr add {address}/{prefix} dev {CLIENT}") + " && " +
                     in_client(f"ip route replace default via {lease['router']}"))
        self.sh.write(f"/etc/netns/{NETNS}/resolv.conf", f"nameserver {self.dns}\n")
        return (f"{address}/{prefix} in {took:.1f} s, router {lease['router']} and DNS "
                f"{self.dns} ({AP}'s address), lease {lease.get('lease', '?')} s")

    def names(self, names):
        require(self.dns, "no DNS server: no lease")
        started, wrong = self.now(), []
        for name in names:
            rc, out = self.sh.text(in_client(f"busybox nslookup {shlex.quote(name)} {self.dns}"),
                                   timeout=60)
            got = nslookup_addresses(out)
            if got != [self.ap_address]:
                wrong.append(f"{name}: {' '.join(got) or short(out, 80)}")
        require(not wrong, f"not {self.ap_address}: {'; '.join(wrong)}")
        return (f"{len(names)} name(s) give {self.ap_address} "
                f"({', '.join(names)}); {self.now() - started:.1f} s")
