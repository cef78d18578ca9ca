"""The acceptance check's WiFi client: its package resolution and its
readers of the guest tools' output, on output captured from the emulated
guest's hostapd, iw and busybox."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "acceptance"))
import client_debs  # noqa: E402
import radio  # noqa: E402

PACKAGES = """\
Package: wpasupplicant
Version: 2:2.10-24
Depends: libc6 (>= 2.38), libdbus-1-3 (>= 1.9.14),
 libpcsclite1 (>= 1.0.0) | pcsc-stub, adduser
Filename: pool/main/w/wpa/wpasupplicant_2.10-24_armhf.deb
SHA256: 11

Package: libpcsclite1
Depends: libc6:any (>= 2.38)
Filename: pool/main/p/pcsc-lite/libpcsclite1_2.3.3-1_armhf.deb

Package: curl
Pre-Depends: init-system-helpers [linux-any]
Depends: libcurl4t64 (= 8.14.1-2), libc6
Filename: pool/main/c/curl/curl_8.14.1-2_armhf.deb

Package: libcurl4t64
Provides: libcurl4 (= 8.14.1-2)
Depends: libnghttp2-14, mail-transport-agent
Filename: pool/main/c/curl/libcurl4t64_8.14.1-2_armhf.deb

Package: libnghttp2-14
Filename: pool/main/n/nghttp2/libnghttp2-14_1.64.0-1_armhf.deb

Package: exim4-daemon-light
Provides: mail-transport-agent
Filename: pool/main/e/exim4/exim4-daemon-light_4.98-1_armhf.deb

Package: postfix
Provides: mail-transport-agent
Filename: pool/main/p/postfix/postfix_3.9-1_armhf.deb

Package: broken
Depends: not-anywhere
Filename: pool/main/b/broken/broken_1_armhf.deb
"""

STATUS = """\
Package: libc6
Status: install ok installed

Package: libdbus-1-3
Status: install ok installed

Package: adduser
Status: deinstall ok config-files

Package: init-system-helpers
Status: install ok installed

Package: dma
Status: install ok installed
Provides: mail-transport-agent
"""

# journalctl -b -u hostapd -o short-unix: the first start stuck waiting for
# the country, the second beaconing.
JOURNAL = """\
1799020315.651239 acceptance-school systemd[1]: Starting hostapd.service - Access point...
1799020322.220810 acceptance-school hostapd[313]: wlan0: interface state UNINITIALIZED->COUNTRY_UPDATE
1799020322.650208 acceptance-school systemd[1]: Started hostapd.service - Access point...
1799020458.173435 acceptance-school systemd[1]: Starting hostapd.service - Access point...
1799020458.522899 acceptance-school (hostapd)[646]: hostapd.service: Referenced but unset environment variable evaluates to an empty string: DAEMON_OPTS
1799020458.795554 acceptance-school hostapd[646]: wlan0: interface state COUNTRY_UPDATE->ENABLED
1799020458.797454 acceptance-school hostapd[646]: wlan0: AP-ENABLED
1799020458.818845 acceptance-school systemd[1]: Started hostapd.service - Access point...
"""

SCAN = """\
BSS 02:00:00:00:00:00(on wlan1)
	capability: ESS Privacy ShortSlotTime (0x0411)
	signal: -30.00 dBm
	SSID: Acceptance School
	Supported rates: 1.0* 2.0* 5.5* 11.0* 6.0 9.0 12.0 18.0
	RSN:	 * Version: 1
		 * Group cipher: CCMP
		 * Pairwise ciphers: CCMP
		 * Authentication suites: PSK
		 * Capabilities: 16-PTKSA-RC 1-GTKSA-RC (0x000c)
	Supported operating classes:
		 * current operating class: 81
BSS 02:00:00:00:02:00(on wlan1)
	capability: ESS ShortSlotTime (0x0401)
	SSID: Caf\\xc3\\xa9 Open
	WMM:	 * Parameter version 1
