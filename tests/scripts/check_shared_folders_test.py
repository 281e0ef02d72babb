#!/usr/bin/python3
"""scripts/check-shared-folders.py on small planted trees.

Before the build, the text: in the checked folders (launcher/, products/, agent/,
patching/, tools/release/), every include of a path-writing header (also through another
header of the tree, and however the include is written: "./", ".." steps, angle brackets), every include through a macro and every raw
system call is named with its file and line (ReplaceFileContents or CopyFile at a path, a
member `remove` behind such a header, syscall(SYS_unlink, ...)); the held folders' ways
and what only looks like such a call pass (comments, texts); other folders are not
checked; and this repository passes it. A tree where a checked folder is missing or holds
no source fails; --help shows the usage, and arguments it cannot use end it with 2.

After the build (--built), on planted sources compiled with the system's compiler into
libraries and a program's objects laid out as CMake lays them out: every call of the C
library, the database library and the TLS library by path, every program started and every
use of the file streams or std::filesystem is named at its line, also where the text
cannot show it (through a function pointer, a macro, a header named through a macro, a
"./" include of a header whose inline function makes the call); the held folders' ways
pass, and so do the standard library's own system calls, an object the library no longer
holds and other folders; a folder with nothing built fails. The functions of ours are
followed as the C library's are: a call of one that reaches a call by path (through a
static helper, another of ours or a virtual table) is named, one of the allow-list's is
not, nor are its callers.
"""

import contextlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import planted_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-shared-folders.py")


def the_check():
    """The check itself, as a module."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    module_spec = importlib.util.spec_from_file_location("check_shared_folders", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def path_writing_headers():
    """The check's own list of path-writing headers."""
    return sorted(the_check().PATH_WRITING_HEADERS)


