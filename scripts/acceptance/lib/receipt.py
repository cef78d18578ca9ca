"""The choices of a build as its receipt records them: NAME.receipt.json
beside the image (the same document as hotspot-receipt.json on its data
partition, plus the image's size and SHA-256)."""

import json
from dataclasses import dataclass
from pathlib import Path

from .table import require


class ReceiptError(Exception):
    """A receipt that cannot be read, or one without a choice it must hold."""


@dataclass(frozen=True)
class Choices:
    name: str
    language: str
    timezone: str
    wifi_country: str
    wifi_password_set: bool
    admin_login: str
    custom_branding: bool
    edupi: bool
    nomad: bool
    mathews: bool
    africatik: bool
    packages: tuple
    kalite: tuple
    wikifundi: tuple
    aflatoun: tuple

    def has_content(self):
        return any((self.edupi, self.nomad, self.mathews, self.africatik, self.packages,
                    self.kalite, self.wikifundi, self.aflatoun))


def beside(image):
    """The receipt the product writes beside an image: NAME.receipt.json."""
    image = Path(image)
    return image.with_name(image.stem + ".receipt.json")


def _field(document, where, key, kind):
    value = document.get(key)
    if not isinstance(value, kind):
        kinds = {str: "text", bool: "true or false", list: "a list", dict: "an object"}
        raise ReceiptError(f"{where}{key} is {json.dumps(value)}, not {kinds[kind]}")
    return value


def _names(document, where, key):
    values = _field(document, where, key, list)
    if not all(isinstance(v, str) for v in values):
        raise ReceiptError(f"{where}{key} holds something other than text")
    return tuple(values)


def choices_of(document):
    """The choices of a receipt's JSON document."""
    if not isinstance(document, dict):
        raise ReceiptError("not a JSON object")
    c = _field(document, "", "choices", dict)
    content = _field(c, "choices.", "content", dict)
    w = "choices.content."
    return Choices(
        name=_field(c, "choices.", "name", str),
        language=_field(c, "choices.", "language", str),
        timezone=_field(c, "choices.", "timezone", str),
        wifi_country=_field(c, "choices.", "wifi_country", str),
        wifi_password_set=_field(c, "choices.", "wifi_password_set", bool),
        admin_login=_field(c, "choices.", "admin_login", str),
        custom_branding=_field(c, "choices.", "custom_branding", bool),
        edupi=_field(content, w, "edupi", bool),
        nomad=_field(content, w, "nomad", bool),
        mathews=_field(content, w, "mathews", bool),
        africatik=_field(content, w, "africatik", bool),
        packages=_names(content, w, "packages"),
        kalite=_names(content, w, "kalite_languages"),
        wikifundi=_names(content, w, "wikifundi_languages"),
        aflatoun=_names(content, w, "aflatoun_languages"))


def read_choices(path):
    path = Path(path)
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise ReceiptError(f"no receipt {path}") from None
    except ValueError as e:
        raise ReceiptError(f"{path} is not JSON: {e}") from None
    try:
        return choices_of(document)
    except ReceiptError as e:
        raise ReceiptError(f"{path}: {e}") from None


def mismatches(choices, asked, package_ids):
    """How the receipt's choices differ from what the run asked for: `asked`
    holds the choices the check was told (name, admin_login,
    wifi_password_set, wifi_country when known) and `content`, "full" for a
    build of every kind of content with every package of `package_ids`,
    "none" for one without content."""
    problems = []
    for key in ("name", "admin_login", "wifi_password_set", "wifi_country"):
        if key in asked and getattr(choices, key) != asked[key]:
            problems.append(f"{key} {json.dumps(getattr(choices, key))}, "
                            f"asked {json.dumps(asked[key])}")
    kinds = ("edupi", "nomad", "mathews", "africatik", "kalite", "wikifundi", "aflatoun")
    if asked["content"] == "none":
        chosen = [k for k in kinds + ("packages",) if getattr(choices, k)]
        if chosen:
            problems.append(f"content chosen ({', '.join(chosen)}), asked none")
    else:
        left_out = [k for k in kinds if not getattr(choices, k)]
        if left_out:
            problems.append(f"no {', '.join(left_out)}, asked every kind of content")
        missing = sorted(set(package_ids) - set(choices.packages))
        extra = sorted(set(choices.packages) - set(package_ids))
        if missing:
            problems.append(f"packages {', '.join(missing)} missing")
        if extra:
            problems.append(f"packages {', '.join(extra)} not among the fixtures'")
    return problems


def require_none(problems):
    """A check's failure listing the mismatches, if any."""
    require(not problems, "the receipt's choices differ: " + "; ".join(problems))
