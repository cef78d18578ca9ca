"""The acceptance scripts' package: the build receipt's choices as the
checks read them (and the cards they expect from them), the run's settings,
and the pass/fail table."""

import contextlib
import copy
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "acceptance"))
from lib import boot, receipt, settings  # noqa: E402
from lib.table import Fail, Info, Table  # noqa: E402
from lib.web import cards_of  # noqa: E402

# The choices of a receipt the product wrote for the acceptance run's build
# (rehearse-web's helper, through make_receipt), items and files left out.
RECEIPT = {
    "program_version": "0.1.0",
    "created": "2027-01-04T03:16:40Z",
    "choices": {
        "name": "Acceptance School", "timezone": "Africa/Dakar", "wifi_country": "SN",
        "language": "fr", "wifi_password_set": True, "admin_login": "teacher",
        "custom_branding": True,
        "content": {
            "edupi": True, "edupi_resources": True, "nomad": True, "mathews": True,
            "africatik": True, "packages": ["harbour_notes_en", "carnet_jardin_fr_all",
                                            "origami_site"],
            "kalite_languages": ["fr", "en", "es"], "wikifundi_languages": ["fr", "en", "es"],
            "aflatoun_languages": ["fr", "en"]}},
    "items": [], "files": [], "image_name": "acceptance.img",
}
PACKAGES = [
    {"id": "harbour_notes_en", "type": "zim", "langid": "harbour_notes_en"},
    {"id": "carnet_jardin_fr_all", "type": "zim", "langid": "carnet_jardin_fr"},
    {"id": "origami_site", "type": "site", "langid": "origami_site"},
]
IDS = [p["id"] for p in PACKAGES]
ASKED = {"name": "Acceptance School", "admin_login": "teacher", "wifi_password_set": True,
         "wifi_country": "SN", "content": "full"}


def changed(path, value):
    """The receipt with one field (a dotted path) set, or removed for None."""
    document = copy.deepcopy(RECEIPT)
    *folders, key = path.split(".")
    target = document
    for folder in folders:
        target = target[folder]
    if value is None:
        del target[key]
    else:
        target[key] = value
    return document


def no_content():
    document = copy.deepcopy(RECEIPT)
    content = document["choices"]["content"]
    for key in ("edupi", "edupi_resources", "nomad", "mathews", "africatik"):
        content[key] = False
    for key in ("packages", "kalite_languages", "wikifundi_languages", "aflatoun_languages"):
        content[key] = []
    document["choices"]["language"] = "en"
    return document