# The folders the check reads.
CHECKED = the_check().CHECKED_FOLDERS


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
    "patching/engine/Run.cpp": """#include "base/HeldPatchFileSystem.h"
void Run(Platform::HeldFolder install) { auto files = MakeHeldPatchFileSystem(std::move(install)); }
""",
    "tools/release/Output.cpp": """#include "base/platform/Folder.h"
void Name(int folder) { (void)Platform::RenameNewIn(folder, "bundle.partial", "bundle"); }
""",
    # The file layer itself, the other tools and tests are not checked.
    "base/platform/FileFunctions.cpp": "bool DeleteFile(const char* path) { return ::unlink(path) == 0; }\n",
    "tools/make/Run.cpp": '#include "base/PosixPatchFileSystem.h"\nvoid Drop() { fileSystem.Delete(path); }\n',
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
            # header behind it (the C library's remove behind it is found in the built code).
            ('#include <functional>\n#include "base/platform/FileFunctions.h"\n'
             "struct Operations { std::function<bool(const std::string&)> remove; };\n"
             "Operations System() {\n  Operations operations;\n"
             "  operations.remove = [](const std::string& path) { return FileSystem::DeleteFile(path.c_str()); };\n"
             "  return operations;\n}\nvoid Clear() { (void)System().remove(aside); }\n",
             [(2, 'includes "base/platform/FileFunctions.h", a path-writing header')]),
            ("#include <unistd.h>\n#include <sys/syscall.h>\nvoid Clear() {\n"
             "  syscall(SYS_unlink, path.c_str());\n}\n",
             [(4, "syscall() is a raw system call"), (4, "SYS_unlink is a raw system call")]),
            # A path-writing header however the compiler would find it: with "./" or ".."
            # steps, from the root when nothing of that name stands beside the file, in
            # angle brackets, after a comment; and one named through a macro, which the
            # check cannot follow.
            ('#include "./base/platform/FileTree.h"\n#include "base/./platform/FileTree.h"\n'
             '#include "launcher/../base/platform/FileTree.h"\n#  include <base/platform/FileTree.h>\n'
             '/* the tree */ #include "base/platform/FileTree.h"\n',
             [(1, 'includes "./base/platform/FileTree.h", a path-writing header'),
              (2, 'includes "base/./platform/FileTree.h", a path-writing header'),
              (3, 'includes "launcher/../base/platform/FileTree.h", a path-writing header'),
              (4, "includes <base/platform/FileTree.h>, a path-writing header"),
              (5, 'includes "base/platform/FileTree.h", a path-writing header')]),
            ('#define FILES "base/platform/FileFunctions.h"\n#include FILES\n'
             "// #include ALSO_NOT_CODE\n",
             [(2, "includes FILES, a header named through a macro, which this check cannot follow")]),
        ]
        # An include of each path-writing header.
        for header in path_writing_headers():
            forms.append((f'#pragma once\n#include "{header}"\n', [(2, f'includes "{header}", a path-writing header')]))
        for folder in CHECKED:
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

    def test_a_path_writing_header_or_a_macro_include_reached_through_another_header_is_named(self):
        planted = {
            "launcher/Helpers.h": '#pragma once\n#include "launcher/Files.h"\n',
            "launcher/Files.h": '#pragma once\n#include "base/PosixPatchFileSystem.h"\n',
            "agent/Job.cpp": '#include <string>\n#include "base/Cache.h"\n',
            "base/Cache.h": '#pragma once\n#include "platform/FileLockByPath.h"\n',
            "base/platform/FileLockByPath.h": "#pragma once\n",
            "products/Settings.cpp": '#include "base/Settings.h"\n',
            "base/Settings.h": '#pragma once\n#define SETTINGS_FILE "base/SettingsFileByPath.h"\n#include SETTINGS_FILE\n',
        }
        code, output = run({**CLEAN, **planted})
        self.assertEqual(code, 1, output)
        self.assertEqual(sorted(output.splitlines()), sorted([
            'agent/Job.cpp:2: includes "base/Cache.h", which reaches base/platform/FileLockByPath.h, a path-writing '
            "header (lock files made and removed at a path (FileLockAtPath)); reach shared folders from a held root, "
            "one name at a time, instead (base/platform/Folder.h)",
            'products/Settings.cpp:1: includes "base/Settings.h", which reaches base/Settings.h\'s #include '
            "SETTINGS_FILE, a header named through a macro, which this check cannot follow; name the header itself",
            'launcher/Files.h:2: includes "base/PosixPatchFileSystem.h", a path-writing header (the patch file '
            "system that writes anywhere by path); reach shared folders from a held root, one name at a time, "
            "instead (base/platform/Folder.h)",
            'launcher/Helpers.h:2: includes "launcher/Files.h", which reaches base/PosixPatchFileSystem.h, a '
            "path-writing header (the patch file system that writes anywhere by path); reach shared folders from a "
            "held root, one name at a time, instead (base/platform/Folder.h)",
            "check-shared-folders: 4 problem(s)",
        ]), output)

    def test_the_repository_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_tree_where_a_checked_folder_is_missing_or_holds_no_source_fails(self):
        # Every checked folder but products/ and launcher/ holds a source.
        tree = {f"{folder}/Main.cpp": "int main() { return 0; }\n" for folder in CHECKED
                if folder not in ("products", "launcher")}
        code, output = run({**tree, "base/Folder.cpp": "int Base() { return 0; }\n", "launcher/README.md": "text\n"})
        self.assertEqual(code, 1, output)
        lines = output.splitlines()
        self.assertEqual(len(lines), 3, output)
        self.assertTrue(lines[0].endswith("/products: no such folder, so nothing of products/ is checked"), output)
        self.assertTrue(lines[1].endswith("/launcher: holds no source, so nothing of launcher/ is checked"), output)

    def test_help_shows_the_usage_and_arguments_it_cannot_use_end_it_with_two(self):
        with tempfile.TemporaryDirectory() as root:
            missing = os.path.join(root, "missing")
            cases = [
                (["--help"], 0, None),
                (["-h"], 0, None),
                (["--built"], 2, "--built needs a build folder"),
                (["--built", missing, root], 2, f"{missing} is no folder"),
                ([missing], 2, f"{missing} is no folder"),
                (["--verbose", root], 2, f"cannot use --verbose {root}"),
                ([root, root], 2, f"cannot use {root} {root}"),
            ]
            for arguments, status, said in cases:
                with self.subTest(arguments=arguments):
                    result = subprocess.run([sys.executable, SCRIPT] + arguments, capture_output=True, text=True)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if said is None:
                        self.assertEqual(result.stderr, "")
                        self.assertIn("Usage: check-shared-folders.py [--built <build folder>] [repository root]",
                                      result.stdout)
                    else:
                        self.assertEqual(result.stdout, "")
                        self.assertEqual(result.stderr.splitlines(), [
                            "usage: check-shared-folders.py [--built <build folder>] [repository root]",
                            f"check-shared-folders.py: {said}"])


