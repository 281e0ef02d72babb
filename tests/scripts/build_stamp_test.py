#!/usr/bin/python3
"""cmake/VellBuildStamp.cmake, as a configure runs it: the stamps are the configure's date
and time in UTC, or those SOURCE_DATE_EPOCH names, the same for every configure with the
same epoch; and a configure whose stamps have not changed leaves the file as it was, so
that nothing is compiled again."""

import datetime
import os
import shutil
import subprocess
import tempfile
import time
import unittest

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "VellBuildStamp.cmake")


@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
class BuildStamp(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.output = os.path.join(self.folder.name, "BuildStamp.cpp")
        self.script = os.path.join(self.folder.name, "stamp.cmake")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write(f'include("{MODULE}")\nvell_build_stamp("{self.output}")\n')

    def tearDown(self):
        self.folder.cleanup()

    def stamp(self, epoch=None):
        environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
        if epoch is not None:
            environment["SOURCE_DATE_EPOCH"] = str(epoch)
        subprocess.run(["cmake", "-P", self.script], env=environment, check=True, capture_output=True)
        with open(self.output, encoding="utf-8") as f:
            return f.read()

    def test_the_stamps_are_the_configures_time_in_utc(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        text = self.stamp()
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertIn("int32_t GetBuildNumber() { return 2903936; }", text)
        date = text.split('GetBuildDate() { return "')[1].split('"')[0]
        clock = text.split('GetBuildTime() { return "')[1].split('"')[0]
        stamped = datetime.datetime.strptime(f"{date} {clock}", "%b %d %Y %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= stamped <= after, (before, stamped, after))

    def test_an_epoch_gives_the_same_stamps_to_every_configure(self):
        # 2023-11-14 22:13:20 UTC; and a day with one digit, written with two.
        for epoch, date, clock in ((1700000000, "Nov 14 2023", "22:13:20"), (1704157261, "Jan 02 2024", "01:01:01")):
            with self.subTest(epoch):
                first = self.stamp(epoch)
                self.assertIn(f'GetBuildDate() {{ return "{date}"; }}', first)
                self.assertIn(f'GetBuildTime() {{ return "{clock}"; }}', first)
                self.assertEqual(self.stamp(epoch), first)

    def test_unchanged_stamps_leave_the_file_untouched(self):
        self.stamp(1700000000)
        written = os.stat(self.output).st_mtime_ns
        time.sleep(0.05)
        self.stamp(1700000000)
        self.assertEqual(os.stat(self.output).st_mtime_ns, written)
        self.stamp(1700000001)
        self.assertNotEqual(os.stat(self.output).st_mtime_ns, written)


if __name__ == "__main__":
    unittest.main()
