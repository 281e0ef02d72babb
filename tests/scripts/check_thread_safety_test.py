#!/usr/bin/python3
"""scripts/check-thread-safety.py on small planted trees: a guarded member used without its
lock (a release that lost its lock, in a source that reaches the annotations through its
own header) fails with clang's diagnostic; a plain std::mutex, std::thread or std::async
anywhere in the program's sources is named with its place; a tree without a compile
database is an unusable setup; and the same tree with the lock taken passes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# What the script needs of the real tree: itself and the annotated mutex.
COPIED = ("scripts/check-thread-safety.py", "base/Mutex.h", "base/ThreadAnnotations.h")

HEADER = """#pragma once
#include <memory>
#include <thread>

#include "base/Mutex.h"

namespace Planted {

// The lock of an update: released from any thread (a std::mutex would hide it).
class UpdateLock {
 public:
  void Release();

 private:
  Vell::Mutex mutex_;
  std::unique_ptr<int> held_ GUARDED_BY(mutex_);
  std::thread::id owner_;
};

}  // namespace Planted
"""

SOURCE = """#include "lib/UpdateLock.h"

#include <utility>

namespace Planted {

void UpdateLock::Release() {
  std::unique_ptr<int> held;
  {
    Vell::MutexLock hold(mutex_);
    held = std::move(held_);
  }
  owner_ = std::this_thread::get_id();
}

}  // namespace Planted
"""

CLEAN = {"lib/UpdateLock.h": HEADER, "lib/UpdateLock.cpp": SOURCE}


def run(files, database=True):
    with tempfile.TemporaryDirectory() as root:
        for path in COPIED:
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            shutil.copy(os.path.join(REPOSITORY, path), os.path.join(root, path))
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        build = os.path.join(root, "build")
        os.makedirs(build)
        if database:
            entries = [{"directory": build, "file": os.path.join(root, path),
                        "command": f"/usr/bin/ccache /usr/bin/c++ -I{root} -Wall -Wextra -std=c++20 -MD -MF x.d "
                                   f"-o {path}.o -c {os.path.join(root, path)}"}
                       for path in files if path.endswith(".cpp")]
            with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
                json.dump(entries, f)
        result = subprocess.run([sys.executable, os.path.join(root, COPIED[0]), "--jobs", "2", build],
                                capture_output=True, text=True)
        return result.returncode, result.stdout, result.stderr


@unittest.skipUnless(shutil.which("clang++"), "clang++ is not installed (scripts/deps.sh installs it)")
class CheckThreadSafety(unittest.TestCase):
    def test_a_tree_that_takes_its_locks_passes(self):
        code, output, errors = run(CLEAN)
        self.assertEqual((code, errors), (0, ""))
        self.assertIn("1 annotated sources (lib/) clean", output)

    def test_a_guarded_member_written_without_its_lock_fails_with_clangs_diagnostic(self):
        unlocked = SOURCE.replace("    Vell::MutexLock hold(mutex_);\n", "")
        code, _, errors = run({**CLEAN, "lib/UpdateLock.cpp": unlocked})
        self.assertEqual(code, 1, errors)
        self.assertIn("lib/UpdateLock.cpp: clang++ failed", errors)
        self.assertIn("lib/UpdateLock.cpp:10:22: error: passing variable 'held_' by reference requires holding "
                      "mutex 'mutex_'", errors)

    def test_every_lock_the_analysis_cannot_see_and_every_unnamed_thread_is_named_with_its_place(self):
        planted = {
            "lib/Queue.h": "#pragma once\n#include <mutex>\n// Not the annotated one:\n"
                           "struct Queue { std::mutex lock; int items = 0; };\n",
            "lib/Poll.cpp": "#include <thread>\nvoid Poll() {\n  std::thread([] {}).detach();\n}\n",
            "lib/Fonts.cpp": "#include <future>\nint Read() { return std::async([] { return 1; }).get(); }\n",
        }
        code, _, errors = run({**CLEAN, **planted})
        self.assertEqual(code, 1, errors)
        for expected in ("lib/Queue.h:4: std::mutex: the analysis cannot see it",
                         "lib/Poll.cpp:3: std::thread: its thread has no name",
                         "lib/Fonts.cpp:2: std::async: its thread has no name",
                         "3 plain lock or thread use(s)"):
            self.assertIn(expected, errors)
        # The comment and std::thread::id of the clean tree are not among them.
        self.assertNotIn("lib/Queue.h:3", errors)
        self.assertNotIn("lib/UpdateLock.h", errors)

    def test_a_build_without_a_compile_database_is_an_unusable_setup(self):
        code, _, errors = run(CLEAN, database=False)
        self.assertEqual(code, 2)
        self.assertIn("compile_commands.json", errors)


if __name__ == "__main__":
    unittest.main()