# Planted sources for the compiled check. A line the built code must be named at ends with
# "// => " and the start of what is said there; one the text check names, with
# "// text=> " and the start of its words.
BUILT_CLEAN = {
    "base/platform/Folder.h": """#pragma once
namespace Vell::Platform {
bool RemoveIn(int folder, const char* name);
bool ReplaceFileContentsIn(int folder, const char* name, const char* text);
}
""",
    # The held folders' ways, and what is only named like a call by path: the algorithm
    # std::remove, a member named remove, a text, and the standard library's own waits,
    # which make a system call themselves.
    "launcher/Update.cpp": """#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/Folder.h"

struct Operations {
  std::function<bool(const std::string&)> remove;
};

// Once ::unlink(path) and std::ofstream out(path) stood here.
void Clean(int folder, std::vector<std::string>& names, Operations& operations, std::atomic<int>& ready) {
  (void)Vell::Platform::RemoveIn(folder, "seal");
  (void)Vell::Platform::ReplaceFileContentsIn(folder, "level", "1");
  names.erase(std::remove(names.begin(), names.end(), "x"), names.end());
  (void)operations.remove("aside");
  std::fprintf(stderr, "remove(%s) failed\\n", "seal");
  ready.wait(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
""",
    "products/Places.cpp": """#include <string>
#include "base/platform/Folder.h"
std::string Place(int folder) { return Vell::Platform::RemoveIn(folder, "a/b") ? "removed" : "kept"; }
""",
    "agent/Main.cpp": "int main() { return 0; }\n",
    # The file layer itself and other folders call by path, and are not read.
    "base/platform/FileFunctions.cpp": """#include <unistd.h>
bool DeleteFile(const char* path) { return ::unlink(path) == 0; }
""",
    "patching/engine/Run.cpp": """#include "base/platform/Folder.h"
bool Run(int folder) { return Vell::Platform::RemoveIn(folder, "stale") == 0; }
""",
    "tools/release/Output.cpp": "int Output() { return 0; }\n",
    "tools/make/Run.cpp": """#include <cstdio>
void Drop(const char* path) { (void)std::remove(path); }
""",
}

# A library in each folder that builds quickly, for what is about the libraries themselves.
BUILT_SMALL = {f"{folder}/Small.cpp": "int Small() { return 0; }\n" for folder in CHECKED}

# A header of the tree whose inline function opens by path: what it calls is built into
# whatever calls it. It is no path-writing header, so no include of it is named.
SCRATCH = """#pragma once
#include <cstdio>
// Opens a scratch file by path.
inline std::FILE* OpenScratch(const char* path) {
  return std::fopen(path, "w");
}
"""

