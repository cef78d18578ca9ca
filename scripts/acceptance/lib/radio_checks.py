"""check-hotspot's radio checks: the hotspot joined over WiFi as a phone
would (radio.py), the client's tools (client_debs.py) installed into the
check boot's copy only."""

import json
import shlex
from urllib.parse import urljoin, urlsplit

import client_debs
import radio

from .http import Answer, Http
from .table import require, short
from .web import Checks


class RadioHttp:
    """curl in the guest's client namespace: every name resolved by the
    name server the DHCP lease gave, every byte through the radio."""

    port = None

    def __init__(self, shell):
        self.shell = shell

    def get(self, url, timeout=60):
        if url.startswith("//"):
            url = "http:" + url
        w = radio.WORK
        curl = radio.in_client(
            f"curl -sS -L --max-redirs 10 --noproxy '*' --max-time {timeout} "
            f"-o {w}/body -w '%{{json}}' {shlex.quote(url)}")
        # The status, curl's facts, its errors (one line), then the body as it came.
        rc, out = self.shell.run(f"rm -f {w}/body; {curl} > {w}/info 2> {w}/err; "
                                 f"echo $?; cat {w}/info; echo; tr '\\n' ' ' < {w}/err; echo; "
                                 f"cat {w}/body 2>/dev/null", timeout + 30)
        status, info, err, body = (out.split(b"\n", 3) + [b"", b"", b""])[:4]
        try:
            facts = json.loads(info)
        except ValueError:
            facts = {}
        error = None
        if rc != 0 or status.strip() != b"0":
            error = (f"curl in the client namespace failed ({status.decode().strip() or rc}): "
                     f"{short(err.decode('utf-8', 'replace'))}")
        return Answer(url, int(facts.get("http_code") or 0), facts.get("content_type"),
                      facts.get("url_effective") or url, int(facts.get("num_redirects") or 0),
                      body, error)

    ok = Http.ok


def install_client(guest, shell, cache):
    """The client's tools (client_debs.TOOLS) into the check boot's copy."""
    release = radio.os_release(shell.must("cat /etc/os-release")).get("VERSION_CODENAME")
    require(release, "no VERSION_CODENAME in the guest's /etc/os-release")
    status = shell.must("cat /var/lib/dpkg/status")
    debs = client_debs.fetch(release, status, cache / release)
    if not debs:
        return f"{release}: the guest has them all already"
    folder = "/tmp/client-debs"
    made = guest.ssh(f"rm -rf {folder} && mkdir -p {folder}")
    require(made.returncode == 0, f"cannot make {folder}: {short(made.stderr)}")
    guest.copy_in(debs, folder)
    # The packages' services stay stopped: the client runs its own.
    shell.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", "755")
    try:
        shell.must(f"dpkg -i {folder}/*.deb", timeout=900)
    finally:
        shell.text("rm -f /usr/sbin/policy-rc.d")
    return (f"{release}: {len(debs)} package(s) from {client_debs.MIRROR} "
            f"({', '.join(d.name.split('_')[0] for d in debs)}) installed "
            f"into the check boot's copy")


def radio_checks(table, guest, args, fixtures, choices, fqdn, work, linked):
    """The hotspot joined over the radio. Every line passes or fails: a step
    whose predecessor failed fails as not tried. `linked` are the addresses
    the home page's cards link to, as the port-forward checks found them."""
    failed = []
    shell = None

    def step(name, function, needs):
        missing = [n for n in needs if n in failed]
        if missing:
            table.add("FAIL", name, f"not tried: {missing[0]} failed")
            ok = False
        else:
            ok = table.check(name, function)
        if not ok:
            failed.append(name)

    def open_shell():
        nonlocal shell
        shell = radio.RootShell(guest.ssh_argv(), guest.password)
        return "one root shell over SSH for the radio steps (sudo asked once)"

    checks = Checks(args, fixtures, choices, table, None, fqdn, work)
    services = sorted({radio_host(href) for _, href, _, _ in checks.expected_cards()}
                      | {radio_host(href) for href in linked})
    r = None
    try:
        SHELL, TOOLS, CLIENT, JOINED, LEASE = ("radio: root shell", "radio: client's tools",
                                               "radio: client namespace", "radio: association",
                                               "radio: DHCP")
        step(SHELL, open_shell, [])
        if shell:
            r = radio.Radio(shell, args.ssid, args.wifi_pwd)
        cache = args.report.parent / "client-debs"
        step(TOOLS, lambda: install_client(guest, shell, cache), [SHELL])
        step("radio: hostapd beaconing", lambda: r.hostapd(), [SHELL])
        step("radio: wlan0 access point", lambda: r.access_point(), [SHELL, TOOLS])
        step("radio: security", lambda: r.security(), [SHELL])
        step("radio: WLAN country", lambda: r.country(args.wifi_country or ""), [SHELL, TOOLS])
        step("radio: NetworkManager", lambda: r.network_manager(), [SHELL])
        step(CLIENT, lambda: r.client(), [SHELL, TOOLS])
        step("radio: scan", lambda: r.scan(), [CLIENT])
        if args.wifi_pwd is not None:
            step("radio: wrong passphrase refused", lambda: r.wrong_passphrase(), [CLIENT])
        step(JOINED, lambda: r.associate(), [CLIENT])
        step(LEASE, lambda: r.lease(), [JOINED])
        step("radio: DNS home page name", lambda: r.names([fqdn]), [LEASE])
        if services:
            step("radio: DNS service names", lambda: r.names(services), [LEASE])
        step("radio: DNS arbitrary names", lambda: r.names(list(radio.ARBITRARY)), [LEASE])
        if LEASE in failed:
            table.add("FAIL", "radio: HTTP", f"not tried: {LEASE} failed")
        else:
            checks.http = RadioHttp(shell)
            checks.run_http(prefix="radio: ")
    finally:
        if shell:
            shell.close()


def radio_host(href):
    return urlsplit(urljoin("http://any/", href)).hostname