class ReceiptChoices(unittest.TestCase):
    def test_reads_the_choices_the_product_writes(self):
        with tempfile.TemporaryDirectory() as folder:
            image = Path(folder) / "acceptance.img"
            self.assertEqual(receipt.beside(image), Path(folder) / "acceptance.receipt.json")
            receipt.beside(image).write_text(json.dumps(RECEIPT))
            c = receipt.read_choices(receipt.beside(image))
        self.assertEqual((c.name, c.language, c.wifi_country, c.admin_login),
                         ("Acceptance School", "fr", "SN", "teacher"))
        self.assertTrue(c.wifi_password_set and c.edupi and c.nomad and c.mathews)
        self.assertEqual(c.packages, tuple(IDS))
        self.assertEqual((c.kalite, c.wikifundi, c.aflatoun),
                         (("fr", "en", "es"), ("fr", "en", "es"), ("fr", "en")))
        self.assertTrue(c.has_content())
        self.assertFalse(receipt.choices_of(no_content()).has_content())

    def test_refuses_a_receipt_without_a_choice_or_of_the_wrong_type(self):
        cases = [
            (changed("choices", None), "choices is null, not an object"),
            (changed("choices.content", None), "choices.content is null"),
            (changed("choices.name", 7), "choices.name is 7, not text"),
            (changed("choices.wifi_password_set", "yes"), "wifi_password_set is \"yes\""),
            (changed("choices.content.nomad", None), "choices.content.nomad is null"),
            (changed("choices.content.packages", "origami_site"), "packages is \"origami_site\""),
            (changed("choices.content.kalite_languages", ["fr", 2]), "kalite_languages holds"),
            ([], "not a JSON object"),
        ]
        for document, message in cases:
            with self.subTest(message):
                with self.assertRaises(receipt.ReceiptError) as raised:
                    receipt.choices_of(document)
                self.assertIn(message, str(raised.exception))

    def test_a_missing_or_broken_file_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "acceptance.receipt.json"
            for text, message in ((None, "no receipt"), ("{", "is not JSON"),
                                  ("{}", "choices is null")):
                if text is not None:
                    path.write_text(text)
                with self.subTest(message), self.assertRaises(receipt.ReceiptError) as raised:
                    receipt.read_choices(path)
                self.assertIn(str(path), str(raised.exception))
                self.assertIn(message, str(raised.exception))

    def test_mismatches_with_what_the_run_asked_for(self):
        full = receipt.choices_of(RECEIPT)
        none = receipt.choices_of(no_content())
        cases = [
            ("the same", full, ASKED, IDS, []),
            ("another name", full, dict(ASKED, name="Other"),
             IDS, ['name "Acceptance School", asked "Other"']),
            ("an open network asked", full, dict(ASKED, wifi_password_set=False), IDS,
             ["wifi_password_set true, asked false"]),
            ("no country asked: not compared", full,
             {k: v for k, v in ASKED.items() if k != "wifi_country"}, IDS, []),
            ("another country", full, dict(ASKED, wifi_country="FR"), IDS,
             ['wifi_country "SN", asked "FR"']),
            ("a package short", full, ASKED, IDS + ["more_en"], ["packages more_en missing"]),
            ("a package not asked", full, ASKED, IDS[1:],
             ["packages harbour_notes_en not among the fixtures'"]),
            ("content left out", receipt.choices_of(changed("choices.content.kalite_languages",
                                                            [])),
             ASKED, IDS, ["no kalite, asked every kind of content"]),
            ("none asked and none chosen", none, dict(ASKED, content="none"), IDS, []),
            ("none asked but content chosen", full, dict(ASKED, content="none"), IDS,
             ["content chosen (edupi, nomad, mathews, africatik, kalite, wikifundi, aflatoun, "
              "packages), asked none"]),
            ("full asked, none chosen", none, ASKED, IDS,
             ["no edupi, nomad, mathews, africatik, kalite, wikifundi, aflatoun, asked every "
              "kind of content", "packages carnet_jardin_fr_all, harbour_notes_en, "
              "origami_site missing"]),
        ]
        for label, choices, asked, ids, expected in cases:
            with self.subTest(label):
                self.assertEqual(receipt.mismatches(choices, asked, ids), expected)
        with self.assertRaises(Fail):
            receipt.require_none(["name differs"])
        receipt.require_none([])

    def test_the_cards_follow_the_choices(self):
        f = "acceptance-school.hotspot"
        cards = cards_of(receipt.choices_of(RECEIPT), PACKAGES, f)
        self.assertEqual([(label, href) for label, href, _, _ in cards], [
            ("EduPi", f"//edupi.{f}"), ("Nomad", f"//nomad.{f}"),
            ("Math Mathews", f"//mathews.{f}"), ("Africatik", f"//africatik.{f}"),
            ("WikiFundi fr", f"//fr.wikifundi.{f}"), ("WikiFundi es", f"//es.wikifundi.{f}"),
            ("WikiFundi en", f"//en.wikifundi.{f}"), ("Aflatoun", f"//aflatoun.{f}/go/fr"),
            ("KA-Lite fr", f"//khanacademy.{f}/go/fr"), ("KA-Lite es", f"//khanacademy.{f}/go/es"),
            ("KA-Lite en", f"//khanacademy.{f}/go/en"),
            ("ZIM harbour_notes_en", f"//quarn.{f}/harbour_notes_en"),
            ("ZIM carnet_jardin_fr", f"//quarn.{f}/carnet_jardin_fr"),
            ("SITE origami_site", f"//quarn.{f}/origami_site")])
        self.assertEqual(cards_of(receipt.choices_of(no_content()), PACKAGES, f), [])
        # Only the packages the build chose; Aflatoun's own page in English.
        some = changed("choices.content.packages", ["origami_site"])
        some["choices"]["language"] = "en"
        labels = {label: href for label, href, _, _ in cards_of(receipt.choices_of(some),
                                                                PACKAGES, f)}
        self.assertEqual(labels["Aflatoun"], f"//aflatoun.{f}")
        self.assertEqual([k for k in labels if k.startswith(("ZIM", "SITE"))],
                         ["SITE origami_site"])