BUILT_PLANTED = {
    "base/Scratch.h": SCRATCH,
    # Through a function pointer: no call by name in the text.
    "launcher/Pointer.cpp": """#include <unistd.h>
int Drop(const char* path) { auto f = &::unlink; return f(path); }  // => calls unlink()
""",
    # Through a macro.
    "products/Macro.cpp": """#include <unistd.h>
#define KILL unlink
void Drop(const char* path) {
  (void)KILL(path);  // => calls unlink()
}
""",
    # Through a header named by a macro, which the text check names but cannot follow.
    "agent/Computed.cpp": """#define SCRATCH_HEADER "base/Scratch.h"
#include SCRATCH_HEADER  // text=> includes SCRATCH_HEADER, a header named through a macro
void Save(const char* path) {
  (void)OpenScratch(path);  // => calls fopen() through base/Scratch.h:5
}
""",
    # Through a header included with a "./" step.
    "launcher/Dotted.cpp": """#include "./base/Scratch.h"
void Save(const char* path) {
  (void)OpenScratch(path);  // => calls fopen() through base/Scratch.h:5
}
""",
    # The C library's calls by path, as the text once looked for them and beyond.
    "agent/Calls.cpp": """#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct Operations {
  std::function<bool(const std::string&)> remove;
};

void Calls(const char* path, const char* other, char* name) {
  std::FILE* out = std::fopen(path, "w");  // => calls fopen()
  (void)std::freopen(path, "a", out);  // => calls freopen()
  (void)std::rename(path, other);  // => calls rename()
  (void)std::tmpnam(name);  // => calls tmpnam()
  (void)::mkdir(path, 0700);  // => calls mkdir()
  (void)::rmdir(path);  // => calls rmdir()
  (void)::chmod(path, 0600);  // => calls chmod()
  (void)::chown(path, 0, 0);  // => calls chown()
  (void)::lchown(path, 0, 0);  // => calls lchown()
  (void)::link(path, other);  // => calls link()
  (void)::symlink(path, other);  // => calls symlink()
  (void)::truncate(path, 0);  // => calls truncate()
  (void)::creat(path, 0600);  // => calls creat()
  (void)::mkstemp(name);  // => calls mkstemp()
  (void)::open(path, O_WRONLY | O_CREAT, 0600);  // => calls open()
}

// A member named remove, as the self-update's file operations had, made of the C library's.
Operations System() {
  Operations operations;
  operations.remove = [](const std::string& path) { return std::remove(path.c_str()) == 0; };  // => calls remove()
  return operations;
}
""",
    # The forms that take a folder descriptor and a name: outside the resolver.
    "launcher/AtForms.cpp": """#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
void AtForms(int folder, const char* name) {
  (void)::openat(folder, name, O_RDONLY);  // => calls openat()
  (void)::unlinkat(folder, name, 0);  // => calls unlinkat()
  (void)::renameat(folder, name, folder, "x");  // => calls renameat()
  (void)::renameat2(folder, name, folder, "y", 0);  // => calls renameat2()
  (void)::mkdirat(folder, name, 0700);  // => calls mkdirat()
  (void)::linkat(folder, name, folder, "z", 0);  // => calls linkat()
  (void)::symlinkat(name, folder, "w");  // => calls symlinkat()
  (void)::fchmodat(folder, name, 0600, 0);  // => calls fchmodat()
  (void)::fchownat(folder, name, 0, 0, 0);  // => calls fchownat()
}
""",
    # Programs started by path, not through base/platform/Process.h.
    "products/Start.cpp": """#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <unistd.h>
void Start(char* const* argv, char* const* environment) {
  if (fork() == 0) {  // => calls fork()
    (void)execvp(argv[0], argv);  // => calls execvp()
  }
  std::FILE* pipe = popen("true", "r");  // => calls popen()
  (void)pipe;
  (void)std::system("rm -f seal");  // => calls system()
  pid_t child;
  (void)posix_spawn(&child, argv[0], nullptr, nullptr, argv, environment);  // => calls posix_spawn()
}
""",
    # The file streams and std::filesystem.
    "agent/Streams.cpp": """#include <filesystem>
#include <fstream>
#include <string>
void Save(const std::string& path) { std::ofstream out(path); out << "x"; }  // => uses the file streams
int Load(const std::string& path) { std::ifstream in(path); int n = 0; in >> n; return n; }  // => uses the file streams
void Clear(const std::string& path) { std::filesystem::remove_all(path); }  // => uses std::filesystem
""",
    # The database library and loaded code, by name.
    "launcher/Database.cpp": """#include <dlfcn.h>
extern "C" {
struct sqlite3;
int sqlite3_open_v2(const char* name, sqlite3** connection, int flags, const char* files);
void* sqlite3_vfs_find(const char* name);
}
sqlite3* Open(const char* name) {
  sqlite3* connection = nullptr;
  (void)sqlite3_open_v2(name, &connection, 6, nullptr);  // => calls sqlite3_open_v2()
  (void)sqlite3_vfs_find(nullptr);  // => calls sqlite3_vfs_find()
  (void)dlopen(name, RTLD_NOW);  // => calls dlopen()
  return connection;
}
""",
    # The program's own object, which no library holds.
    "launcher/Main.cpp": """#include <cstdio>
int main(int, char** argv) {
  return std::remove(argv[1]);  // => calls remove()
}
""",
}

