#!/usr/bin/python3
"""Holds launcher/, products/ and agent/ to the shared folders' one way in, by what they
may include.

The install root, the data root, the update folder, the metadata folders and the shortcut
folders are shared: another account may put a link or a folder of its own at any name in
them, or swap one in while the program works. So those three folders make no write,
removal, rename, link, folder creation or mode change by path at all: they hold a trusted
root once (base/platform/Folder.h), reach what lies below it through the resolver, and act
in an open folder on one name at a time (the "...In" operations, base/platform/FileReplace.h,
base/DirectoryRemoval.h, base/HeldPatchFileSystem.h, FileLock's folder forms). An "...In"
operation given a name of several parts ("a/b", "..", "") refuses it at run time with 87,
so no textual check is needed for that.

The rule is structural: the functions that write by path are declared only in the
path-writing headers below, and no source of those folders may include one, directly or
through any header of this tree it includes (scripts/check-deps.py holds the direct
includes to the same list). Nor may they include <fstream> or <filesystem>.

What headers cannot express is checked in the code itself (comments and string literals
are not code and are not read):

  the C library's path functions, which <cstdio> and <cstdlib> declare beside what these
  folders need (fopen, freopen, remove, rename, tmpnam, tempnam, mkstemp, mkdtemp,
  mktemp) and the system's own (unlink, unlinkat, rmdir, renameat, renameat2), called
  bare or as std:: or ::, never as a member; a std::remove with three or four arguments is
  the algorithm, which removes nothing from the disk, and passes;
  the file streams and std::filesystem by name (ofstream, ifstream, fstream, filebuf,
  filesystem::);
  and raw system calls: syscall(...), any SYS_ name, system(...), popen, the exec family
  (execl, execlp, execle, execv, execvp, execvpe, execve, execveat, fexecve), fork and
  vfork. Processes are started through base/platform/Process.h.

Every problem is printed as "path:line: what is wrong"; the exit status is 1 when there
is any. Usage: check-shared-folders.py [repository root]
"""

import os
import re
import sys

import tree_check

CHECKED_FOLDERS = ("launcher", "products", "agent")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# The path-writing headers, each with what it holds that writes by path.
PATH_WRITING_HEADERS = {
    "base/platform/FileTree.h": "the file tree reached by path (open for writing, make, rename, remove, link)",
    "base/platform/FileFunctions.h": "copy, move, delete, link, folder creation and C streams by path",
    "base/platform/FileReplaceByPath.h": "ReplaceFileContents at a path",
    "base/platform/FolderPermissionsByPath.h": "GrantAccess, CreateDirectoryWithPermissions and RestrictToOwner by path",
    "base/platform/ShellLinkByPath.h": "SaveShellLink at a path",
    "base/platform/FileLockByPath.h": "lock files made and removed at a path (FileLockAtPath)",
    "base/platform/FolderAt.h": "the platform's folder operations, which take whole paths",
    "base/platform/DescriptorIo.h": "CreateTemporaryBeside a path",
    "base/platform/OpenFolderPath.h": "OpenPath, open(2) by path",
    "base/platform/DatabaseFileCalls.h": "the database library's file calls by name (open, unlink, mkdir ...)",
    "base/PosixPatchFileSystem.h": "the patch file system that writes anywhere by path",
    "base/SettingsFileByPath.h": "SaveSettingsFile at its path",
    "binding/BindingTextFileByPath.h": "SaveTextFile, Yaml::SaveFile and Json::SaveFile by path",
}
FORBIDDEN_SYSTEM_HEADERS = {
    "fstream": "file streams, which open by path",
    "filesystem": "std::filesystem, which writes, removes and renames by path",
    "experimental/filesystem": "std::filesystem, which writes, removes and renames by path",
}

INSTEAD = "reach shared folders from a held root, one name at a time, instead (base/platform/Folder.h)"

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)

# The C library's and the system's path functions: (names, what is wrong).
PATH_CALLS = ("fopen64", "fopen", "freopen64", "freopen", "remove", "rename", "tmpnam", "tempnam", "mkstemps",
              "mkstemp", "mkdtemp", "mktemp", "unlinkat", "unlink", "rmdir", "renameat2", "renameat")
RAW_CALLS = ("syscall", "system", "popen", "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve",
             "execveat", "fexecve", "fork", "vfork")
# A call not made on an object: bare, std:: or ::.
CALL = re.compile(r"(?<![\w.>:])(?P<qualifier>::\s*|std\s*::\s*)?(?P<call>" + "|".join(PATH_CALLS + RAW_CALLS) +
                  r")\s*\(")
