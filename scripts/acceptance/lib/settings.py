"""The settings the product runs with in an acceptance run, read from the
run's own settings file, never from the product's sources: the file named by
QUARN_HOTSPOT_SETTINGS, else the one the run script writes,
ACCEPTANCE_DIR/settings.json (default build-acceptance/ at the top of the
tree)."""

import json
import os
from pathlib import Path

from . import TOP


class SettingsError(Exception):
    """No settings file, or one without a setting the scripts need."""


def settings_file():
    named = os.environ.get("QUARN_HOTSPOT_SETTINGS")
    if named:
        return Path(named)
    return Path(os.environ.get("ACCEPTANCE_DIR") or TOP / "build-acceptance") / "settings.json"


def read_settings(keys, path=None):
    """The values of `keys`, each a string the file must name."""
    path = Path(path or settings_file())
    keys = tuple(keys)
    hint = (f"point QUARN_HOTSPOT_SETTINGS to a settings file naming {' and '.join(keys)} "
            "(the acceptance run writes one as ACCEPTANCE_DIR/settings.json)")
    try:
        values = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise SettingsError(f"no settings file {path}: {hint}") from None
    except ValueError as e:
        raise SettingsError(f"{path} is not JSON: {e}") from None
    if not isinstance(values, dict):
        raise SettingsError(f"{path} is not a JSON object")
    missing = [k for k in keys if not isinstance(values.get(k), str) or not values[k]]
    if missing:
        raise SettingsError(f"{path} does not name {' and '.join(missing)}; {hint}")
    return [values[k] for k in keys]


def guest_account(path=None):
    """(guest_user, guest_password): the account master creation makes and
    builds log in with."""
    user, password = read_settings(("guest_user", "guest_password"), path)
    return user, password


if __name__ == "__main__":
    # For the shell scripts: each named setting on a line of its own.
    import sys

    try:
        print("\n".join(read_settings(sys.argv[1:])))
    except SettingsError as e:
        sys.exit(f"settings: {e}")