# Functions of ours that take paths, in base/, and the checked folders' calls of them: a
# function is path-taking when it calls the C library by path, through a static helper
# (which the assembler calls without a relocation), through another of ours or through a
# virtual table; one on the allow-list is not, and does not make its callers path-taking.
OURS = {
    "base/Scratch.cpp": """#include <fcntl.h>
#include <memory>
namespace Vell {
namespace {
__attribute__((noinline)) int OpenAlone(const char* path) { return ::open(path, O_RDONLY); }
struct FileOpener {
  virtual ~FileOpener() = default;
  virtual int Open(const char* path) { return ::open(path, O_WRONLY); }
};
}  // namespace
__attribute__((noinline)) int OpenScratch(const char* path) { return OpenAlone(path) + 1; }
__attribute__((noinline)) int OpenTwice(const char* path) { return OpenScratch(path) + 1; }
__attribute__((noinline)) std::unique_ptr<FileOpener> MakeOpener() { return std::make_unique<FileOpener>(); }
__attribute__((noinline)) void Drop(const std::unique_ptr<FileOpener>&) {}
__attribute__((noinline)) int Opened() { Drop(MakeOpener()); return 0; }
}  // namespace Vell
""",
    "base/platform/Folder.cpp": """#include <fcntl.h>
#include <unistd.h>
namespace Vell::Platform {
__attribute__((noinline)) bool RemoveIn(int folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; }
}  // namespace Vell::Platform
namespace Vell {
__attribute__((noinline)) bool ClearSeal(int folder) { return Platform::RemoveIn(folder, "seal"); }
}  // namespace Vell
""",
    "launcher/Uses.cpp": """namespace Vell {
int OpenScratch(const char* path);
int OpenTwice(const char* path);
int Opened();
bool ClearSeal(int folder);
namespace Platform { bool RemoveIn(int folder, const char* name); }
}  // namespace Vell
int Uses(const char* path, int folder) {
  int opened = Vell::OpenScratch(path);  // => calls Vell::OpenScratch(char const*), which is a path-taking function of ours: it reaches open() through Vell::(anonymous namespace)::OpenAlone
  opened += Vell::OpenTwice(path);  // => calls Vell::OpenTwice(char const*), which is a path-taking function of ours: it reaches open() through Vell::OpenScratch
  opened += Vell::Platform::RemoveIn(folder, "level") ? 1 : 0;
  return opened + (Vell::ClearSeal(folder) ? 1 : 0);
}
""",
    "products/Helper.cpp": """namespace Vell { int Opened(); }
// A function of the checked folders is named where it makes its call, not where it is called.
__attribute__((noinline)) int Helper() {
  return Vell::Opened();  // => calls Vell::Opened(), which is a path-taking function of ours: it reaches open() through
}
int Caller() { return Helper() + 1; }
""",
}

# The targets as the tree's CMakeLists.txt make them: each folder's library, and the
# program kept out of the launcher's library.
PROGRAMS = {"launcher/Main.cpp": "VellClientServices", "agent/Main.cpp": "vell_agent_tool"}
TOOLS = ("c++", "ar", "nm", "objdump", "addr2line")


