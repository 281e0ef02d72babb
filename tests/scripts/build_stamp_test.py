#!/usr/bin/python3
"""cmake/VellBuildStamp.cmake. As the build step runs it: the stamps are the step's date
and time in UTC, or those SOURCE_DATE_EPOCH names (at the build, else at the configure),
the same every time for one epoch, and a step whose stamps have not changed leaves the
file untouched. In a small project built with it: a configure and a build that change
nothing leave the stamp and the program as they were, and a build that changes a library
the program links, or the program's own source, stamps the program with that build's
time."""

import datetime
import os
import shutil
import subprocess
import tempfile
import time
import unittest

CMAKE_FOLDER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
MODULE = os.path.join(CMAKE_FOLDER, "VellBuildStamp.cmake")


def stamped_time(text):
    """The UTC date and time a generated stamp source holds."""
    date = text.split('GetBuildDate() { return "')[1].split('"')[0]
    clock = text.split('GetBuildTime() { return "')[1].split('"')[0]
    return datetime.datetime.strptime(f"{date} {clock}", "%b %d %Y %H:%M:%S").replace(tzinfo=datetime.timezone.utc)


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def environment_without_epoch(folder):
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    # The compiler's and CMake's temporary files stay in the test's folder.
    environment["TMPDIR"] = folder
    return environment


