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
  Platform::MoveAsideIn, which moves a stray name aside inside a folder so opened
  (base/platform/FileReplace.h).

This check fails on every path-based removal or rename in those folders' sources, which
follows whatever link stands on the way:

  FileSystem::DeleteFile, DeleteFileA, MoveFile and MoveFileA; a member Delete, Rename or
  Remove (FileTree's Remove and Rename, a PatchFileSystem's Delete and Rename, all on a
  path), named with what it is called on ("tree.Remove", "fileSystem.Delete"), so that the
  allow-list can pass one object's calls and no other's;
  RemoveDirectoryTree and RemoveDirectoryTreeQuiet, which take bare paths;
  Platform::MoveAside and MoveAsideUnlessRegularFile, which rename by path;
  std::filesystem's remove, remove_all and rename, however reached: qualified (also
  through a namespace alias, or named without a call), or bare, imported by `using` or
  found by the type of their argument;
  and the operating system's own unlink, unlinkat, rmdir, rename, renameat, renameat2 and
  remove, which only base/platform/ calls. A bare or std:: remove with three or four
  arguments is the algorithm, which removes nothing from the disk, and passes.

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
           "RemoveFolderTree, FileTree's ...In operations, Platform::MoveAsideIn)")
BY_PATH = "works by path, through any link on the way; " + INSTEAD
SYSTEMS = "is the operating system's, which only base/platform/ calls; " + INSTEAD
MEMBER = ("works by path when it is a file layer's (FileTree, a PatchFileSystem), through any link on the way; " +
          INSTEAD + "; a member of another kind that removes no file goes on " + ALLOW_LIST + " with what it is")

# std::filesystem's functions that remove or rename, and the names its namespace goes by
# besides its own ("fs" by custom; a file's own aliases are added to them).
FILESYSTEM_CALLS = ("remove_all", "remove", "rename")
FILESYSTEM_NAMES = ("filesystem", "fs")
ALIAS = re.compile(r"\bnamespace\s+(?P<alias>\w+)\s*=\s*(?:::)?\s*std\s*::\s*(?:experimental\s*::\s*)?filesystem\s*;")

# (pattern, how the call is named, what is wrong) for calls whose name says what they
# are. The pattern's group "call" is the name, put into the naming's "{}".
CALLS = [
    (re.compile(r"\b(?P<call>DeleteFileA?|MoveFileA?)\s*\("), "{}", BY_PATH),
    (re.compile(r"\b(?P<call>RemoveDirectoryTree(?:Quiet)?)\s*\("), "{}",
     "takes bare paths and reaches each through any link above it; " + INSTEAD),
    (re.compile(r"\b(?P<call>MoveAside|MoveAsideUnlessRegularFile)\s*\("), "{}", BY_PATH),
    (re.compile(r"(?<![\w.>:])(?:::|std::)?\s*(?P<call>unlinkat|unlink|rmdir|renameat2|renameat)\s*\("), "{}",
     SYSTEMS),
]
# A member call on a path; named "<what it is called on>.<call>".
MEMBER_CALL = re.compile(r"(?:\.|->)\s*(?P<call>Delete|Rename|Remove)\s*\(")
# A call of remove, remove_all or rename without a namespace of its own (or std::, ::):
# the system's, or std::filesystem's where a `using` brought it in or its argument's type
# finds it.
BARE_CALL = re.compile(r"(?<![\w.>:])(?P<qualifier>::|std\s*::)?\s*(?P<call>remove_all|remove|rename)\s*\(")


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


def receiver(code, end):
    """The name of what the member call whose '.' or '->' begins at `end` is called on:
    the last identifier before it, past any (...), [...] or {...} that follows that
    identifier; empty when there is none."""
    closers = {")": "(", "]": "[", "}": "{"}
    k = end - 1
    while True:
        while k >= 0 and code[k].isspace():
            k -= 1
        if k < 0 or code[k] not in closers:
            break
        depth = 0
        while k >= 0:
            if code[k] in closers:
                depth += 1
            elif code[k] in "([{":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        k -= 1
    start = k + 1
    while k >= 0 and (code[k].isalnum() or code[k] == "_"):
        k -= 1
    return code[k + 1:start]


def filesystem_imports(code, namespaces):
    """The names of FILESYSTEM_CALLS that `code` brings in without their namespace: all of
    them with a `using namespace` of std::filesystem, else those a `using` names."""
    qualified = r"(?:::)?\s*(?:std\s*::\s*)?(?:experimental\s*::\s*)?(?:" + "|".join(namespaces) + r")"
    if re.search(r"\busing\s+namespace\s+" + qualified + r"\s*;", code):
        return set(FILESYSTEM_CALLS)
    names = r"(?P<call>" + "|".join(FILESYSTEM_CALLS) + r")"
    return {match.group("call") for match in re.finditer(r"\busing\s+" + qualified + r"\s*::\s*" + names + r"\s*;",
                                                         code)}


def calls_in(code):
    """(line, call, what is wrong) for each path-based removal or rename in `code`."""
    found = []

    def add(at, name, wrong):
        found.append((code.count("\n", 0, at) + 1, name, wrong))

    for pattern, naming, wrong in CALLS:
        for match in pattern.finditer(code):
            add(match.start("call"), naming.format(match.group("call")), wrong)
    for match in MEMBER_CALL.finditer(code):
        add(match.start("call"), f"{receiver(code, match.start())}.{match.group('call')}", MEMBER)
    namespaces = FILESYSTEM_NAMES + tuple(match.group("alias") for match in ALIAS.finditer(code))
    # Named with their namespace, called or not (a pointer to one removes as well); a
    # `using` that imports one is left to the calls below, which it makes bare.
    qualified = re.compile(r"\b(?:std\s*::\s*)?(?:experimental\s*::\s*)?(?:" + "|".join(namespaces) +
                           r")\s*::\s*(?P<call>" + "|".join(FILESYSTEM_CALLS) + r")\b")
    for match in qualified.finditer(code):
        line_start = code.rfind("\n", 0, match.start()) + 1
        if re.search(r"\busing\s+(?:::)?\s*$", code[line_start:match.start()]):
            continue
        add(match.start("call"), "std::filesystem::" + match.group("call"), BY_PATH)
    imported = filesystem_imports(code, namespaces)
    for match in BARE_CALL.finditer(code):
        call = match.group("call")
        qualifier = (match.group("qualifier") or "").replace(" ", "")
        # The algorithm std::remove(first, last, value), with or without an execution
        # policy, removes nothing from the disk; the file system's remove takes one or
        # two arguments, the system's one.
        arguments = argument_count(code, match.end() - 1)
        if call == "remove" and qualifier != "::" and arguments in (3, 4):
            continue
        if call == "remove_all" or (not qualifier and (call in imported or (call == "remove" and arguments == 2))):
            add(match.start("call"), "std::filesystem::" + call, BY_PATH)
        else:
            add(match.start("call"), call, SYSTEMS)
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
        # A call may hold "::"; the parts are parted by a colon and a space.
        parts = [part.strip() for part in re.split(r":\s+", line.strip(), 2)]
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
                    code = tree_check.code_only(stream.read(), keep_quotes=True)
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