@contextlib.contextmanager
def planted_build(files, leave_out=(), without_lines=(), left_behind=()):
    """Writes `files` below a temporary root and compiles each .cpp into build/<its folder>/
    as CMake lays them out (a library's objects in its CMakeFiles folder and in
    lib<target>.a, a program's only in its own folder); gives a function that runs the
    check, on what was built or (built=False) on the text only, and returns its exit
    status and what it wrote. Folders in `leave_out` get nothing built;
    sources in `without_lines` are compiled without line information; those in
    `left_behind` leave an object in the library's folder that the library does not hold,
    as a removed source does."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as stream:
                stream.write(text)
        build = os.path.join(root, "build")
        compiles, libraries = [], {}
        for path in sorted(files):
            folder = os.path.dirname(path)
            if folder in leave_out or not path.endswith(".cpp"):
                continue
            target = PROGRAMS.get(path, "vell_" + folder.replace("/", "_"))
            objects = os.path.join(build, folder, "CMakeFiles", f"{target}.dir")
            os.makedirs(objects, exist_ok=True)
            obj = os.path.join(objects, os.path.basename(path) + ".o")
            lines = "-g0" if path in without_lines else "-g"
            compiles.append(["c++", "-std=c++20", "-O1", lines, "-w", "-I", root, "-c", os.path.join(root, path),
                             "-o", obj])
            if path not in PROGRAMS and path not in left_behind:
                libraries.setdefault(os.path.join(build, folder, f"lib{target}.a"), []).append(obj)
        for at in range(0, len(compiles), 3):
            running = [subprocess.Popen(command, cwd=root) for command in compiles[at:at + 3]]
            if any([process.wait() != 0 for process in running]):
                raise AssertionError("a planted source does not compile")
        for library, objects in libraries.items():
            subprocess.run(["ar", "qc", library] + objects, check=True)

        def check(built=True):
            arguments = ["--built", build] if built else []
            result = subprocess.run([sys.executable, SCRIPT] + arguments + [root], capture_output=True, text=True)
            return result.returncode, result.stderr

        yield check


def marked(files, marker):
    """The lines `files` mark with `marker`: ["path:line: what is said"]."""
    found = []
    for path, text in files.items():
        for number, line in enumerate(text.splitlines(), 1):
            if f"// {marker} " in line:
                found.append(f"{path}:{number}: {line.split(f'// {marker} ', 1)[1]}")
    return found


def assert_named(test, output, expected):
    """Each expected line starts exactly one line of `output`, and the count closes it."""
    lines = output.splitlines()
    test.assertEqual(lines[-1:], [f"check-shared-folders: {len(expected)} problem(s)"], output)
    for start in expected:
        test.assertEqual(len([line for line in lines if line.startswith(start)]), 1, f"{start}\n{output}")
    test.assertEqual(len(lines), len(expected) + 1, output)


@unittest.skipUnless(all(shutil.which(tool) for tool in TOOLS), "needs a C++ compiler and binutils")
class CompiledCheck(unittest.TestCase):
    def test_the_held_folders_ways_pass_when_built(self):
        with planted_build(BUILT_CLEAN) as check:
            self.assertEqual(check(), (0, ""))

    def test_each_planted_call_is_named_at_its_line_also_where_the_text_cannot_show_it(self):
        files = {**BUILT_CLEAN, **BUILT_PLANTED}
        with planted_build(files) as check:
            code, output = check()
            self.assertEqual(code, 1, output)
            assert_named(self, output, marked(files, "text=>") + marked(files, "=>"))
            # The text check alone names only the include it cannot follow: the calls are
            # the compiled check's.
            code, output = check(built=False)
            self.assertEqual(code, 1, output)
            assert_named(self, output, marked(files, "text=>"))

    def test_the_line_is_named_with_the_object_and_without_line_information_the_object(self):
        files = {**BUILT_SMALL, "products/Macro.cpp": BUILT_PLANTED["products/Macro.cpp"],
                 "launcher/Pointer.cpp": BUILT_PLANTED["launcher/Pointer.cpp"]}
        with planted_build(files, without_lines=("launcher/Pointer.cpp",)) as check:
            code, output = check()
        self.assertEqual(code, 1, output)
        instead = "reach shared folders from a held root, one name at a time, instead (base/platform/Folder.h)"
        self.assertEqual(output.splitlines(), [
            f"build/launcher/libvell_launcher.a(Pointer.cpp.o): calls unlink(), which removes by path; {instead}",
            f"products/Macro.cpp:4: calls unlink(), which removes by path; {instead} "
            "[build/products/libvell_products.a(Macro.cpp.o)]",
            "check-shared-folders: 2 problem(s)",
        ])

    def test_an_object_the_library_no_longer_holds_is_not_read(self):
        files = {**BUILT_SMALL, "products/Removed.cpp": BUILT_PLANTED["products/Macro.cpp"]}
        with planted_build(files, left_behind=("products/Removed.cpp",)) as check:
            self.assertEqual(check(), (0, ""))

    def test_the_path_taking_functions_of_ours_are_followed_as_the_c_librarys_are(self):
        files = {**BUILT_SMALL, **OURS}
        with planted_build(files) as check:
            code, output = check()
        self.assertEqual(code, 1, output)
        assert_named(self, output, marked(files, "=>"))
        self.assertIn("it reaches open() through Vell::OpenScratch -> Vell::(anonymous namespace)::OpenAlone", output)

    def test_a_folder_with_nothing_built_fails(self):
        with planted_build(BUILT_SMALL, leave_out=("products",)) as check:
            code, output = check()
        self.assertEqual(code, 1, output)
        lines = output.splitlines()
        self.assertEqual(len(lines), 2, output)
        self.assertTrue(lines[0].endswith("/build/products: nothing of products/ is built there; build it first"),
                        output)


if __name__ == "__main__":
    unittest.main()
