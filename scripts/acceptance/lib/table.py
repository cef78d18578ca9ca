"""The pass/fail table the acceptance scripts print: one line per check as
it ends (PASS, FAIL, INFO for facts that are not requirements, SKIP for what
was not run), with the time it took, and the whole table at the end."""

import json
import time
from collections import Counter


class Fail(Exception):
    """A check's failure; its text is the table's detail."""


class Info(str):
    """A check's result that informs rather than passes or fails."""


def require(condition, detail):
    if not condition:
        raise Fail(detail)


def short(text, limit=160):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


class Table:
    def __init__(self, report=None, failures=(Fail,), one_line=False):
        """`report`: the folder write() puts table.txt and table.json in.
        `failures`: the exceptions a check raises to fail, shown by their
        text alone; any other is a fault of the check, shown with its type.
        `one_line`: every detail's blanks and line ends made single spaces."""
        self.report = report
        self.failures = tuple(failures)
        self.one_line = one_line
        self.rows = []

    def add(self, status, check, detail, seconds=None):
        if self.one_line:
            detail = " ".join(str(detail).split())
        self.rows.append({"status": status, "check": check, "detail": detail,
                          "seconds": None if seconds is None else round(seconds, 1)})
        took = "" if seconds is None else f" [{seconds:.1f} s]"
        print(f"{status:4}  {check}: {detail}{took}", flush=True)

    def verdict(self, ok, check, detail=""):
        """PASS or FAIL as `ok` says."""
        self.add("PASS" if ok else "FAIL", check, detail)

    def check(self, name, function, *args, spent=0.0):
        """Runs one check: PASS with the detail it returns, INFO for an Info,
        FAIL with the text of any exception; each with the time it took
        (plus `spent` before, on what it reads)."""
        started = time.monotonic() - spent
        try:
            detail = function(*args)
        except self.failures as e:
            self.add("FAIL", name, str(e), time.monotonic() - started)
            return False
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception as e:  # a fault of the check itself is a failure too
            self.add("FAIL", name, f"{type(e).__name__}: {short(e)}", time.monotonic() - started)
            return False
        self.add("INFO" if isinstance(detail, Info) else "PASS", name, detail,
                 time.monotonic() - started)
        return True

    def failed(self):
        return any(r["status"] == "FAIL" for r in self.rows)

    def text(self):
        """The table with each line's time and a count of the statuses."""
        width = max((len(r["check"]) for r in self.rows), default=0)
        took = lambda r: "" if r.get("seconds") is None else f"{r['seconds']:.1f} s"
        lines = [f"{r['status']:4}  {took(r):>7}  {r['check']:{width}}  {r['detail']}"
                 for r in self.rows]
        counts = Counter(r["status"] for r in self.rows)
        lines.append(f"\n{counts['PASS']} passed, {counts['FAIL']} failed, "
                     f"{counts['INFO']} for information" +
                     (f", {counts['SKIP']} not run" if counts["SKIP"] else ""))
        return "\n".join(lines) + "\n"

    def columns(self, title, width=44):
        """The table under a title, the checks in a column of `width`."""
        return "\n".join([f"\n{title}"] + [f"{r['status']:<4}  {r['check']:<{width}} {r['detail']}"
                                           for r in self.rows]) + "\n"

    def write(self):
        (self.report / "table.txt").write_text(self.text(), encoding="utf-8")
        (self.report / "table.json").write_text(
            json.dumps(self.rows, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