@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
class BuildStampStep(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.output = os.path.join(self.folder.name, "BuildStamp.cpp")

    def tearDown(self):
        self.folder.cleanup()

    def stamp(self, epoch=None, configured_epoch=None):
        environment = environment_without_epoch(self.folder.name)
        if epoch is not None:
            environment["SOURCE_DATE_EPOCH"] = str(epoch)
        command = ["cmake", f"-DVELL_BUILD_STAMP_OUTPUT={self.output}"]
        if configured_epoch is not None:
            command.append(f"-DVELL_SOURCE_DATE_EPOCH={configured_epoch}")
        subprocess.run(command + ["-P", MODULE], env=environment, check=True, capture_output=True)
        with open(self.output, encoding="utf-8") as f:
            return f.read()

    def test_the_stamps_are_the_steps_time_in_utc(self):
        before = now().replace(microsecond=0)
        text = self.stamp()
        after = now()
        self.assertIn("int32_t GetBuildNumber() { return 2903936; }", text)
        self.assertTrue(before <= stamped_time(text) <= after, (before, text, after))

    def test_an_epoch_gives_the_same_stamps_every_time(self):
        # (epoch at the build, epoch at the configure, date, time): 2023-11-14 22:13:20 UTC;
        # a day with one digit, written with two; the build's epoch before the configure's.
        cases = [
            (1700000000, None, "Nov 14 2023", "22:13:20"),
            (1704157261, None, "Jan 02 2024", "01:01:01"),
            (None, 1700000000, "Nov 14 2023", "22:13:20"),
            (1704157261, 1700000000, "Jan 02 2024", "01:01:01"),
        ]
        for epoch, configured, date, clock in cases:
            with self.subTest(epoch=epoch, configured=configured):
                first = self.stamp(epoch, configured)
                self.assertIn(f'GetBuildDate() {{ return "{date}"; }}', first)
                self.assertIn(f'GetBuildTime() {{ return "{clock}"; }}', first)
                self.assertEqual(self.stamp(epoch, configured), first)

    def test_unchanged_stamps_leave_the_file_untouched(self):
        self.stamp(1700000000)
        # A time no write can give the file, whatever the file system's clock steps.
        os.utime(self.output, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        written = os.stat(self.output)
        self.stamp(1700000000)
        kept = os.stat(self.output)
        self.assertEqual((kept.st_ino, kept.st_mtime_ns), (written.st_ino, written.st_mtime_ns))
        self.assertIn('GetBuildTime() { return "22:13:21"; }', self.stamp(1700000001))


PROJECT = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.20)
project(stamped CXX)
list(APPEND CMAKE_MODULE_PATH "{cmake}")
add_library(vell_part STATIC part.cpp)
add_library(vell_core STATIC core.cpp)
target_link_libraries(vell_core PUBLIC vell_part)
include(VellBuildStamp)
vell_build_stamp(vell_core ${{CMAKE_BINARY_DIR}}/BuildStamp.cpp SOURCES ${{CMAKE_SOURCE_DIR}}/main.cpp)
add_executable(program main.cpp)
target_include_directories(program PRIVATE "{root}")
target_link_libraries(program PRIVATE vell_core)
""",
    "part.cpp": "int Part() { return 1; }\n",
    "core.cpp": "int Part();\nint Core() { return Part() + 1; }\n",
    "main.cpp": """#include <cstdio>
#include "launcher/BuildStamp.h"
int Core();
int main() {
  std::printf("%d %s %s\\n", Core(), Vell::GetBuildDate(), Vell::GetBuildTime());
  return 0;
}
""",
}


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja") and (shutil.which("c++") or shutil.which("g++")),
                     "cmake, ninja or a C++ compiler is missing")
class BuildStampInABuild(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.folder.name, "source")
        self.build = os.path.join(self.folder.name, "build")
        self.environment = environment_without_epoch(self.folder.name)
        self.environment.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
        os.makedirs(self.source)
        for name, text in PROJECT.items():
            self.write(name, text)
        self.write("CMakeLists.txt", PROJECT["CMakeLists.txt"].format(cmake=CMAKE_FOLDER,
                                                                      root=os.path.dirname(CMAKE_FOLDER)))

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.source, name), "w", encoding="utf-8") as f:
            f.write(text)

    def run_tool(self, *command):
        result = subprocess.run(command, env=self.environment, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def configure(self):
        self.run_tool("cmake", "-S", self.source, "-B", self.build, "-G", "Ninja")

    def make(self):
        return self.run_tool("cmake", "--build", self.build)

    def program(self):
        """What the program prints: its libraries' answer and its stamps."""
        return self.run_tool(os.path.join(self.build, "program"))

    def files(self):
        """The stamp source and the program as they stand (inode, time, contents)."""
        found = []
        for path in (os.path.join(self.build, "BuildStamp.cpp"), os.path.join(self.build, "program")):
            status = os.stat(path)
            with open(path, "rb") as f:
                found.append((status.st_ino, status.st_mtime_ns, f.read()))
        return found

    def stamp_of_a_build(self):
        """Builds, and gives the program's stamp, which must be that build's time."""
        before = now().replace(microsecond=0)
        self.make()
        after = now()
        answer, date, clock = self.program().split(" ", 2)
        stamped = datetime.datetime.strptime(f"{date} {clock.strip()}", "%b %d %Y %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= stamped <= after, (before, stamped, after))
        return answer, stamped

    def test_only_a_build_that_changes_the_program_stamps_it_with_its_time(self):
        self.configure()
        self.assertEqual(self.stamp_of_a_build()[0], "2")
        built = self.files()
        # A second later, any stamp written anew would differ.
        time.sleep(1.1)
        self.configure()
        self.assertIn("no work to do", self.make())
        self.assertEqual(self.files(), built)
        # A change of a library the program links through another, then of the program's
        # own source: each build stamps the program anew.
        for name, text, answer in (("part.cpp", "int Part() { return 5; }\n", "6"),
                                   ("main.cpp", PROJECT["main.cpp"].replace("int main() {", "int main(void) {"), "6")):
            with self.subTest(changed=name):
                time.sleep(1.1)
                self.write(name, text)
                previous = self.files()
                changed_answer, stamped = self.stamp_of_a_build()
                self.assertEqual(changed_answer, answer)
                self.assertNotEqual(self.files()[0][2], previous[0][2])
                self.assertGreater(stamped, stamped_time(previous[0][2].decode()))


if __name__ == "__main__":
    unittest.main()
