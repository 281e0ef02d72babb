#!/usr/bin/python3
"""scripts/check-thread-safety.py on small planted trees: a guarded member used without its
lock (a release that lost its lock, in a source that reaches the annotations through its
own header) fails with clang's diagnostic; a plain lock of any kind, std::thread,
std::async or pthread_create anywhere in the program's sources is named with its place,
however it is spaced and whatever string stands before it, while comments and literals
name nothing; a file on the allow-list uses only the names it is allowed; a tree without
a compile database is an unusable setup; and the same tree with the lock taken passes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# What the script needs of the real tree: itself and the annotated mutex.
COPIED = ("scripts/check-thread-safety.py", "scripts/tree_check.py", "base/Mutex.h",
          "base/ThreadAnnotations.h")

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
            "lib/Cache.h": "#pragma once\n#include <mutex>\n#include <shared_mutex>\n"
                           "struct Cache {\n  std::recursive_mutex again;\n  std::shared_mutex readers;\n"
                           "  std::timed_mutex waits;\n  std::shared_timed_mutex both;\n"
                           "  std::recursive_timed_mutex all;\n};\n",
            "lib/Spawn.cpp": "#include <pthread.h>\nvoid* Body(void*);\n"
                             "void Spawn(pthread_t* t) { pthread_create(t, nullptr, Body, nullptr); }\n",
            "lib/Spaced.cpp": "#include <thread>\nvoid Spaced() { std:: thread([] {}).detach(); }\n"
                              "void Split() { std ::\n  thread([] {}).detach(); }\n",
            "lib/Url.cpp": "#include <mutex>\n"
                           "const char* kUrl = \"http://host/\"; std::mutex urlLock;  // guards kUrl's readers\n",
            # Comments and literals are no uses, wherever they stand.
            "lib/Words.cpp": "/* std::mutex, std::thread\n   and pthread_create */\n"
                             "const char* kText = \"std::mutex // std::thread\";\n"
                             "const char kQuote = '\"'; const char* kRaw = R\"x(std::mutex \")x\";\n"
                             "const long kMany = 1'000'000;  // std::async\n",
        }
        code, _, errors = run({**CLEAN, **planted})
        self.assertEqual(code, 1, errors)
        for expected in ("lib/Queue.h:4: std::mutex: the analysis cannot see it",
                         "lib/Poll.cpp:3: std::thread: its thread has no name",
                         "lib/Fonts.cpp:2: std::async: its thread has no name",
                         "lib/Cache.h:5: std::recursive_mutex: the analysis cannot see it",
                         "lib/Cache.h:6: std::shared_mutex: the analysis cannot see it",
                         "lib/Cache.h:7: std::timed_mutex: the analysis cannot see it",
                         "lib/Cache.h:8: std::shared_timed_mutex: the analysis cannot see it",
                         "lib/Cache.h:9: std::recursive_timed_mutex: the analysis cannot see it",
                         "lib/Spawn.cpp:3: pthread_create: its thread has no name",
                         "lib/Spaced.cpp:2: std::thread: its thread has no name",
                         "lib/Spaced.cpp:4: std::thread: its thread has no name",
                         "lib/Url.cpp:2: std::mutex: the analysis cannot see it",
                         "12 plain lock or thread use(s)"):
            self.assertIn(expected, errors)
        # The comments, literals and std::thread::id of the clean tree and of lib/Words.cpp
        # are not among them.
        self.assertNotIn("lib/Queue.h:3", errors)
        self.assertNotIn("lib/UpdateLock.h", errors)
        self.assertNotIn("lib/Words.cpp", errors)

    def test_a_file_on_the_allow_list_may_use_only_the_names_it_is_allowed(self):
        # The critical section is a recursive mutex by its nature; a plain one beside it
        # is not allowed.
        section = "#pragma once\n#include <mutex>\nclass CriticalSection {\n  std::recursive_mutex mutex_;\n};\n"
        code, output, errors = run({**CLEAN, "base/platform/CriticalSection.h": section})
        self.assertEqual((code, errors), (0, ""))
        self.assertIn("clean", output)
        plain = section.replace("};", "  std::mutex other_;\n};")
        code, _, errors = run({**CLEAN, "base/platform/CriticalSection.h": plain})
        self.assertEqual(code, 1, errors)
        self.assertIn("base/platform/CriticalSection.h:5: std::mutex: the analysis cannot see it", errors)
        self.assertNotIn("CriticalSection.h:4", errors)

    def test_a_build_without_a_compile_database_is_an_unusable_setup(self):
        code, _, errors = run(CLEAN, database=False)
        self.assertEqual(code, 2)
        self.assertIn("compile_commands.json", errors)


if __name__ == "__main__":
    unittest.main()
