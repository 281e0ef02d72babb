#!/usr/bin/python3
"""scripts/check-shared-folders.py on small planted trees: in launcher/, products/ and
agent/, every include of a path-writing header (also through another header of the tree),
of <fstream> or <filesystem>, every path function of the C library and every raw system
call is named with its file and line, whatever the code around it (a member `remove` as
the self-update's file operations had, ReplaceFileContents or CopyFile at a path,
syscall(SYS_unlink, ...), system("rm ..."), std::ofstream, fopen(..., "w")); the held
folders' one-name operations and what only looks like such a call pass (comments, texts,
the algorithm std::remove, a member named remove), and so does an "...In" operation given
a name of several parts, which the operation itself refuses at run time; other folders
are not checked; and this repository passes it."""

import importlib.util
import os
import subprocess
import sys
import unittest

import planted_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-shared-folders.py")


def path_writing_headers():
    """The check's own list of path-writing headers."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    module_spec = importlib.util.spec_from_file_location("check_shared_folders", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return sorted(module.PATH_WRITING_HEADERS)


# The ways the layers above base/ write in shared folders, and code that only looks like a
# path-based write.
CLEAN = {
    "launcher/Update.cpp": """#include "launcher/Update.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/DirectoryRemoval.h"
#include "base/HeldPatchFileSystem.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileQueries.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
// Once FileSystem::DeleteFile(path) and #include "base/platform/FileTree.h" stood here.
/* fopen(path, "w"); ::unlink(path); system("rm -rf x"); */
void Clean(const Platform::HeldFolder& data, int folder) {
  (void)RemoveDirectoryTreesBeneath({{data.path + "/Update", &data}});
  (void)Platform::ReplaceFileContentsIn(folder, "seal", "1");
  // A name of several parts is refused by the operation itself (87), not by this check.
  (void)Platform::RemoveIn(folder, "a/b");
  Log::Write("Error deleting \\"%s\\": remove(path) failed", path.c_str());
  const char* raw = R"(std::ofstream out(path); rename(a, b); syscall(SYS_unlink, p))";
  names.erase(std::remove(names.begin(), names.end(), "x"), names.end());
  names.erase(remove(names.begin(), names.end(), "y"), names.end());
  names.erase(std::remove(std::execution::seq, names.begin(), names.end(), "z"), names.end());
  names.erase(std::remove_if(names.begin(), names.end(), IsEmpty), names.end());
  (void)operations.remove(aside);
  tree->remove(key);
  ExecutableFileOperations System();
  std::fprintf(stderr, "%s\\n", line.c_str());
  std::_Exit(2);
  int big = 1'000'000; (void)big; char quote = '"'; (void)quote;
}
""",
    "launcher/Update.h": '#pragma once\n#include "base/platform/Folder.h"\n',
    "base/platform/Folder.h": "#pragma once\n#include <string>\n",
    "products/Shortcuts.cpp": """#include "base/platform/ShellLink.h"
void Save(ShellLink& link, int folder) { (void)link.SaveIn(folder, "Game.desktop"); }
""",
    "agent/Job.cpp": """#include "base/HeldPatchFileSystem.h"
