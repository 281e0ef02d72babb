#!/usr/bin/python3
"""scripts/check-deps.py on small planted trees: every wrong-way include or link (also
one written from the including file's folder, "../ui/Screen.h"), an include that no link
backs, every operating-system header outside the platform layers, a
folder list that names missing folders, misses one or splits a folder's group, and a
Layout table out of order or naming missing folders is named with its file and line, and
a tree that keeps the order passes."""

import os
import subprocess
import sys
import unittest

import planted_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-deps.py")

TOP = """project(x)
set(VELL_FOLDERS
  base
  logging
  http
  remoting
  remoting/Transports
  ui)
"""

# The Layout table, and before it a table of another section whose names are no folders.
LAYOUT_PAGE = """| option | what |
|---|---|
| `--repair` | r |

## Layout

| folder | what |
|---|---|
| `base/` | a |
| `logging/` | b |
| `http/` | c |
| `remoting/` | d |
| `remoting/Transports/` | e |
| `ui/` | f |
| `tests/<folder>/` | g |
| `bench/`, `fuzz/` | h |

## Next
"""

# A tree that keeps the order: each folder includes itself and what comes before it, and
# links what it includes, directly or through what it links. remoting/Transports names
# its target in lower case, as CMake targets are.
CLEAN = {
    "CMakeLists.txt": TOP,
    "docs/development.md": LAYOUT_PAGE,
    "base/CMakeLists.txt": "vell_add_library(vell_base DIRS platform DEPS Threads::Threads)\n",
    "base/Failure.h": "#pragma once\n#include <string>\n",
    "base/platform/File.cpp": '#include <unistd.h>\n#include <sys/stat.h>\n#include "base/Failure.h"\n',
    "logging/CMakeLists.txt": "vell_add_library(vell_logging DEPS vell_base)\n",
    "logging/Log.cpp": '#include "logging/Log.h"\n#include "base/platform/File.h"\n#include <semaphore>\n',
    "http/CMakeLists.txt": "vell_add_library(vell_http\n  DEPS vell_base\n       vell_logging)\n",
    "http/Client.cpp": '#include <uv.h>\n#include <curl/curl.h>\n#include "logging/Log.h"\n',
    "remoting/CMakeLists.txt": "vell_add_library(vell_remoting DEPS vell_http)\n",
    "remoting/Server.cpp": '#include "remoting/Server.h"\n#include "logging/Log.h"\n#include "base/Failure.h"\n',
    "remoting/Transports/CMakeLists.txt":
        "vell_add_library(vell_remoting_transports)\n"
        "target_link_libraries(vell_remoting_transports PUBLIC vell_remoting)\n",
    "remoting/Transports/Tls.cpp":
        '#include "remoting/Server.h"\n#include "http/Client.h"\n#include "../Server.h"\n'
        '#include "Tls.h"\n',
    "remoting/Transports/Tls.h": "#pragma once\n",
    "ui/CMakeLists.txt":
        "vell_add_library(vell_ui DIRS platform DEPS vell_base)\n"
        "add_executable(ui_demo Demo.cpp)\ntarget_link_libraries(ui_demo PRIVATE vell_ui)\n",
    "ui/platform/Window.cpp": "#include <X11/Xlib.h>\n",
    "tests/CMakeLists.txt": "vell_add_test(base_tests LIBS vell_base)\n",
    "tests/base/FileTest.cpp": '#include <filesystem>\n#include "ui/Screen.h"\n',
    "bench/http/Bench.cpp": "#include <sys/socket.h>\n",
    "fuzz/text/Fuzzer.cpp": "#include <unistd.h>\n",
    # A build tree inside the source tree is no library folder.
    "build/CMakeCache.txt": "",
    "build/copy/CMakeLists.txt": "vell_add_library(vell_copy DEPS vell_base)\n",
}


def run(files):
    return planted_tree.run(SCRIPT, files)


