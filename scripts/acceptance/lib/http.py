"""check-hotspot's HTTP client: curl with every host name led to the
hotspot's web server, and what a browser would take from a page."""

import hashlib
import json
import os
import subprocess
import tempfile
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

from .table import require, short


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Answer:
    def __init__(self, url, status, content_type, final_url, redirects, body, error):
        self.url = url
        self.status = status
        self.content_type = content_type
        self.final_url = final_url
        self.redirects = redirects
        self.body = body
        self.error = error

    @property
    def mime(self):
        return (self.content_type or "").split(";")[0].strip().lower()

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def page(self):
        return Page(self.text)

    def describe(self):
        if self.error:
            return f"{self.url}: {self.error}"
        hops = f" after {self.redirects} redirect(s) to {self.final_url}" if self.redirects else ""
        return f"{self.url}: {self.status} {self.mime or 'no type'}{hops}"


class Http:
    """curl, with every host name led to the hotspot's web server, as its
    name server does for the hotspot's clients."""

    def __init__(self, port, work):
        self.port = port
        self.work = work

    def get(self, url, timeout=60):
        if url.startswith("//"):
            url = "http:" + url
        fd, body_file = tempfile.mkstemp(dir=self.work, prefix="body-")
        os.close(fd)
        try:
            result = subprocess.run(
                ["curl", "-sS", "-L", "--max-redirs", "10", "--noproxy", "*",
                 "--connect-to", f"::127.0.0.1:{self.port}", "--max-time", str(timeout),
                 "-o", body_file, "-w", "%{json}", url],
                capture_output=True, text=True, timeout=timeout + 30)
            body = Path(body_file).read_bytes()
        finally:
            os.unlink(body_file)
        try:
            info = json.loads(result.stdout)
        except ValueError:
            info = {}
        error = None
        if result.returncode != 0:
            error = f"curl failed ({result.returncode}): {short(result.stderr)}"
        return Answer(url, int(info.get("http_code") or 0), info.get("content_type"),
                      info.get("url_effective") or url, int(info.get("num_redirects") or 0),
                      body, error)

    def ok(self, url, mime=None, timeout=60):
        """The answer, which must end at 200 (and be of `mime`)."""
        answer = self.get(url, timeout)
        require(answer.error is None and answer.status == 200, answer.describe())
        if mime is not None:
            require(answer.mime == mime, f"{answer.describe()}, expected {mime}")
        return answer


class Page(HTMLParser):
    """What a browser would take from an HTML page: its title, its visible
    text, its links and what it loads."""

    def __init__(self, html):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.chunks = []
        self.links = []      # every <a href>: (href, attributes)
        self.resources = []  # what the page loads: (tag, url)
        self.card_pictures = {}  # a card's href: the attributes of each <img> in it
        self._card = None
        self._in = []
        self.feed(html)
        self.close()
        self.text = " ".join(" ".join(self.chunks).split())

    def handle_starttag(self, tag, attrs):
        a = {k: v or "" for k, v in attrs}
        if tag in ("title", "script", "style"):
            self._in.append(tag)
        if tag == "a" and "href" in a:
            self.links.append((a["href"], a))
            if "card" in a.get("class", "").split():
                self._card = a["href"]
                self.card_pictures.setdefault(self._card, [])
        if tag == "img" and self._card is not None:
            self.card_pictures[self._card].append(a)
        elif tag == "link" and a.get("href"):
            rel = a.get("rel", "").lower().split()
            if {"stylesheet", "icon", "shortcut", "apple-touch-icon"} & set(rel):
                self.resources.append((f"link {' '.join(rel)}", a["href"]))
        elif tag in ("img", "script", "iframe", "video", "audio", "source") and a.get("src"):
            self.resources.append((tag, a["src"]))

    def handle_endtag(self, tag):
        if tag == "a":
            self._card = None
        if tag in self._in:
            self._in.remove(tag)

    def handle_data(self, data):
        if "title" in self._in:
            self.title += data
        elif not self._in:
            self.chunks.append(data)

    def shows(self, text):
        return " ".join(text.split()) in self.text

    def resource(self, kind):
        return [url for tag, url in self.resources if kind in tag.split()]

    def link_to(self, name):
        """The first link whose path ends with `name` (unquoted)."""
        for href, _ in self.links:
            path = unquote(urlsplit(href).path)
            if path == name or path.endswith("/" + name):
                return href
        return None


def same_host(url, host):
    return (urlsplit(url).hostname or "").lower() == host


def on_site(url, fqdn):
    """Whether the address is the hotspot's or one of its services'."""
    host = (urlsplit(url).hostname or "").lower()
    return host == fqdn or host.endswith("." + fqdn)
