#!/usr/bin/python3
"""scripts/check-deps.py on small planted trees: every wrong-way include or link, every
operating-system header outside the platform layers and a README table out of order is
named with its file and line, and a tree that keeps the order passes."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-deps.py")

TOP = """project(x)
set(VELL_FOLDERS
  base
  logging
  http
  remoting
  remoting/transports
  ui)
"""

README = """| folder | what |
|---|---|
| `base/` | a |
| `logging/` | b |
| `http/` | c |
| `remoting/` | d |
| `remoting/transports/` | e |
| `ui/` | f |
| `tests/<folder>/` | g |
"""

# A tree that keeps the order: each folder includes itself and what comes before it.
CLEAN = {
    "CMakeLists.txt": TOP,
    "README.md": README,
    "base/CMakeLists.txt": "vell_add_library(vell_base DEPS Threads::Threads)\n",
    "base/Failure.h": "#pragma once\n#include <string>\n",
    "base/platform/File.cpp": '#include <unistd.h>\n#include <sys/stat.h>\n#include "base/Failure.h"\n',
    "logging/CMakeLists.txt": "vell_add_library(vell_logging DEPS vell_base)\n",
    "logging/Log.cpp": '#include "logging/Log.h"\n#include "base/platform/File.h"\n#include <semaphore>\n',
    "http/CMakeLists.txt": "vell_add_library(vell_http\n  DEPS vell_base\n       vell_logging)\n",
    "http/Client.cpp": '#include <uv.h>\n#include <curl/curl.h>\n#include "logging/Log.h"\n',
    "remoting/transports/Tls.cpp": '#include "remoting/Server.h"\n#include "http/Client.h"\n',
    "ui/platform/Window.cpp": "#include <X11/Xlib.h>\n",
    "tests/base/FileTest.cpp": '#include <filesystem>\n#include "ui/Screen.h"\n',
    "bench/http/Bench.cpp": "#include <sys/socket.h>\n",
    "fuzz/text/Fuzzer.cpp": "#include <unistd.h>\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return result.returncode, result.stderr


class CheckDeps(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        code, output = run(CLEAN)
        self.assertEqual((code, output), (0, ""))

    def test_each_planted_fault_is_named_with_its_file_and_line(self):
        cases = [
            # (file, its text, the start of the expected report)
            ("base/Failure.h", '#pragma once\n#include "logging/Log.h"\n',
             "base/Failure.h:2: base/ includes \"logging/Log.h\" of logging/"),
            ("base/platform/Clock.cpp", '#include "http/Client.h"\n',
             "base/platform/Clock.cpp:1: base/ includes \"http/Client.h\" of http/"),
            ("remoting/Server.cpp", '\n#  include "remoting/transports/Tls.h"\n',
             "remoting/Server.cpp:2: remoting/ includes \"remoting/transports/Tls.h\""),
            ("http/Client.h", "#include <logging/Log.h>\n#include <ui/Screen.h>\n",
             "http/Client.h:2: http/ includes \"ui/Screen.h\" of ui/"),
            ("logging/Log.cpp", '#include "tests/support/Peer.h"\n',
             "logging/Log.cpp:1: library code includes \"tests/support/Peer.h\" from tests/"),
            ("http/Files.cpp", "#include <string>\n#include <filesystem>\n",
             "http/Files.cpp:2: operating-system header <filesystem> outside"),
            ("base/Thread.cpp", "#include <pthread.h>\n",
             "base/Thread.cpp:1: operating-system header <pthread.h>"),
            ("remoting/Socket.cpp", "#include <netinet/in.h>\n",
             "remoting/Socket.cpp:1: operating-system header <netinet/in.h>"),
            ("ui/Screen.cpp", "#include <X11/Xlib.h>\n",
             "ui/Screen.cpp:1: operating-system header <X11/Xlib.h>"),
            ("logging/CMakeLists.txt", "vell_add_library(vell_logging\n  DEPS vell_base vell_http)\n",
             "logging/CMakeLists.txt:2: vell_logging links vell_http of http/"),
            ("remoting/CMakeLists.txt", "vell_add_library(vell_remoting DEPS vell_remoting_transports)\n",
             "remoting/CMakeLists.txt:1: vell_remoting links vell_remoting_transports"),
            ("README.md", README.replace("| `logging/` | b |\n", "").replace(
                "| `ui/` | f |", "| `ui/` | f |\n| `logging/` | b |"),
             "README.md:4: the Layout table lists http/ where VELL_FOLDERS has logging/"),
            ("README.md", README.replace("| `http/` | c |\n", ""),
             "README.md: the Layout table does not list http/"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                code, output = run({**CLEAN, path: text})
                self.assertEqual(code, 1, output)
                lines = output.splitlines()
                self.assertTrue(any(line.startswith(expected) for line in lines), output)
                self.assertEqual(len(lines), 2, output)  # the fault and the count

    def test_the_repository_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
