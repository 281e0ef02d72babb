#!/usr/bin/python3
"""Holds the layers above base/ to one way of removing and renaming files.

The install root, the data root, the update folder, the metadata folders and the shortcut
folders are shared: another account may put a link or a folder of its own at any name in
them, or swap one in while the program works. So launcher/, products/ and agent/ reach
them only through the file layer's descriptor-based operations, from a trusted root, with
no link followed at any step and each removal checked by identity:

  RemoveDirectoryTreesBeneath (base/DirectoryRemoval.h) with the root it is reached from;
  RemoveFolderTree (products/FolderAccess.h); FileTree's "...In" operations on folders
  opened from a root (OpenRoot, OpenParent, OpenFolderIn and OpenFolderToListIn to reach
  them; RemoveListedIn, which checks a folder by its identity, RemoveFileIn, which takes
  only a file or a link, and RemoveIn to remove; base/platform/FileTree.h); and
  Platform::MoveAside and MoveAsideUnlessRegularFile (base/platform/FileReplace.h).

This check fails on every path-based removal or rename in those folders' sources, which
follows whatever link stands on the way:

  FileSystem::DeleteFile, DeleteFileA, MoveFile and MoveFileA; a PatchFileSystem's or
  FileTree's Delete and Rename on a path (".Delete(", "->Rename(" ...);
  RemoveDirectoryTree and RemoveDirectoryTreeQuiet, which take bare paths;
  std::filesystem's remove, remove_all and rename;
  and the operating system's own unlink, unlinkat, rmdir, rename, renameat, renameat2 and
  remove (the one-argument remove of <cstdio>, not the algorithm), which only
  base/platform/ calls.

Comments and string literals are not code and are not read. A file that must keep such
a call for a stated reason (a folder that lies in no shared folder, say) is named in
scripts/shared-folders-allowed.txt, one "<file>: <call>: <reason>" a line, which allows
that call in that file only; an entry without its reason, or one that allows a call the
file no longer makes, is a problem too, so the list never outlives what it excuses.

Every problem is printed as "path:line: what is wrong"; the exit status is 1 when there
is any. Usage: check-shared-folders.py [repository root]
"""

import os
import re
import sys

import tree_check

CHECKED_FOLDERS = ("launcher", "products", "agent")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
ALLOW_LIST = "scripts/shared-folders-allowed.txt"

INSTEAD = ("reach shared folders from a trusted root by descriptor instead (RemoveDirectoryTreesBeneath, "
           "RemoveFolderTree, FileTree's ...In operations, Platform::MoveAside)")
BY_PATH = "works by path, through any link on the way; " + INSTEAD

# (pattern, how the call is named, what is wrong). The pattern's group "call" is the
# name, put into the naming's "{}" where there is one.
CALLS = [
    (re.compile(r"\b(?P<call>DeleteFileA?|MoveFileA?)\s*\("), "{}", BY_PATH),
    (re.compile(r"(?:\.|->)\s*(?P<call>Delete|Rename)\s*\("), ".{}", BY_PATH),
    (re.compile(r"\b(?P<call>RemoveDirectoryTree(?:Quiet)?)\s*\("), "{}",
     "takes bare paths and reaches each through any link above it; " + INSTEAD),
    (re.compile(r"\b(?:std::)?(?:filesystem|fs)::(?P<call>remove_all|remove|rename)\s*\("), "std::filesystem::{}",
     BY_PATH),
    (re.compile(r"(?<![\w.>:])(?:::|std::)?\s*(?P<call>unlinkat|unlink|rmdir|renameat2|renameat|rename|remove)\s*\("),
     "{}", "is the operating system's, which only base/platform/ calls; " + INSTEAD),
]


def code_only(text):
    """`text` with comments and the insides of string and character literals blanked,
    newlines kept, so that what remains is code at its own line numbers."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delimiter + '"', open_paren + 1) if open_paren >= 0 else -1
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c == '"' or (c == "'" and (i == 0 or not text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(c + " " * max(0, end - i - 2) + (c if end - i >= 2 else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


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


def calls_in(code):
    """(line, call, what is wrong) for each path-based removal or rename in `code`."""
    found = []
    for pattern, naming, wrong in CALLS:
        for match in pattern.finditer(code):
            call = match.group("call")
            # The algorithm std::remove(first, last, value) removes nothing from the disk.
            if call == "remove" and argument_count(code, match.end() - 1) != 1:
                continue
            name = naming.format(call)
            found.append((code.count("\n", 0, match.start("call")) + 1, name, wrong))
    return sorted(found)


def read_allow_list(root, problems):
    """{(file, call): line} from the allow-list; malformed entries go to `problems`."""
    allowed = {}
    try:
        with open(os.path.join(root, ALLOW_LIST), encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    except FileNotFoundError:
        return allowed
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [part.strip() for part in line.split(":", 2)]
        if len(parts) < 3 or not parts[0] or not parts[1] or not parts[2]:
            problems.append(f"{ALLOW_LIST}:{number}: an entry is \"<file>: <call>: <reason>\", its reason "
                            "included")
            continue
        allowed[(parts[0], parts[1])] = number
    return allowed


def check(root):
    problems = []
    allowed = read_allow_list(root, problems)
    used = set()
    for folder in CHECKED_FOLDERS:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as stream:
                    code = code_only(stream.read())
                for number, call, wrong in calls_in(code):
                    if (relative, call) in allowed:
                        used.add((relative, call))
                        continue
                    problems.append(f"{relative}:{number}: {call} {wrong}")
    for (relative, call), number in sorted(allowed.items(), key=lambda item: item[1]):
        if (relative, call) not in used:
            problems.append(f"{ALLOW_LIST}:{number}: {relative} makes no {call} call any more: remove the entry")
    return problems


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, "check-shared-folders", check))
