#!/usr/bin/python3
"""scripts/check-outside-writes.py on a planted system and home: a folder made at the root
of the file system, the maker's folders made in the home or the system's data, key store
and install folders, a desktop whose permissions changed, a key store rewritten, a menu
entry removed and a new name in the home are each named; what changes elsewhere (the
home's cache, the contents of the root's other folders) is not; SystemDrive moves the
watched install root; and an unreadable snapshot is an unusable use."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-outside-writes.py")

# What a machine holds before the tests: the home's usual folders and the system's, a
# user key store and a menu entry of another program.
PLANTED = {
    "home/.cache/tool/state": "1",
    "home/.config/Vell Games/registry": "[keys]\n",
    "home/.local/share/other/file": "x",
    "home/Desktop/": None,
    "root/tmp/": None,
    "root/var/lib/dpkg/status": "",
    "root/etc/hostname": "machine\n",
    "root/opt/": None,
    "root/usr/local/share/applications/editor.desktop": "[Desktop Entry]\n",
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


class CheckOutsideWrites(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.base = self.folder.name
        for path, text in PLANTED.items():
            full = os.path.join(self.base, path)
            if text is None:
                os.makedirs(full, exist_ok=True)
            else:
                write(full, text)
        self.environment = {name: value for name, value in os.environ.items()
                            if not name.startswith("XDG_") and name != "SystemDrive"}
        self.environment["HOME"] = self.path("home")
        self.snapshot = self.path("snapshot.json")

    def tearDown(self):
        self.folder.cleanup()

    def path(self, relative):
        return os.path.join(self.base, relative)

    def run_script(self, action, snapshot=None):
        result = subprocess.run([sys.executable, SCRIPT, action, snapshot or self.snapshot, "--root", self.path("root")],
                                env=self.environment, capture_output=True, text=True)
        return result.returncode, result.stderr

    def changes_after(self, change):
        self.assertEqual(self.run_script("snapshot"), (0, ""))
        change()
        return self.run_script("compare")

    def test_what_changes_elsewhere_is_not_named(self):
        def elsewhere():
            write(self.path("home/.cache/tool/state"), "22")
            write(self.path("home/.local/share/other/new"), "y")
            write(self.path("root/tmp/vell-test.123/user/Config/lockfile"), "")
            write(self.path("root/var/lib/dpkg/status"), "Package: x\n")
        self.assertEqual(self.changes_after(elsewhere), (0, ""))

    def test_each_thing_made_or_changed_outside_is_named_with_what_changed(self):
        # Each change is made on a fresh plant, given the home and the root; the lines
        # expected name them as {home} and {root}.
        cases = [
            ("a folder at the root of the file system",
             lambda home, root: write(f"{root}/user/Config/lockfile", ""), ["made: {root}/user"]),
            ("the maker's user data",
             lambda home, root: write(f"{home}/.local/share/Vell Games/Launcher/Logs/a.log", "line\n"),
             ["made: {home}/.local/share/Vell Games", "made: {home}/.local/share/Vell Games/Launcher/Logs/a.log"]),
            ("the machine's data",
             lambda home, root: write(f"{root}/var/lib/Vell Games/machine.cfg", "id\n"),
             ["made: {root}/var/lib/Vell Games", "made: {root}/var/lib/Vell Games/machine.cfg"]),
            ("the machine's key store", lambda home, root: write(f"{root}/etc/Vell Games/registry", ""),
             ["made: {root}/etc/Vell Games"]),
            ("the install root", lambda home, root: os.makedirs(f"{root}/opt/Vell Games/Vell Client"),
             ["made: {root}/opt/Vell Games/Vell Client"]),
            ("the user's menu", lambda home, root: os.makedirs(f"{home}/.local/share/applications/Vell Games"),
             ["made: {home}/.local/share/applications"]),
            ("the desktop given to a group", lambda home, root: os.chmod(f"{home}/Desktop", 0o2775),
             ["changed (mode, changed): {home}/Desktop"]),
            ("a shortcut on the desktop", lambda home, root: write(f"{home}/Desktop/Game.desktop", ""),
             ["made: {home}/Desktop/Game.desktop", "{home}/Desktop"]),
            ("the key store rewritten",
             lambda home, root: write(f"{home}/.config/Vell Games/registry", "[keys]\nmore\n"),
             ["changed (size, modified, changed): {home}/.config/Vell Games/registry"]),
            ("a menu entry removed",
             lambda home, root: os.remove(f"{root}/usr/local/share/applications/editor.desktop"),
             ["removed: {root}/usr/local/share/applications/editor.desktop"]),
            ("a new name in the home", lambda home, root: write(f"{home}/.vell", ""), ["made: {home}/.vell"]),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                home, root = self.path("home"), self.path("root")
                code, errors = self.changes_after(lambda: change(home, root))
                self.assertEqual(code, 1, errors)
                self.assertIn("outside their own folders", errors)
                for line in expected:
                    self.assertIn(line.format(home=home, root=root), errors)

    def test_the_install_root_is_the_one_system_drive_names(self):
        drive = self.path("drive")
        os.makedirs(drive)
        self.environment["SystemDrive"] = drive
        code, errors = self.changes_after(lambda: os.makedirs(f"{drive}/Vell Games"))
        self.assertEqual(code, 1, errors)
        self.assertIn(f"made: {drive}/Vell Games", errors)

    def test_an_unreadable_snapshot_is_an_unusable_use(self):
        code, errors = self.run_script("compare", self.path("missing.json"))
        self.assertEqual(code, 2)
        self.assertIn("cannot read the snapshot", errors)


if __name__ == "__main__":
    unittest.main()
