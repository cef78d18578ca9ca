"""check-hotspot's web checks: every page the home page promises, asked
of the hotspot's web server with a real HTTP client, each card against the
fixture of the content the build's receipt says it chose."""

import re
import sys
from collections import Counter
from urllib.parse import unquote, urljoin, urlsplit

from . import TOP
from .browser import BrowserChecks
from .http import same_host, sha256
from .table import Fail, require

# What phones, tablets and laptops ask to find out whether a network is
# open or behind a sign-in page.
PROBES = (
    "http://connectivitycheck.gstatic.com/generate_204",
    "http://clients3.google.com/generate_204",
    "http://captive.apple.com/hotspot-detect.html",
    "http://www.msftconnecttest.com/connecttest.txt",
    "http://detectportal.firefox.com/success.txt",
    "http://nmcheck.gnome.org/check_network_status.txt",
)
APK_TYPE = "application/vnd.android.package-archive"
# The bundle's picture for a package without one of its own.
GENERIC_PICTURE = "package.svg"


def hostname_of(name):
    """The hotspot's host name, by the product's rule: blanks and "_" become
    "-", lower case, any byte but [a-z0-9-] becomes "-", no "-" at either
    end, at most 63 bytes, "hotspot" when nothing is left."""
    lowered = name.replace(" ", "_").replace("_", "-").lower()
    # Byte by byte, as the product does: a letter of two UTF-8 bytes gives "--".
    label = "".join(chr(b) if chr(b) in "abcdefghijklmnopqrstuvwxyz0123456789-" else "-"
                    for b in lowered.encode("utf-8"))
    label = label.strip("-")
    label = label[:63].strip("-")
    return label or "hotspot"


def bundle_tld():
    text = (TOP / "data" / "corvelle" / "group_vars" / "all").read_text()
    found = re.search(r"^tld:\s*[\"']?([^\"'\s#]+)", text, re.M)
    if not found:
        sys.exit("check-hotspot: no `tld` in data/corvelle/group_vars/all")
    return found.group(1)



def cards_of(choices, packages, fqdn):
    """(label, href, kind, data): one card per content of the receipt's
    choices, in the product's order; `packages` are the fixtures' catalog
    packages, a ZIM's or a site's card for each the build chose."""
    f, cards = fqdn, []
    if choices.edupi:
        cards.append(("EduPi", f"//edupi.{f}", "edupi", None))
    if choices.nomad:
        cards.append(("Nomad", f"//nomad.{f}", "apps", "nomad_zip"))
    if choices.mathews:
        cards.append(("Math Mathews", f"//mathews.{f}", "mathews", None))
    if choices.africatik:
        cards.append(("Africatik", f"//africatik.{f}", "apps", "africatik_all"))
    for lang in ("fr", "es", "en"):
        if lang in choices.wikifundi:
            cards.append((f"WikiFundi {lang}", f"//{lang}.wikifundi.{f}", "wikifundi", lang))
    if choices.aflatoun:
        lang = "fr" if choices.language == "fr" else None
        cards.append(("Aflatoun", f"//aflatoun.{f}" + (f"/go/{lang}" if lang else ""),
                      "aflatoun", lang))
    for lang in ("fr", "es", "en"):
        if lang in choices.kalite:
            cards.append((f"KA-Lite {lang}", f"//khanacademy.{f}/go/{lang}", "kalite", lang))
    for package in packages:
        if package["id"] in choices.packages:
            cards.append((f"{package['type'].upper()} {package['langid']}",
                          f"//quarn.{f}/{package['langid']}", package["type"], package))
    return cards


