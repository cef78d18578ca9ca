"""check-hotspot's browser checks: headless Chromium driven over its
DevTools pipe, every request sent to the hotspot's web server as its proxy,
loads the home page as a phone's and as a laptop's screen; its net log
shows what the page loaded, the page itself what was shown."""

import base64
import fcntl
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from urllib.parse import urlsplit

from .http import on_site
from .table import Fail, require, short

BROWSER_SIZES = (("phone", 412, 915), ("laptop", 1366, 768))


class BrowserChecks:
    """The browser's half of the checks (web.Checks): the home page as a
    browser shows it, against the cards the build chose."""

    def run_browser(self, chromium):
        for name, width, height in BROWSER_SIZES:
            label = f"browser {name} {width}x{height}"
            started = time.monotonic()
            try:
                seen = self.browse(chromium, name, width, height)
            except (KeyboardInterrupt, SystemExit):
                raise
            except Exception as e:
                self.table.add("FAIL", label, f"{type(e).__name__}: {short(e, 400)}"
                               if not isinstance(e, Fail) else str(e),
                               time.monotonic() - started)
                continue
            # The page's load is counted on its first line.
            self.table.check(f"{label}: network", self.browser_network, seen,
                             spent=time.monotonic() - started)
            self.table.check(f"{label}: page", self.browser_page, seen)
            self.table.check(f"{label}: card pictures", self.browser_pictures, seen)
            self.table.check(f"{label}: branding style", self.browser_style, seen)
            self.table.check(f"{label}: fits the width", self.browser_width, seen)

    def browse(self, chromium, name, width, height):
        """Loads the home page through the hotspot and keeps what the browser
        made of it: the page's state, a screenshot and the net log."""
        report = self.args.report
        png = report / f"home-{name}.png"
        netlog = report / f"netlog-{name}.json"
        for old in (png, netlog):
            old.unlink(missing_ok=True)
        profile = tempfile.mkdtemp(dir=self.work, prefix=f"chromium-{name}-")
        argv = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                # The address is plain http on purpose: no first try over https.
                "--disable-features=HttpsUpgrades",
                f"--user-data-dir={profile}", f"--proxy-server=http://127.0.0.1:{self.http.port}",
                f"--log-net-log={netlog}", f"--window-size={width},{height}",
                "--remote-debugging-pipe", "about:blank"]
        url = f"http://{self.fqdn}/"
        browser = DevTools(argv, report / f"chromium-{name}.log")
        try:
            session = browser.open_page()
            browser.call("Page.enable", session=session)
            browser.call("Page.setLifecycleEventsEnabled", {"enabled": True}, session)
            # The window's size is not quite the page's: the screen is set
            # as a phone's or a laptop's, a phone's following the page's
            # viewport tag as phones do.
            browser.call("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1,
                "mobile": name == "phone"}, session)
            navigation = browser.call("Page.navigate", {"url": url}, session)
            require(not navigation.get("errorText"),
                    f"{url} did not load: {navigation.get('errorText')}")
            browser.wait_event("Page.loadEventFired", session, 120)
            # The icon is asked for after the load: wait for the network to
            # settle, though not for ever.
            browser.wait_event("Page.lifecycleEvent", session, 15,
                               lambda p: p.get("name") == "networkIdle")
            selector, prop, _ = branding_rule(self.fx)
            state = browser.evaluate(
                PAGE_STATE.replace("STYLE", json.dumps([selector, prop]))
                .replace("SCREEN", str(width)), session)
            shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
            png.write_bytes(base64.b64decode(shot["data"]))
            browser.close()
        finally:
            browser.end()
            shutil.rmtree(profile, ignore_errors=True)
        return {"name": name, "size": (width, height), "png": png, "netlog": netlog,
                "state": state}

    def browser_network(self, seen):
        requests, ignored = read_net_log(seen["netlog"])
        require(requests, f"{seen['netlog'].name} records no request of the page")
        foreign = sorted({u for u, _, _ in requests if not on_site(u, self.fqdn)})
        failed = sorted({f"{u} ({why or status or 'no answer'})" for u, status, why in requests
                         if why or status is None or status >= 400})
        require(not foreign, f"loads from elsewhere: {', '.join(foreign)}")
        require(not failed, f"failed: {', '.join(failed)}")
        loaded = sorted({urlsplit(u).path for u, _, _ in requests})
        return (f"{len(requests)} request(s) of the page, all on {self.fqdn}, none failed "
                f"({', '.join(loaded)}); {ignored} of the browser's own ignored")

    def browser_page(self, seen):
        state, png = seen["state"], seen["png"]
        require(png_size(png) == seen["size"],
                f"{png.name} is {png_size(png)}, expected {seen['size']}")
        require(state["title"] == self.args.name, f"title {state['title']!r}")
        expected = len(self.expected_cards())
        require(state["cards"] == expected, f"{state['cards']} cards shown, {expected} expected")
        hidden = [i["src"] for i in state["images"] if not i["shown"]]
        require(state["images"], "no picture on the page")
        require(not hidden, f"pictures not shown: {', '.join(hidden)}")
        return (f"title {state['title']!r}, {state['cards']} cards, {len(state['images'])} "
                f"picture(s) shown; screenshot {png.name}")

    def browser_pictures(self, seen):
        """Every card shows a loaded picture at its fixed size; a ZIM's card
        draws its illustration (the fixture's colour in its corner, where
        the generic picture is transparent)."""
        shown = {self.card_key(c["href"]): c for c in seen["state"]["cardPictures"]}
        problems, zims = [], 0
        for label, href, kind, data in self.expected_cards():
            card = shown.get(self.card_key(href))
            if card is None or card["src"] is None:
                problems.append(f"{label}: no picture")
                continue
            if card["natural"] <= 0:
                problems.append(f"{label}: {card['src']} did not load")
                continue
            if (round(card["width"]), round(card["height"])) != (48, 48):
                problems.append(f"{label}: shown {card['width']}x{card['height']} px, not 48x48")
            if kind == "zim":
                want = css_colour(data["illustration"]["colour"])
                corner = card["corner"]
                got = (f"rgba{tuple(corner)}" if isinstance(corner, list) else str(corner))
                if not (isinstance(corner, list) and corner[3] == 255 and
                        close_colour(corner, want)):
                    problems.append(f"{label}: draws {got} in its corner, not its "
                                    f"illustration's {want} ({card['src']})")
                zims += 1
        require(not problems, "; ".join(problems))
        return (f"{len(shown)} card pictures loaded, shown 48x48; {zims} ZIM card(s) draw "
                f"their own illustration")

    def browser_style(self, seen):
        selector, prop, value = branding_rule(self.fx)
        got, want = seen["state"]["style"], css_colour(value)
        require(got is not None, f"no {selector} on the page")
        require(got == want, f"{selector} {prop} is {got}, the branding style sheet says "
                             f"{value} ({want}): another rule wins")
        return f"{selector} {prop} is {got}, as the branding style sheet says"

    def browser_width(self, seen):
        # Against the screen's width: a phone's browser widens its window to
        # the page and shrinks it all to fit.
        state, screen = seen["state"], seen["size"][0]
        require(state["scrollWidth"] <= screen,
                f"the page is {state['scrollWidth']} px wide on a {screen} px screen: it "
                f"scrolls sideways or shrinks ({state['widest'] or 'no element'} overflows)")
        return f"{state['scrollWidth']} px wide on a {screen} px screen"


