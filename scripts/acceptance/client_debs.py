"""The WiFi client's tools for the check boot's copy of a hotspot image:
Debian's armhf packages of the guest's release, fetched on this machine with
the dependencies the guest lacks, kept in a cache folder for the next run.

The resolution is deliberately simple, as the guest is a plain Debian
system: Depends and Pre-Depends, the first alternative of each "|", versions
and architecture qualifiers ignored, a virtual name satisfied by whatever
provides it (installed first, then the first package of the archive).
"""

import hashlib
import lzma
import os
import re
import time
import urllib.request
from pathlib import Path

MIRROR = "http://deb.debian.org/debian"
TOOLS = ("wpasupplicant", "iw", "busybox", "curl")
# The archive's index changes a few times a day; a day-old copy still names
# files the mirror has.
INDEX_MAX_AGE = 12 * 3600


def stanzas(text):
    """The paragraphs of a Debian control file (Packages, dpkg's status) as
    dicts; continuation lines are joined to their field.

      Package: iw
      Depends: libc6 (>= 2.34), libnl-3-200 (>= 3.2.7), libnl-genl-3-200
      Filename: pool/main/i/iw/iw_6.9-1_armhf.deb
    """
    for block in re.split(r"\n\s*\n", text):
        fields, last = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and last:
                fields[last] += "\n" + line.strip()
            elif ":" in line:
                last, value = line.split(":", 1)
                fields[last] = value.strip()
        if "Package" in fields:
            yield fields


def relation_names(value):
    """The package names a Depends-like field needs: the first alternative
    of each, without version or architecture."""
    names = []
    for part in value.split(","):
        first = part.split("|")[0].strip()
        name = re.split(r"[\s(:\[<]", first, 1)[0]
        if name:
            names.append(name)
    return names


def installed_names(status_text):
    """What dpkg's status file says is installed, and the virtual names
    those packages provide."""
    names = set()
    for fields in stanzas(status_text):
        if fields.get("Status", "").split()[-1:] != ["installed"]:
            continue
        names.add(fields["Package"])
        names.update(relation_names(fields.get("Provides", "")))
    return names


class Archive:
    """One release's Packages index: real packages by name, and who provides
    each virtual name."""

    def __init__(self, packages_text):
        self.packages, self.providers = {}, {}
        for fields in stanzas(packages_text):
            self.packages.setdefault(fields["Package"], fields)
            for virtual in relation_names(fields.get("Provides", "")):
                self.providers.setdefault(virtual, []).append(fields["Package"])

    def closure(self, wanted, installed):
        """The stanzas of `wanted` and everything they need that `installed`
        lacks, each once, in the order first met. A name nothing gives is an
        error: dpkg would refuse the set."""
        chosen, order, queue = set(), [], list(wanted)
        while queue:
            name = queue.pop(0)
            if name in installed or name in chosen:
                continue
            if name not in self.packages:
                givers = self.providers.get(name)
                if not givers:
                    raise LookupError(f"no package is or provides {name}")
                if any(g in installed or g in chosen for g in givers):
                    continue
                name = givers[0]
                if name in chosen:
                    continue
            chosen.add(name)
            fields = self.packages[name]
            order.append(fields)
            for field in ("Pre-Depends", "Depends"):
                queue.extend(relation_names(fields.get(field, "")))
        return order


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def download(url, target):
    partial = target.with_name(target.name + ".part")
    with urllib.request.urlopen(url, timeout=120) as answer, open(partial, "wb") as out:
        while block := answer.read(1 << 20):
            out.write(block)
    os.replace(partial, target)


def index_text(release, cache, mirror=MIRROR):
    """The release's armhf Packages index, from the cache when it is recent."""
    path = cache / "Packages.xz"
    if not path.is_file() or time.time() - path.stat().st_mtime > INDEX_MAX_AGE:
        download(f"{mirror}/dists/{release}/main/binary-armhf/Packages.xz", path)
    return lzma.decompress(path.read_bytes()).decode("utf-8", "replace")


def fetch(release, status_text, cache, mirror=MIRROR, wanted=TOOLS):
    """The .deb files of `wanted` and their missing dependencies, in the
    cache folder; a cached file is used only when its digest is the index's.
    Returns their paths."""
    cache = Path(cache)
    cache.mkdir(parents=True, exist_ok=True)
    archive = Archive(index_text(release, cache, mirror))
    paths = []
    for fields in archive.closure(wanted, installed_names(status_text)):
        path = cache / Path(fields["Filename"]).name
        if not (path.is_file() and sha256_of(path) == fields.get("SHA256")):
            download(f"{mirror}/{fields['Filename']}", path)
            if sha256_of(path) != fields.get("SHA256"):
                path.unlink()
                raise ValueError(f"{fields['Filename']}: not the digest the index gives")
        paths.append(path)
    return paths