class Checks(BrowserChecks):
    def __init__(self, args, fixtures, choices, table, http, fqdn, work):
        self.args = args
        self.fx = fixtures
        self.choices = choices
        self.table = table
        self.http = http
        self.fqdn = fqdn
        self.work = work
        self.home = None
        self.generic = None

    # The home page and its branding.

    def check_home(self):
        answer = self.http.ok(f"http://{self.fqdn}/", "text/html")
        page = answer.page()
        self.home = (answer, page)
        name = self.args.name
        require(page.title.strip() == name, f"title {page.title.strip()!r}, expected {name!r}")
        require(page.shows(name), f"the page does not show {name!r}")
        return f"{answer.describe()}; title and heading {name!r}"

    def branding(self, what, kind, mime):
        require(self.home is not None, "no home page")
        answer, page = self.home
        facts = self.fx["branding"][what]
        urls = [url for url in (urljoin(answer.final_url, u) for u in page.resource(kind))
                if unquote(urlsplit(url).path).endswith("/" + what)]
        require(urls, f"the home page loads no {what} ({kind})")
        url = urls[0]
        require(same_host(url, self.fqdn), f"{url} is not on {self.fqdn}")
        got = self.http.ok(url, mime)
        require(sha256(got.body) == facts["sha256"],
                f"{got.describe()}: {len(got.body)} bytes, not the fixture's")
        detail = f"{urlsplit(url).path}: 200 {mime}, sha256 matches"
        if "rule" in facts:
            require(facts["rule"] in got.text, f"{url} lacks {facts['rule']!r}")
            detail += ", holds the rule"
        return detail

    def expected_cards(self):
        return cards_of(self.choices, self.fx["packages"], self.fqdn)

    @staticmethod
    def card_key(href):
        parts = urlsplit(urljoin("http://any/", href))
        return (parts.hostname or "", parts.path or "/")

    def page_cards(self):
        require(self.home is not None, "no home page")
        return [href for href, attrs in self.home[1].links
                if "card" in attrs.get("class", "").split()]

    def check_card_set(self):
        expected = Counter(self.card_key(href) for _, href, _, _ in self.expected_cards())
        found = Counter(self.card_key(href) for href in self.page_cards())
        missing = expected - found
        extra = found - expected
        show = lambda c: ", ".join(f"//{h}{p}" + (f" x{n}" if n > 1 else "")
                                   for (h, p), n in sorted(c.items()))
        require(not missing and not extra,
                "; ".join(filter(None, [missing and f"missing {show(missing)}",
                                        extra and f"unexpected or repeated {show(extra)}"])))
        return f"{sum(found.values())} cards, one per chosen content"

    def check_card(self, href, kind, data):
        on_page = {self.card_key(h): h for h in self.page_cards()} if self.home else {}
        link = on_page.get(self.card_key(href))
        note = "" if link else " (no such card: tried its expected address)"
        detail = getattr(self, f"card_{kind}")(link or href, data)
        return detail + note

    # Each card's picture: an app's own, a ZIM's illustration, the generic
    # one for a packaged site.

    def card_picture(self, href):
        """The address and attributes of the one picture of the card."""
        require(self.home is not None, "no home page")
        answer, page = self.home
        link = {self.card_key(h): h for h in self.page_cards()}.get(self.card_key(href))
        require(link, "no such card on the home page")
        images = page.card_pictures.get(link, [])
        require(len(images) == 1, f"{len(images)} pictures in the card, expected one")
        require(images[0].get("src"), "its picture has no address")
        return urljoin(answer.final_url, images[0]["src"]), images[0]

    def generic_picture(self):
        if self.generic is None:
            self.generic = self.http.ok(f"http://{self.fqdn}/pictures/{GENERIC_PICTURE}",
                                        "image/svg+xml").body
        return self.generic

    def check_card_picture(self, href, kind, data):
        url, attrs = self.card_picture(href)
        path = urlsplit(url).path
        require(same_host(url, self.fqdn), f"{url} is not on {self.fqdn}")
        require(attrs.get("alt") == "", f"alt {attrs.get('alt')!r}, expected an empty one")
        generic = self.generic_picture()
        if kind == "zim":
            facts = data.get("illustration")
            require(facts, "fixtures.json records no illustration for this ZIM: make the "
                           "fixtures again")
            got = self.http.ok(url)
            require(got.body != generic, f"{path}: the generic picture, not the ZIM's own")
            require(got.mime == "image/png", f"{got.describe()}, expected image/png")
            require(sha256(got.body) == facts["sha256"],
                    f"{path}: {len(got.body)} bytes, not the ZIM's illustration")
            return f"{path}: 200 image/png, the ZIM's own illustration (sha256 matches)"
        got = self.http.ok(url, "image/svg+xml")
        if kind == "site":
            require(got.body == generic, f"{path}: not the generic picture")
            return f"{path}: 200 image/svg+xml, the generic picture"
        require(got.body != generic, f"{path}: the generic picture, not the app's own")
        return f"{path}: 200 image/svg+xml, {len(got.body)} bytes, the app's own"

    def resources_load(self, answer, page):
        """Every style sheet, picture and script the page loads, resolved as a
        browser resolves it against the page's final address."""
        urls = sorted({urljoin(answer.final_url, u) for _, u in page.resources})
        broken = []
        for url in urls:
            got = self.http.get(url)
            if got.error or got.status != 200:
                broken.append(got.describe())
        require(not broken, f"the page's resources fail: {'; '.join(broken)}")
        return f"; its {len(urls)} resource(s) load" if urls else ""

    def download(self, answer, page, name, expected_sha, mime=None):
        href = page.link_to(name)
        require(href, f"{answer.final_url} does not link {name}")
        got = self.http.ok(urljoin(answer.final_url, href), mime)
        require(sha256(got.body) == expected_sha,
                f"{got.describe()}: {len(got.body)} bytes, not the fixture's {name}")
        return got

    def card_edupi(self, url, _):
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        files = self.fx["edupi_resources"]["files"]
        names = sorted({f["path"].split("/")[0] for f in files})
        missing = [n for n in names if not page.link_to(n) and not page.link_to(n + "/")]
        require(not missing, f"{answer.final_url} does not name {', '.join(missing)}")
        for f in files:
            if "/" not in f["path"]:
                self.download(answer, page, f["path"], f["sha256"])
        return f"{answer.describe()}; names {len(names)} resources, each downloads intact"

    def card_apps(self, url, key):
        facts = self.fx["contents"][key]
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        require(page.shows(facts["index_text"]),
                f"{answer.final_url} does not show {facts['index_text']!r}")
        apks = facts.get("apks") or [facts["apk"]]
        by_name = {f["path"].rsplit("/", 1)[-1]: f for f in facts["files"]}
        for apk in apks:
            self.download(answer, page, apk, by_name[apk]["sha256"], APK_TYPE)
        loaded = self.resources_load(answer, page)
        return (f"{answer.describe()}; shows {facts['index_text']!r}; {len(apks)} APK(s) "
                f"download as {APK_TYPE}, intact{loaded}")

    def card_mathews(self, url, _):
        facts = self.fx["contents"]["mathews_apk"]
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        self.download(answer, page, facts["apk"], facts["sha256"], APK_TYPE)
        return f"{answer.describe()}; lists {facts['apk']}, downloads as {APK_TYPE}, intact"

    def card_wikifundi(self, url, lang):
        text = self.fx["contents"][f"wikifundi_langpack_{lang}"]["text"]
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        require("<?php" not in answer.text, f"{answer.final_url} sends the PHP source")
        require(page.shows(text), f"{answer.final_url} does not show {text!r} "
                                  f"(title {page.title.strip()!r})")
        loaded = self.resources_load(answer, page)
        return f"{answer.describe()}; shows {text!r} (PHP ran){loaded}"

    def card_aflatoun(self, url, lang):
        facts = self.fx["contents"]["aflatoun_content"]
        text = facts["pages"][lang]["text"] if lang else facts["index_text"]
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        require(page.shows(text), f"{answer.final_url} does not show {text!r} "
                                  f"(title {page.title.strip()!r})")
        return f"{answer.describe()}; shows {text!r}"

    def card_kalite(self, url, lang):
        facts = self.fx["contents"][f"kalite_videos_{lang}"]
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        missing = [v for v in facts["videos"] if not page.link_to(v)]
        require(not missing, f"{answer.final_url} does not list {', '.join(missing)}")
        by_name = {f["path"]: f for f in facts["files"]}
        for video in facts["videos"]:
            self.download(answer, page, video, by_name[video]["sha256"], "video/mp4")
        return (f"{answer.describe()}; lists {len(facts['videos'])} videos, each downloads "
                f"as video/mp4, intact")

    def card_zim(self, url, package):
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        main_title = package["main_page"]["title"]
        require(page.title.strip() == main_title or page.shows(main_title),
                f"{answer.describe()}: no {main_title!r} (title {page.title.strip()!r})")
        article = package["article"]
        base = f"http://quarn.{self.fqdn}"
        langid = package["langid"]
        tried = []
        candidates = []
        href = page.link_to(article["path"])
        if href:
            candidates.append(("the main page's link", urljoin(answer.final_url, href)))
        candidates += [
            ("/content/", f"{base}/content/{langid}/{article['path']}"),
            ("/A/", f"{base}/{langid}/A/{article['path']}"),
            ("/book/", f"{base}/{langid}/{article['path']}"),
        ]
        for how, candidate in candidates:
            got = self.http.get(candidate)
            page_a = got.page() if got.status == 200 else None
            if (page_a and page_a.title.strip() == article["title"]
                    and page_a.shows(article["text"])):
                loaded = self.resources_load(answer, page)
                return (f"{answer.describe()}, main page {main_title!r}{loaded}; article "
                        f"{article['title']!r} reached by {how} "
                        f"({urlsplit(got.final_url).path})")
            tried.append(f"{how} {candidate}: " +
                         (got.describe() if not page_a else
                          f"200 but title {page_a.title.strip()!r}"))
        raise Fail(f"main page {main_title!r} shown, but the article {article['title']!r} "
                   f"is not reachable: {'; '.join(tried)}")

    def card_site(self, url, package):
        answer = self.http.ok(url, "text/html")
        page = answer.page()
        require(page.shows(package["index_text"]),
                f"{answer.describe()}: does not show {package['index_text']!r}")
        loaded = self.resources_load(answer, page)
        # Its links as a visitor follows them, then each file at its place.
        for href, _ in page.links:
            target = urljoin(answer.final_url, href)
            if same_host(target, f"quarn.{self.fqdn}"):
                self.http.ok(target)
        base = f"http://quarn.{self.fqdn}/{package['langid']}/"
        for f in package["files"]:
            got = self.http.ok(base + f["path"])
            require(sha256(got.body) == f["sha256"],
                    f"{got.describe()}: not the site's {f['path']}")
        return (f"{answer.describe()}; shows {package['index_text']!r}{loaded}, and its "
                f"links; its {len(package['files'])} files are intact at /{package['langid']}/")

    def check_probe(self, url):
        answer = self.http.ok(url)
        require(same_host(answer.final_url, self.fqdn) and urlsplit(answer.final_url).path == "/",
                f"{answer.describe()}: not the home page")
        require(answer.page().shows(self.args.name),
                f"{answer.describe()}: does not show {self.args.name!r}")
        return f"{answer.redirects} redirect(s) to {answer.final_url}: 200, the home page"

    def run_http(self, prefix=""):
        t = self.table
        t.check(f"{prefix}home page", self.check_home)
        t.check(f"{prefix}home page logo", self.branding, "logo.png", "img", "image/png")
        t.check(f"{prefix}home page style sheet", self.branding, "style.css", "stylesheet",
                "text/css")
        t.check(f"{prefix}home page favicon", self.branding, "favicon.png", "icon", "image/png")
        t.check(f"{prefix}home page cards", self.check_card_set)
        for label, href, kind, data in self.expected_cards():
            t.check(f"{prefix}card {label}", self.check_card, href, kind, data)
            t.check(f"{prefix}card {label} picture", self.check_card_picture, href, kind, data)
        for url in PROBES:
            t.check(f"{prefix}probe {urlsplit(url).hostname}", self.check_probe, url)

    # The browser.