# What the browser made of the home page; STYLE is the selector and the
# property whose computed value is wanted, SCREEN the screen's width.
PAGE_STATE = """(() => {
  const [selector, property] = STYLE;
  const styled = document.querySelector(selector);
  let widest = '';
  for (const el of document.body.querySelectorAll('*')) {
    const right = el.getBoundingClientRect().right;
    if (right > SCREEN + 0.5) {
      widest = el.tagName.toLowerCase() + ' ends at ' + Math.round(right) + ' px';
      break;
    }
  }
  return {
    title: document.title,
    cards: document.querySelectorAll('a.card').length,
    images: [...document.images].map(i => ({
      src: i.currentSrc || i.src,
      shown: i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width > 0,
    })),
    cardPictures: [...document.querySelectorAll('a.card')].map(a => {
      const img = a.querySelector('img');
      if (!img) return {href: a.getAttribute('href'), src: null};
      const box = img.getBoundingClientRect();
      let corner;
      try {
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 48;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0, 48, 48);
        corner = [...context.getImageData(2, 2, 1, 1).data];
      } catch (e) {
        corner = String(e);
      }
      return {href: a.getAttribute('href'), src: img.currentSrc || img.src,
              natural: img.naturalWidth, width: box.width, height: box.height, corner};
    }),
    style: styled ? getComputedStyle(styled).getPropertyValue(property) : null,
    scrollWidth: document.documentElement.scrollWidth,
    widest,
  };
})()"""


def branding_rule(fixtures):
    """The fixture's rule: (selector, property, value)."""
    rule = fixtures["branding"]["style.css"]["rule"]
    found = re.match(r"\s*([^{]+?)\s*\{\s*([\w-]+)\s*:\s*([^;}]+?)\s*;?\s*\}", rule)
    if not found:
        raise Fail(f"cannot read the fixture's rule {rule!r}")
    return found.groups()


def close_colour(rgba, css):
    """Whether a drawn pixel is the rgb(r, g, b) colour, give or take the
    rounding of the browser's colour handling."""
    found = re.fullmatch(r"rgb\((\d+), (\d+), (\d+)\)", css)
    return bool(found) and all(abs(int(v) - c) <= 3 for v, c in zip(found.groups(), rgba))


def css_colour(value):
    """A colour as getComputedStyle gives it: #rgb and #rrggbb to rgb(r, g, b)."""
    value = value.strip()
    found = re.fullmatch(r"#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})", value)
    if not found:
        return value
    digits = found.group(1)
    if len(digits) == 3:
        digits = "".join(c * 2 for c in digits)
    r, g, b = (int(digits[i:i + 2], 16) for i in (0, 2, 4))
    return f"rgb({r}, {g}, {b})"