class CheckDeps(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        code, output = run(CLEAN)
        self.assertEqual((code, output), (0, ""))

    def test_each_planted_fault_is_named_with_its_file_and_line(self):
        with_agent = TOP.replace("  ui)", "  ui\n  agent)")
        with_agent_folder = {
            "CMakeLists.txt": with_agent,
            "docs/development.md": LAYOUT_PAGE.replace("| `ui/` | f |\n", "| `ui/` | f |\n| `agent/` | x |\n"),
            "agent/CMakeLists.txt": "vell_add_library(vell_agent DEPS vell_base)\n",
            "agent/Agent.cpp": '#include "base/Failure.h"\n#include "base/PatchFileSystem.h"\n',
            "base/CMakeLists.txt": CLEAN["base/CMakeLists.txt"],
        }
        cases = [
            # (files planted over the clean tree, the start of the expected report)
            ({"base/Failure.h": '#pragma once\n#include "logging/Log.h"\n'},
             "base/Failure.h:2: base/ includes \"logging/Log.h\" of logging/"),
            ({"base/platform/Clock.cpp": '#include "http/Client.h"\n'},
             "base/platform/Clock.cpp:1: base/ includes \"http/Client.h\" of http/"),
            ({"remoting/Server.cpp": '\n#  include "remoting/Transports/Tls.h"\n'},
             "remoting/Server.cpp:2: remoting/ includes \"remoting/Transports/Tls.h\""),
            # Includes written from the including file's folder, as the compiler finds them.
            ({"base/Failure.h": '#pragma once\n#include "../ui/Screen.h"\n'},
             "base/Failure.h:2: base/ includes \"../ui/Screen.h\" of ui/"),
            ({"base/platform/Clock.cpp": '#include "./../../http/Client.h"\n'},
             "base/platform/Clock.cpp:1: base/ includes \"./../../http/Client.h\" of http/"),
            ({"remoting/Server.cpp": '#include "Transports/Tls.h"\n',
              "remoting/Transports/Tls.h": "#pragma once\n"},
             "remoting/Server.cpp:1: remoting/ includes \"Transports/Tls.h\" of remoting/Transports/"),
            ({"logging/Log.cpp": '#include "../tests/support/Peer.h"\n'},
             "logging/Log.cpp:1: library code includes \"../tests/support/Peer.h\" from tests/"),
            ({"http/Client.h": "#include <logging/Log.h>\n#include <ui/Screen.h>\n"},
             "http/Client.h:2: http/ includes \"ui/Screen.h\" of ui/"),
            ({"logging/Log.cpp": '#include "tests/support/Peer.h"\n'},
             "logging/Log.cpp:1: library code includes \"tests/support/Peer.h\" from tests/"),
            ({"http/Files.cpp": "#include <string>\n#include <filesystem>\n"},
             "http/Files.cpp:2: operating-system header <filesystem> outside"),
            ({"base/Thread.cpp": "#include <pthread.h>\n"},
             "base/Thread.cpp:1: operating-system header <pthread.h>"),
            ({"remoting/Socket.cpp": "#include <netinet/in.h>\n"},
             "remoting/Socket.cpp:1: operating-system header <netinet/in.h>"),
            ({"ui/Screen.cpp": "#include <X11/Xlib.h>\n"},
             "ui/Screen.cpp:1: operating-system header <X11/Xlib.h>"),
            # An include of an earlier folder that no link stands behind.
            ({"ui/Screen.cpp": '#include "ui/Screen.h"\n#include "logging/Log.h"\n'},
             "ui/Screen.cpp:2: ui/ includes \"logging/Log.h\" of logging/, but vell_ui does "
             "not link vell_logging"),
            ({"logging/CMakeLists.txt": "vell_add_library(vell_logging\n  DEPS vell_base vell_http)\n"},
             "logging/CMakeLists.txt:2: vell_logging links vell_http of http/"),
            # The target's own name, not one made from the folder's.
            ({"remoting/CMakeLists.txt":
              "vell_add_library(vell_remoting DEPS vell_http vell_remoting_transports)\n"},
             "remoting/CMakeLists.txt:1: vell_remoting links vell_remoting_transports"),
            ({"http/CMakeLists.txt": "vell_add_library(vell_http DEPS vell_base vell_logging)\n"
              "target_link_libraries(vell_http PRIVATE\n  vell_ui)\n"},
             "http/CMakeLists.txt:3: vell_http links vell_ui of ui/"),
            ({"logging/CMakeLists.txt": "vell_add_library(vell_logging DEPS vell_base)\n"
              "add_executable(log_tool Tool.cpp)\ntarget_link_libraries(log_tool vell_remoting)\n"},
             "logging/CMakeLists.txt:3: log_tool links vell_remoting of remoting/"),
            ({"CMakeLists.txt": with_agent},
             "CMakeLists.txt:9: VELL_FOLDERS lists agent/, which does not exist"),
            ({"CMakeLists.txt": with_agent, "agent/Agent.h": "#pragma once\n"},
             "CMakeLists.txt:9: VELL_FOLDERS lists agent/, which has no CMakeLists.txt"),
            ({"agent/CMakeLists.txt": "project(a)\nvell_add_library(vell_agent DEPS vell_base)\n"},
             "agent/CMakeLists.txt:2: vell_agent is the library of agent/, which VELL_FOLDERS "
             "does not list"),
            ({"CMakeLists.txt": TOP.replace("  ui)", ")").replace("  remoting\n", "  remoting\n  ui\n"),
              "docs/development.md": LAYOUT_PAGE.replace("| `ui/` | f |\n", "").replace(
                  "| `remoting/` | d |\n", "| `remoting/` | d |\n| `ui/` | f |\n")},
             "CMakeLists.txt:7: VELL_FOLDERS lists ui/ among the folders of remoting/"),
            ({"docs/development.md": LAYOUT_PAGE.replace("| `logging/` | b |\n", "").replace(
                "| `ui/` | f |", "| `ui/` | f |\n| `logging/` | b |")},
             "docs/development.md:10: the Layout table lists http/ where VELL_FOLDERS has logging/"),
            ({"docs/development.md": LAYOUT_PAGE.replace("| `http/` | c |\n", "")},
             "docs/development.md: the Layout table does not list http/"),
            ({"docs/development.md": LAYOUT_PAGE.replace("| `ui/` | f |\n", "| `ui/` | f |\n| `agent/` | x |\n")},
             "docs/development.md:15: the Layout table lists agent/, which does not exist"),
            ({"docs/development.md": LAYOUT_PAGE.replace("`bench/`, `fuzz/`", "`bench/`, `tools/`")},
             "docs/development.md:16: the Layout table lists tools/, which does not exist"),
            # launcher/, products/ and agent/ include no path-writing header; every other
            # folder may. (Their file streams are found in what they build, by
            # check-shared-folders.py; <filesystem> stays an operating-system header.)
            ({**with_agent_folder, "agent/Job.cpp": '#include "base/Failure.h"\n#include "base/PosixPatchFileSystem.h"\n'},
             'agent/Job.cpp:2: agent/ may not include "base/PosixPatchFileSystem.h", a path-writing header'),
            ({**with_agent_folder, "agent/Job.h": "#pragma once\n#include <filesystem>\n"},
             "agent/Job.h:2: operating-system header <filesystem> outside"),
            ({**with_agent_folder, "agent/Job.cpp": '#include "binding/BindingTextFileByPath.h"\n'},
             'agent/Job.cpp:1: agent/ may not include "binding/BindingTextFileByPath.h", a path-writing header'),
        ]
        for planted, expected in cases:
            with self.subTest(expected=expected):
                code, output = run({**CLEAN, **planted})
                self.assertEqual(code, 1, output)
                lines = output.splitlines()
                self.assertTrue(any(line.startswith(expected) for line in lines), output)
                self.assertEqual(len(lines), 2, output)  # the fault and the count

    def test_the_repository_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