"""


class ClientPackages(unittest.TestCase):
    def setUp(self):
        self.archive = client_debs.Archive(PACKAGES)
        self.installed = client_debs.installed_names(STATUS)

    def names(self, wanted):
        return [f["Package"] for f in self.archive.closure(wanted, self.installed)]

    def test_installed_names_leave_out_removed_packages_and_keep_what_they_provide(self):
        self.assertEqual(self.installed, {"libc6", "libdbus-1-3", "init-system-helpers", "dma",
                                          "mail-transport-agent"})

    def test_closure(self):
        cases = [
            # A continued Depends line, the first alternative, a removed
            # package fetched again; versions and :any ignored.
            (["wpasupplicant"], ["wpasupplicant", "libpcsclite1", "adduser"]),
            # Pre-Depends followed; a virtual name given by an installed package.
            (["curl"], ["curl", "libcurl4t64", "libnghttp2-14"]),
            # A virtual name nothing installed gives: its first provider.
            (["libcurl4", "exim4-daemon-light"], ["libcurl4t64", "exim4-daemon-light",
                                                  "libnghttp2-14"]),
            (["libc6"], []),
        ]
        # adduser is not in the index: a removed package must still be resolved.
        self.archive.packages["adduser"] = {"Package": "adduser"}
        for wanted, expected in cases:
            with self.subTest(wanted=wanted):
                self.assertEqual(self.names(wanted), expected)

    def test_a_need_nothing_gives_is_an_error(self):
        with self.assertRaisesRegex(LookupError, "not-anywhere"):
            self.names(["broken"])

    def test_cached_file_reused_only_with_the_index_digest(self):
        import hashlib
        import tempfile
        with tempfile.TemporaryDirectory() as cache:
            cache = Path(cache)
            deb = b"a deb"
            (cache / "Packages.xz").write_bytes(__import__("lzma").compress(
                f"Package: iw\nFilename: pool/main/i/iw/iw_6.9-1_armhf.deb\n"
                f"SHA256: {hashlib.sha256(deb).hexdigest()}\n".encode()))
            (cache / "iw_6.9-1_armhf.deb").write_bytes(deb)
            # An unreachable mirror: the cache alone must serve.
            paths = client_debs.fetch("trixie", STATUS, cache, "http://127.0.0.1:9", ["iw"])
            self.assertEqual([p.name for p in paths], ["iw_6.9-1_armhf.deb"])
            (cache / "iw_6.9-1_armhf.deb").write_bytes(b"another deb")
            with self.assertRaises(OSError):
                client_debs.fetch("trixie", STATUS, cache, "http://127.0.0.1:9", ["iw"])


class RootShellProtocol(unittest.TestCase):
    """The shell on this machine, in the place of `ssh ... sudo -S sh`: it
    reads the password line first, as sudo does."""

    def setUp(self):
        import tempfile
        self.work = tempfile.mkdtemp()
        self.shell = radio.RootShell(["sh", "-c", "read -r pw; exec sh"], "pw", self.work)

    def tearDown(self):
        import shutil
        self.shell.close()
        shutil.rmtree(self.work)

    def test_output_and_status_pass_unharmed_one_command_after_another(self):
        cases = [
            ("printf 'a\\000b\\377'; exit 3", 3, b"a\0b\xff"),
            ("echo __end__ 0; echo err >&2", 0, b"__end__ 0\nerr\n"),
            ("read x; echo ${x:-nothing read}", 0, b"nothing read\n"),
            ("true", 0, b""),
        ]
        for command, status, output in cases:
            with self.subTest(command=command):
                self.assertEqual(self.shell.run(command), (status, output))

    def test_a_command_out_of_time_loses_the_shell(self):
        with self.assertRaisesRegex(radio.Fail, "in time"):
            self.shell.run("sleep 5", timeout=0.5)
        with self.assertRaisesRegex(radio.Fail, "no shell"):
            self.shell.run("true")


class GuestOutput(unittest.TestCase):
    def test_beaconing_counts_from_the_last_start(self):
        self.assertEqual(radio.beaconing(JOURNAL, "wlan0"), (1799020458.173435, 1799020458.797454))
        self.assertEqual(radio.beaconing(JOURNAL, "wlan1")[1], None)
        first_start_only = "\n".join(JOURNAL.splitlines()[:3])
        self.assertEqual(radio.beaconing(first_start_only, "wlan0"), (1799020315.651239, None))
        lost = JOURNAL + "1799020460.1 h hostapd[646]: wlan0: AP-DISABLED\n"
        self.assertIsNone(radio.beaconing(lost, "wlan0")[1])

    def test_scan_reads_each_network_and_its_security(self):
        self.assertEqual(radio.scan_networks(SCAN), [
            {"bssid": "02:00:00:00:00:00", "ssid": "Acceptance School", "security": "RSN/PSK"},
            {"bssid": "02:00:00:00:02:00", "ssid": "Café Open", "security": "none"}])

    def test_iw_info(self):
        text = ("Interface wlan0\n\tifindex 3\n\taddr 02:00:00:00:00:00\n\tssid Acceptance School"
                "\n\ttype AP\n\twiphy 0\n\tchannel 6 (2437 MHz), width: 20 MHz\n")
        info = radio.iw_info(text)
        self.assertEqual((info["type"], info["ssid"], info["channel"].split()[0]),
                         ("AP", "Acceptance School", "6"))
        self.assertNotIn("ssid", radio.iw_info("Interface wlan1\n\ttype managed\n"))

    def test_status_values_keep_their_blanks(self):
        status = radio.key_values("bssid=02:00:00:00:00:00\nssid=Acceptance School\n"
                                  "key_mgmt=WPA2-PSK\nwpa_state=COMPLETED\n")
        self.assertEqual((status["ssid"], status["wpa_state"]), ("Acceptance School", "COMPLETED"))
        took, rest = radio.timed("udhcpc: started\ntook=3712\nip=192.168.2.202\n")
        self.assertEqual((took, radio.key_values(rest)), (3.712, {"ip": "192.168.2.202"}))

    def test_nslookup_leaves_out_the_server(self):
        answered = ("Server:\t\t192.168.2.1\nAddress:\t192.168.2.1:53\n\n"
                    "Name:\tcaptive.apple.com\nAddress: 192.168.2.1\n\n")
        refused = ("Server:\t\t192.168.2.1\nAddress:\t192.168.2.1:53\n\n"
                   "** server can't find captive.apple.com: NXDOMAIN\n")
        self.assertEqual(radio.nslookup_addresses(answered), ["192.168.2.1"])
        self.assertEqual(radio.nslookup_addresses(refused), [])


class AnsweringShell:
    """A root shell that answers each command line from a table."""

    def __init__(self, answers):
        self.answers = answers

    def text(self, command, timeout=120):
        rc, out = self.answers.get(command, (127, "not found"))
        return rc, out.strip()

    def must(self, command, timeout=120):
        rc, out = self.text(command)
        radio.require(rc == 0, f"{command}: exit {rc}")
        return out


IW_REG = "global\ncountry {}: DFS-ETSI\n\t(2402 - 2482 @ 40), (N/A, 20), (N/A)\n"


class CountryAndNetworkManager(unittest.TestCase):
    def answers(self, country_code, cmdline, domain):
        conf = "interface=wlan0\nssid=Box\n" + (f"country_code={country_code}\n" if country_code else "")
        return {"cat /etc/hostapd/hostapd.conf": (0, conf),
                "cat /boot/firmware/cmdline.txt": cmdline,
                "iw reg get": (0, IW_REG.format(domain))}

    def test_the_country_must_be_the_same_everywhere(self):
        pi = "console=tty1 root=PARTUUID=1-02 rootwait"
        cases = [
            ("SN", ("SN", (0, pi + " cfg80211.ieee80211_regdom=SN"), "SN"), None),
            ("SN", ("SN", (1, "No such file"), "SN"), None),  # no firmware layout
            ("", (None, (0, pi), "00"), None),
            ("SN", ("SN", (0, pi), "SN"), "cmdline.txt has"),
            ("SN", ("SN", (0, pi + " cfg80211.ieee80211_regdom=SN"), "00"), "domain 00"),
            ("SN", (None, (0, pi + " cfg80211.ieee80211_regdom=SN"), "SN"), "country_code none"),
            ("", ("SN", (0, pi), "SN"), "expected none"),
        ]
        for wanted, answers, failure in cases:
            with self.subTest(wanted=wanted, answers=answers):
                r = radio.Radio(AnsweringShell(self.answers(*answers)), "Box", None)
                if failure is None:
                    self.assertIn(wanted or "world", r.country(wanted))
                else:
                    with self.assertRaises(radio.Fail) as raised:
                        r.country(wanted)
                    self.assertIn(failure, str(raised.exception))

    def test_network_manager_leaves_wlan0_and_has_wifi_on(self):
        running = {"systemctl is-active NetworkManager": (0, "active"),
                   "nmcli radio wifi": (0, "enabled\n")}
        devices = "nmcli -t -f DEVICE,STATE device | tr : ="
        r = radio.Radio(AnsweringShell({**running, devices: (0, "eth0=connected\nwlan0=unmanaged\n")}),
                        "Box", None)
        self.assertEqual(r.network_manager(), "wlan0 unmanaged, WiFi enabled")
        managed = radio.Radio(AnsweringShell({**running, devices: (0, "wlan0=disconnected\n")}),
                              "Box", None)
        self.assertRaises(radio.Fail, managed.network_manager)
        off = radio.Radio(AnsweringShell({**running, devices: (0, "wlan0=unmanaged\n"),
                                          "nmcli radio wifi": (0, "disabled")}), "Box", None)
        self.assertRaises(radio.Fail, off.network_manager)
        stopped = radio.Radio(AnsweringShell({"systemctl is-active NetworkManager": (3, "inactive"),
                                              "test -d /etc/NetworkManager && echo present":
                                                  (0, "present")}), "Box", None)
        self.assertRaises(radio.Fail, stopped.network_manager)
        absent = radio.Radio(AnsweringShell({"systemctl is-active NetworkManager": (4, "inactive")}),
                             "Box", None)
        self.assertEqual(absent.network_manager(), "no NetworkManager on this image")

if __name__ == "__main__":
    unittest.main()