class DevTools:
    """Chromium driven through its DevTools protocol on the pipe that
    --remote-debugging-pipe opens: commands on its fd 3, answers and events
    on its fd 4, each message JSON ended by a NUL byte."""

    def __init__(self, argv, log_file):
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        # The child's ends above 9, so that placing them at 3 and 4 never
        # meets one of them; bash then puts them there.
        child_in, child_out = (fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_r, from_w))
        os.close(to_r)
        os.close(from_w)
        place = (f"exec 3<&{child_in} 4>&{child_out} {child_in}<&- {child_out}>&-; "
                 'exec "$@"')
        self.log = open(log_file, "wb")
        # A session of its own: the browser's helpers end with it if killed.
        self.process = subprocess.Popen(["bash", "-c", place, "bash", *argv],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT,
                                        pass_fds=(child_in, child_out), start_new_session=True)
        os.close(child_in)
        os.close(child_out)
        self.send_fd, self.recv_fd = to_w, from_r
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Fail("the browser did not answer in time")
            ready, _, _ = select.select([self.recv_fd], [], [], min(left, 1))
            if ready:
                chunk = os.read(self.recv_fd, 65536)
                if not chunk:
                    raise Fail(f"the browser ended ({self.process.poll()})")
                self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.send_fd, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise Fail(f"{method}: {answer['error'].get('message')}")
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def wait_event(self, method, session, timeout, accept=lambda params: True):
        """Waits for the event; a wait that times out is not an error."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if (event["method"] == method and event.get("sessionId") == session
                        and accept(event.get("params", {}))):
                    self.events.remove(event)
                    return event
            try:
                answer = self._message(deadline)
            except Fail:
                if time.monotonic() >= deadline:
                    return None
                raise
            if "method" in answer:
                self.events.append(answer)

    def open_page(self):
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next((t for t in targets if t["type"] == "page"), None)
        require(page, "the browser opened no page")
        return self.call("Target.attachToTarget", {"targetId": page["targetId"],
                                                   "flatten": True})["sessionId"]

    def evaluate(self, expression, session):
        result = self.call("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise Fail(f"script failed: {short(result['exceptionDetails'])}")
        return result["result"]["value"]

    def close(self):
        """Ends the browser as a user would, so that it writes its net log out."""
        try:
            self.call("Browser.close", timeout=30)
        except Fail:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass

    def end(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        for fd in (self.send_fd, self.recv_fd):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()


def png_size(path):
    head = path.read_bytes()[:24]
    require(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name} is not a PNG")
    return struct.unpack(">II", head[16:24])


def read_net_log(path):
    """The page's requests in a Chromium net log, and how many of the
    browser's own (its clock, updates, accounts) were left out: (url, last
    HTTP status or None, failure) for each address a request went to,
    redirects included. The page's are its main frame's and those with the
    page for initiator. A log cut short at the browser's exit is read up to
    its last whole event."""
    require(path.is_file(), f"no net log {path.name}")
    raw = path.read_text(encoding="utf-8", errors="replace").rstrip()
    try:
        log = json.loads(raw)
    except ValueError:
        cut = raw.rstrip(",\n ")
        cut = cut[:cut.rfind("}") + 1]
        log = json.loads(cut + "]}")
    constants = log["constants"]
    event_names = {v: k for k, v in constants["logEventTypes"].items()}
    source_names = {v: k for k, v in constants["logSourceType"].items()}
    phases = {v: k for k, v in constants["logEventPhase"].items()}
    error_names = {v: k for k, v in constants.get("netError", {}).items()}
    requests = {}
    for event in log.get("events", []):
        source = event.get("source", {})
        if source_names.get(source.get("type")) != "URL_REQUEST":
            continue
        kind = event_names.get(event.get("type"), "")
        params = event.get("params") or {}
        request = requests.setdefault(source.get("id"), {"page": None, "hops": []})
        hops = request["hops"]
        if kind == "URL_REQUEST_START_JOB" and phases.get(event.get("phase")) == "PHASE_BEGIN":
            if request["page"] is None:
                request["page"] = (params.get("request_type") in ("main frame", "sub frame")
                                   or params.get("initiator", "not an origin")
                                   != "not an origin")
            hops.append([params.get("url"), None, ""])
        elif kind == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" and hops:
            headers = params.get("headers") or []
            found = re.match(r"HTTP/\S+ (\d{3})", headers[0] if headers else "")
            if found:
                hops[-1][1] = int(found.group(1))
        elif hops and isinstance(params.get("net_error"), int) and params["net_error"] < 0:
            code = params["net_error"]
            # An aborted request was one the page no longer wanted.
            if error_names.get(code, "") != "ERR_ABORTED":
                hops[-1][2] = error_names.get(code, str(code))
    page = [tuple(h) for r in requests.values() if r["page"] for h in r["hops"] if h[0]]
    ignored = sum(1 for r in requests.values() if r["hops"] and not r["page"])
    return page, ignored