class RunSettings(unittest.TestCase):
    def test_the_guest_account_comes_from_the_settings_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "settings.json"
            path.write_text(json.dumps({"guest_user": "quarn", "guest_password": "pw 1"}))
            with mock.patch.dict(os.environ, {"QUARN_HOTSPOT_SETTINGS": str(path)}):
                self.assertEqual(settings.guest_account(), ("quarn", "pw 1"))
            # Without the variable, the run's own file.
            run_file = Path(folder) / "run" / "settings.json"
            run_file.parent.mkdir()
            run_file.write_text(json.dumps({"guest_user": "u", "guest_password": "p"}))
            environment = {k: v for k, v in os.environ.items() if k != "QUARN_HOTSPOT_SETTINGS"}
            environment["ACCEPTANCE_DIR"] = str(run_file.parent)
            with mock.patch.dict(os.environ, environment, clear=True):
                self.assertEqual(settings.guest_account(), ("u", "p"))

    def test_a_missing_file_or_setting_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "settings.json"
            cases = [(None, "no settings file"), ("[1]", "not a JSON object"),
                     ("{", "is not JSON"),
                     ('{"guest_user": "quarn"}', "does not name guest_password"),
                     ('{"guest_user": "", "guest_password": 3}',
                      "does not name guest_user and guest_password")]
            for text, message in cases:
                if text is not None:
                    path.write_text(text)
                with self.subTest(message):
                    with self.assertRaises(settings.SettingsError) as raised:
                        settings.guest_account(path)
                    self.assertIn(message, str(raised.exception))
                    self.assertIn(str(path), str(raised.exception))


class PassFailTable(unittest.TestCase):
    def run_checks(self, table):
        def fault():
            raise KeyError("home")

        def fails():
            raise Fail("title 'x', expected 'y'")

        with contextlib.redirect_stdout(io.StringIO()) as out:
            results = [table.check("home page", lambda: "200 text/html"),
                       table.check("system state", lambda: Info("running")),
                       table.check("title", fails),
                       table.check("cards", fault),
                       table.check("slow", lambda: "ok", spent=2.0)]
            table.add("SKIP", "radio", "not run")
        return results, out.getvalue()

    def test_each_check_is_a_line_as_it_ends(self):
        table = Table()
        results, printed = self.run_checks(table)
        self.assertEqual(results, [True, True, False, False, True])
        self.assertEqual([r["status"] for r in table.rows],
                         ["PASS", "INFO", "FAIL", "FAIL", "PASS", "SKIP"])
        self.assertEqual(table.rows[2]["detail"], "title 'x', expected 'y'")
        self.assertEqual(table.rows[3]["detail"], "KeyError: 'home'")
        self.assertGreaterEqual(table.rows[4]["seconds"], 2.0)
        self.assertIsNone(table.rows[5]["seconds"])
        lines = printed.splitlines()
        self.assertRegex(lines[0], r"^PASS  home page: 200 text/html \[0\.0 s\]$")
        self.assertEqual(lines[5], "SKIP  radio: not run")
        self.assertTrue(table.failed())

    def test_the_whole_table_and_its_files(self):
        with tempfile.TemporaryDirectory() as folder:
            table = Table(Path(folder))
            self.run_checks(table)
            table.write()
            text = (Path(folder) / "table.txt").read_text()
            rows = json.loads((Path(folder) / "table.json").read_text())
        lines = text.splitlines()
        self.assertEqual(lines[0], "PASS    0.0 s  home page     200 text/html")
        self.assertEqual(lines[5], "SKIP           radio         not run")
        self.assertEqual(lines[-1], "2 passed, 2 failed, 1 for information, 1 not run")
        self.assertEqual(rows, table.rows)
        # Without a SKIP, none counted.
        table = Table()
        with contextlib.redirect_stdout(io.StringIO()):
            table.check("home page", lambda: "ok")
        self.assertFalse(table.failed())
        self.assertTrue(table.text().endswith("\n1 passed, 0 failed, 0 for information\n"))

    def test_verdicts_on_one_line_in_columns(self):
        table = Table(one_line=True)
        with contextlib.redirect_stdout(io.StringIO()) as out:
            table.verdict(True, "hostname", "raspberry\n  pi")
            table.verdict(False, "sudo", "exit 1")
        self.assertEqual(out.getvalue(), "PASS  hostname: raspberry pi\nFAIL  sudo: exit 1\n")
        self.assertEqual(table.columns("check: img", width=10),
                         "\ncheck: img\nPASS  hostname   raspberry pi\nFAIL  sudo       exit 1\n")
        self.assertTrue(table.failed())