void Fetch(Platform::HeldFolder folder) { auto files = MakeHeldPatchFileSystem(std::move(folder)); }
""",
    # The file layer itself, the patcher, tests and tools are not checked.
    "base/platform/FileFunctions.cpp": "bool DeleteFile(const char* path) { return ::unlink(path) == 0; }\n",
    "patching/engine/Run.cpp": '#include "base/PosixPatchFileSystem.h"\nvoid Drop() { fileSystem.Delete(path); }\n',
    "tests/launcher/UpdateTest.cpp": "#include <filesystem>\nvoid Plant() { std::filesystem::remove_all(folder); }\n",
}


def run(files):
    return planted_tree.run(SCRIPT, files)


class CheckSharedFolders(unittest.TestCase):
    def test_the_held_folders_ways_pass(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_each_planted_form_is_named_with_its_file_and_line(self):
        # (the planted file's text, the lines named and the start of what each says)
        forms = [
            # ReplaceFileContents at a path.
            ('#include "base/platform/FileReplaceByPath.h"\nvoid Save() {\n'
             '  Platform::ReplaceFileContents(path, text);\n}\n',
             [(1, 'includes "base/platform/FileReplaceByPath.h", a path-writing header')]),
            # CopyFile at a path.
            ('#include "base/platform/FileFunctions.h"\nvoid Copy() {\n'
             '  FileSystem::CopyFile(from.c_str(), to.c_str(), false);\n}\n',
             [(1, 'includes "base/platform/FileFunctions.h", a path-writing header')]),
            # A lower-case member remove, as the self-update's file operations had: the
            # header behind it, or the C library's remove.
            ('#include <functional>\n#include "base/platform/FileFunctions.h"\n'
             "struct Operations { std::function<bool(const std::string&)> remove; };\n"
             "Operations System() {\n  Operations operations;\n"
             "  operations.remove = [](const std::string& path) { return FileSystem::DeleteFile(path.c_str()); };\n"
             "  return operations;\n}\nvoid Clear() { (void)System().remove(aside); }\n",
             [(2, 'includes "base/platform/FileFunctions.h", a path-writing header')]),
            ("#include <cstdio>\n#include <functional>\n"
             "struct Operations { std::function<bool(const std::string&)> remove; };\n"
             "Operations System() {\n  Operations operations;\n"
             "  operations.remove = [](const std::string& path) { return std::remove(path.c_str()) == 0; };\n"
             "  return operations;\n}\nvoid Clear() { (void)System().remove(aside); }\n",
             [(6, "remove() works by path")]),
            ("#include <unistd.h>\n#include <sys/syscall.h>\nvoid Clear() {\n"
             "  syscall(SYS_unlink, path.c_str());\n}\n",
             [(4, "syscall() is a raw system call"), (4, "SYS_unlink is a raw system call")]),
            ('#include <cstdlib>\nvoid Clear() {\n  std::system(("rm -rf " + folder).c_str());\n'
             '  (void)system("rm -f seal");\n}\n',
             [(3, "system() is a raw system call"), (4, "system() is a raw system call")]),
            ("#include <fstream>\nvoid Save() {\n  std::ofstream out(path);\n  out << text;\n}\n",
             [(1, "includes <fstream>, file streams"), (3, "std::ofstream is a file stream")]),
            ('#include <cstdio>\nvoid Save() {\n  FILE* out = fopen(path.c_str(), "w");\n'
             '  (void)::freopen(path.c_str(), "a", out);\n  (void)::rename(from, to);\n'
             "  (void)std::tmpnam(nullptr);\n}\n",
             [(3, "fopen() works by path"), (4, "freopen() works by path"), (5, "rename() works by path"),
              (6, "tmpnam() works by path")]),
            ("#include <filesystem>\nvoid Clear() {\n  std::filesystem::remove_all(folder);\n}\n",
             [(1, "includes <filesystem>"), (3, "std::filesystem writes")]),
            ("void Run() {\n  if (fork() == 0) execvp(argv[0], argv);\n  FILE* pipe = popen(command, \"r\");\n"
             "  ::unlink(seal);\n}\n",
             [(2, "fork() is a raw system call"), (2, "execvp() is a raw system call"),
              (3, "popen() is a raw system call"), (4, "unlink() works by path")]),
        ]
        # An include of each path-writing header.
        for header in path_writing_headers():
            forms.append((f'#pragma once\n#include "{header}"\n', [(2, f'includes "{header}", a path-writing header')]))
        for folder in ("launcher", "products", "agent"):
            with self.subTest(folder=folder):
                planted = {f"{folder}/Planted{i}.cpp": text for i, (text, _) in enumerate(forms)}
                code, output = run({**CLEAN, **planted})
                self.assertEqual(code, 1, output)
                lines = output.splitlines()
                expected = sum(len(named) for _, named in forms)
                self.assertEqual(lines[-1], f"check-shared-folders: {expected} problem(s)", output)
                for i, (text, named) in enumerate(forms):
                    found = [line for line in lines if line.startswith(f"{folder}/Planted{i}.cpp:")]
                    self.assertEqual(len(found), len(named), text + "\n" + output)
                    for line, (number, start) in zip(found, sorted(named)):
                        self.assertTrue(line.startswith(f"{folder}/Planted{i}.cpp:{number}: {start}"),
                                        f"{line}\nexpected {number}: {start}")

    def test_a_path_writing_header_reached_through_another_header_is_named(self):
        planted = {
            "launcher/Helpers.h": '#pragma once\n#include "launcher/Files.h"\n',
            "launcher/Files.h": '#pragma once\n#include "base/PosixPatchFileSystem.h"\n',
            "agent/Job.cpp": '#include <string>\n#include "base/Cache.h"\n',
            "base/Cache.h": "#pragma once\n#include <fstream>\n",
        }
        code, output = run({**CLEAN, **planted})
        self.assertEqual(code, 1, output)
        self.assertEqual(sorted(output.splitlines()), sorted([
            'agent/Job.cpp:2: includes "base/Cache.h", which reaches <fstream>, file streams, which open by path; '
            "reach shared folders from a held root, one name at a time, instead (base/platform/Folder.h)",
            'launcher/Files.h:2: includes "base/PosixPatchFileSystem.h", a path-writing header (the patch file '
            "system that writes anywhere by path); reach shared folders from a held root, one name at a time, "
            "instead (base/platform/Folder.h)",
            'launcher/Helpers.h:2: includes "launcher/Files.h", which reaches base/PosixPatchFileSystem.h, a '
            "path-writing header (the patch file system that writes anywhere by path); reach shared folders from a "
            "held root, one name at a time, instead (base/platform/Folder.h)",
            "check-shared-folders: 3 problem(s)",
        ]), output)

    def test_the_repository_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