# Names that give a way by path or a raw system call: (pattern, the name as shown, or None
# for the text matched, what is wrong).
NAMES = [
    (re.compile(r"\bSYS_\w+"), None, "is a raw system call's number; processes start through base/platform/Process.h"),
    (re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?(?:[io]?fstream|filebuf)\b"), None,
     "is a file stream, which opens by path; " + INSTEAD),
    (re.compile(r"\bfilesystem\s*::"), "std::filesystem", "writes, removes and renames by path; " + INSTEAD),
]


def argument_count(code, open_paren):
    """The number of arguments of the call whose '(' stands at `open_paren`."""
    depth = 0
    commas = 0
    empty = True
    for k in range(open_paren, len(code)):
        c = code[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else commas + 1
        elif c == "," and depth == 1:
            commas += 1
        elif not c.isspace() and depth >= 1:
            empty = False
    return commas + 1


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def calls_in(code):
    """(line, what is wrong) for each path function, raw system call and forbidden name in
    `code` (comments and literals blanked)."""
    found = []
    for match in CALL.finditer(code):
        call = match.group("call")
        qualifier = (match.group("qualifier") or "").replace(" ", "")
        if call == "remove" and qualifier != "::" and argument_count(code, match.end() - 1) in (3, 4):
            continue  # the algorithm std::remove(first, last, value)
        if call in RAW_CALLS:
            wrong = f"{call}() is a raw system call; processes start through base/platform/Process.h"
        else:
            wrong = f"{call}() works by path, through any link on the way; " + INSTEAD
        found.append((line_of(code, match.start("call")), wrong))
    for pattern, shown, wrong in NAMES:
        for match in pattern.finditer(code):
            name = shown or re.sub(r"\s+", "", match.group(0))
            found.append((line_of(code, match.start()), f"{name} {wrong}"))
    return sorted(found)


class Includes:
    """The includes of the tree's files, resolved as scripts/check-deps.py resolves them,
    and what each file reaches through them."""

    def __init__(self, root):
        self.root = root
        self.direct = {}
        self.reached = {}

    def resolve(self, relative, quote, header):
        if quote != '"':
            return "<" + header + ">"
        beside = os.path.normpath(os.path.join(os.path.dirname(relative), header)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(self.root, beside)):
            return beside
        return header

    def of(self, relative):
        """[(line, include as written, what it names: a path from the root or "<name>")]."""
        if relative not in self.direct:
            found = []
            try:
                with open(os.path.join(self.root, relative), encoding="utf-8", errors="replace") as stream:
                    text = stream.read()
            except OSError:
                text = ""
            for match in INCLUDE.finditer(text):
                header = match.group(2).strip()
                found.append((line_of(text, match.start()), header, self.resolve(relative, match.group(1), header)))
            self.direct[relative] = found
        return self.direct[relative]

    def forbidden(self, named):
        """What is wrong with a header itself, or None."""
        if named in PATH_WRITING_HEADERS:
            return f"a path-writing header ({PATH_WRITING_HEADERS[named]})"
        if named.startswith("<") and named[1:-1] in FORBIDDEN_SYSTEM_HEADERS:
            return FORBIDDEN_SYSTEM_HEADERS[named[1:-1]]
        return None

    def reaches(self, named, chain=()):
        """The first forbidden header that `named` reaches through the tree's headers, as
        (the way there, what is wrong), or None."""
        if named in self.reached:
            return self.reached[named]
        self.reached[named] = None  # a cycle reaches nothing new
        answer = None
        if not named.startswith("<") and os.path.isfile(os.path.join(self.root, named)):
            for _, _, inner in self.of(named):
                wrong = self.forbidden(inner)
                if wrong is not None:
                    answer = ([inner], wrong)
                    break
                further = self.reaches(inner)
                if further is not None:
                    answer = ([inner] + further[0], further[1])
                    break
        self.reached[named] = answer
        return answer


def check(root):
    problems = []
    includes = Includes(root)
    for folder in CHECKED_FOLDERS:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                for number, written, named in includes.of(relative):
                    shown = named if named.startswith("<") else f'"{written}"'
                    wrong = includes.forbidden(named)
                    if wrong is not None:
                        problems.append(f"{relative}:{number}: includes {shown}, {wrong}; {INSTEAD}")
                        continue
                    further = includes.reaches(named)
                    if further is not None:
                        way = " -> ".join(further[0])
                        problems.append(f"{relative}:{number}: includes {shown}, which reaches {way}, {further[1]}; "
                                        f"{INSTEAD}")
                with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as stream:
                    code = tree_check.code_only(stream.read(), keep_quotes=True)
                # The include lines name headers, not calls.
                code = INCLUDE.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), code)
                for number, wrong in calls_in(code):
                    problems.append(f"{relative}:{number}: {wrong}")
    return problems


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, "check-shared-folders", check))