class EmulatorCommandLine(unittest.TestCase):
    # The product's own line (its emulator command test) for the same boot.
    PRODUCT = ["/d/qemu-system-arm", "-m", "512M", "-M", "vexpress-a15", "-cpu", "cortex-a15",
               "-kernel", "/d/boot/zImage", "-dtb", "/d/boot/vexpress-v2p-ca15_a7.dtb",
               "-append",
               "root=/dev/mmcblk0p2 console=ttyAMA0 console=tty rw rootwait rootfstype=ext4 ",
               "-serial", "stdio", "-drive", "format=raw,if=sd,file=/b/card.img",
               "-display", "none", "-no-reboot", "-netdev", "user,id=eth1,hostfwd=tcp::2222-:22",
               "-device", "virtio-net-device,netdev=eth1"]

    def test_the_product_line_and_its_variants(self):
        line = boot.emulator_argv("/d/qemu-system-arm", Path("/d/boot/zImage"),
                                  Path("/d/boot/vexpress-v2p-ca15_a7.dtb"), "/b/card.img",
                                  serial="stdio", forwards=[("", 2222, 22)], memory="512M")
        self.assertEqual(line, self.PRODUCT)
        emulator = boot.Emulator("/b/card.img", "/t/console.log", forwards=(22, 80), cpus=3)
        emulator.kernel, emulator.dtb = Path("/k/zImage"), Path("/k/board.dtb")
        argv = emulator.argv()
        self.assertEqual(argv[argv.index("-serial") + 1], "file:/t/console.log")
        self.assertEqual(argv[argv.index("-netdev") + 1],
                         f"user,id=eth1,hostfwd=tcp:127.0.0.1:{emulator.ports[22]}-:22,"
                         f"hostfwd=tcp:127.0.0.1:{emulator.ports[80]}-:80")
        self.assertEqual(argv[-4:], ["-smp", "3", "--accel", "tcg,thread=multi"])

    def test_the_shell_scripts_read_it_back_argument_by_argument(self):
        acceptance = Path(boot.__file__).resolve().parents[1]
        out = subprocess.run(
            [sys.executable, "-m", "lib.boot", "--boot", "/d/boot", "--card", "/b/card.img",
             "--ssh-port", "2222", "--memory", "512M", "--qemu", "/d/qemu-system-arm",
             "--append-extra", "init=/init"],
            env=dict(os.environ, PYTHONPATH=str(acceptance)), capture_output=True, check=True)
        args = out.stdout.decode().split("\0")
        self.assertEqual(args.pop(), "")
        expected = list(self.PRODUCT)
        expected[expected.index("-append") + 1] += "init=/init"
        self.assertEqual(args, expected)


if __name__ == "__main__":
    unittest.main()
