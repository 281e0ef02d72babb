#!/usr/bin/python3
"""Holds the tree to its layering before anything is built.

The library folders stand in one order, VELL_FOLDERS in the top CMakeLists.txt, lowest
first. A folder may include and link only folders before it (and itself); base/ thus
stands on nothing else of the project. An include of another folder's header must be
backed by a link: the folder's library target links that folder's target, directly or
through the folder targets it links (read from vell_add_library's DEPS and from
target_link_libraries in each folder's CMakeLists.txt). A quoted include names a header
beside the including file when there is one there, or when it is written with "../"
steps, as the compiler finds it; otherwise one from the root. launcher/, products/ and
agent/ include none of the path-writing headers directly (the list is
check-shared-folders.py's, which also follows includes through other headers and reads
what those folders built for the C and C++ libraries' calls by path). Only the platform
layers (base/platform/ and ui/platform/) may include operating-system headers. tests/,
bench/ and fuzz/ may include whatever they need and are not checked.

Every folder that VELL_FOLDERS lists has its CMakeLists.txt, the folders under one top
folder (patching/...) stand next to each other, every folder with a vell_add_library
call is listed, and the Layout table of docs/development.md lists the library
folders in the same order and names no folder that does not exist.

Every violation is printed as "path:line: what is wrong"; the exit status is 1 when there
is any. Usage: check-deps.py [repository root]
"""

import importlib.util
import os
import re
import sys

import tree_check

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
PLATFORM_FOLDERS = ("base/platform/", "ui/platform/")

# Operating-system headers: POSIX, Linux, the window system, the font rasteriser and the
# like. The C and C++ standard headers are not among them, except <filesystem>, which
# reaches the file system.
OS_HEADERS = re.compile(
    r"""^(?:
        unistd\.h | fcntl\.h | pthread\.h | netdb\.h | dirent\.h | poll\.h | filesystem
      | dlfcn\.h | spawn\.h | termios\.h | ifaddrs\.h | sched\.h | semaphore\.h | pwd\.h
      | grp\.h | syslog\.h | malloc\.h | mqueue\.h | aio\.h | glob\.h | execinfo\.h
      | ucontext\.h | utmp\.h | wordexp\.h | libgen\.h | windows\.h | ft2build\.h
      | (?:sys | netinet | arpa | net | linux | asm | X11 | xcb | freetype)/.*
    )$""",
    re.VERBOSE,
)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def load_shared_folder_rule():
    """The folders that may not write by path, the path-writing headers and the sources of
    those folders that are a file layer themselves, from check-shared-folders.py, which
    holds the lists and why."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-shared-folders.py")
    module_spec = importlib.util.spec_from_file_location("check_shared_folders", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.CHECKED_FOLDERS, module.PATH_WRITING_HEADERS, module.FILE_LAYER_SOURCES


SHARED_FOLDERS, PATH_WRITING_HEADERS, FILE_LAYER_SOURCES = load_shared_folder_rule()
FOLDERS = re.compile(r"set\(\s*VELL_FOLDERS\s+([^)]*)\)")
# CMake calls that name a target first: the library's own (vell_add_library, add_library)
# and the links of any target (target_link_libraries).
CALL = re.compile(r"\b(vell_add_library|add_library|target_link_libraries)\(\s*([^\s)]+)([^)]*)\)")
TARGET = re.compile(r"\bvell_[A-Za-z0-9_]+\b")
TABLE_ROW = re.compile(r"^\|([^|]*)\|")
TABLE_NAME = re.compile(r"`([^`]+)`")
# The page whose "## Layout" section holds the table of library folders.
LAYOUT_FILE = "docs/development.md"
LAYOUT_HEADING = re.compile(r"^##\s+Layout\s*$")
HEADING = re.compile(r"^#{1,2}\s")


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def read_folders(root):
    """VELL_FOLDERS as (folder, line in CMakeLists.txt) pairs."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = FOLDERS.search(text)
    if not match:
        raise SystemExit("check-deps: no VELL_FOLDERS list in CMakeLists.txt")
    folders = []
    for word in re.finditer(r"\S+", match.group(1)):
        if word.group(0).startswith("#"):
            continue
        folders.append((word.group(0), line_of(text, match.start(1) + word.start())))
    return folders


class Folder:
    """A library folder as its CMakeLists.txt declares it."""

    def __init__(self, root, name):
        self.name = name
        self.relative = f"{name}/CMakeLists.txt"
        self.target = "vell_" + name.replace("/", "_").lower()
        self.present = os.path.isfile(os.path.join(root, self.relative))
        # (linking target, linked target, line) of every link in the CMakeLists.txt.
        self.links = []
        if not self.present:
            return
        with open(os.path.join(root, self.relative), encoding="utf-8") as f:
            text = f.read()
        calls = list(CALL.finditer(text))
        for call in calls:
            if call.group(1) != "target_link_libraries" and call.group(2).startswith("vell_"):
                self.target = call.group(2)
                break
        for call in calls:
            if call.group(1) == "add_library":
                continue
            for linked in TARGET.finditer(call.group(3)):
                self.links.append((call.group(2), linked.group(0),
                                   line_of(text, call.start(3) + linked.start())))

    def own_links(self):
        return [linked for linking, linked, _ in self.links if linking == self.target]


def owner(path, names):
    """The index of the library folder that holds `path` (the longest match), or None."""
    best = None
    for index, folder in enumerate(names):
        if path.startswith(folder + "/") and (best is None or len(folder) > len(names[best])):
            best = index
    return best


def link_closures(folders):
    """For each folder, the indices of the folders whose targets its target links,
    directly or through the folder targets it links."""
    by_target = {folder.target: index for index, folder in enumerate(folders) if folder.present}
    closures = []
    for start in range(len(folders)):
        reached = set()
        waiting = [start]
        while waiting:
            for linked in folders[waiting.pop()].own_links():
                other = by_target.get(linked)
                if other is not None and other not in reached:
                    reached.add(other)
                    waiting.append(other)
        closures.append(reached)
    return closures


def resolve(root, relative, quote, header):
    """The path from the root that an include names. A quoted include is looked up
    beside the including file first, as the compiler does, so "../launcher/X.h" in base/
    is launcher/X.h; one written with "." or ".." steps is always taken that way, since
    the folder it names need not exist yet. Anything else is named from the root."""
    if quote != '"':
        return header
    beside = os.path.normpath(os.path.join(os.path.dirname(relative), header)).replace(os.sep, "/")
    stepped = any(part in (".", "..") for part in header.split("/"))
    if stepped or os.path.isfile(os.path.join(root, beside)):
        return beside
    return header


def check_includes(root, relative, folders, closures, problems):
    names = [folder.name for folder in folders]
    source = owner(relative, names)
    platform = relative.startswith(PLATFORM_FOLDERS)
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(2).strip()
            where = f"{relative}:{number}"
            if match.group(1) == "<" and OS_HEADERS.match(header) and not platform:
                problems.append(f"{where}: operating-system header <{header}> outside "
                                f"{' and '.join(PLATFORM_FOLDERS)}")
                continue
            path = resolve(root, relative, match.group(1), header)
            if relative.split("/", 1)[0] in SHARED_FOLDERS and relative not in FILE_LAYER_SOURCES:
                if match.group(1) == '"' and path in PATH_WRITING_HEADERS:
                    problems.append(f'{where}: {relative.split("/", 1)[0]}/ may not include "{header}", a '
                                    f"path-writing header ({PATH_WRITING_HEADERS[path]})")
                    continue
            target = owner(path, names)
            if target is None:
                top = path.split("/", 1)[0]
                if "/" in path and top in ("tests", "bench", "fuzz"):
                    problems.append(f'{where}: library code includes "{header}" from {top}/')
                continue
            if target > source:
                problems.append(f'{where}: {names[source]}/ includes "{header}" of '
                                f"{names[target]}/, which comes after it in VELL_FOLDERS")
                continue
            if (target != source and folders[source].present and folders[target].present
                    and target not in closures[source]):
                problems.append(f'{where}: {names[source]}/ includes "{header}" of '
                                f"{names[target]}/, but {folders[source].target} does not link "
                                f"{folders[target].target} (directly or through the targets "
                                f"it links)")


def check_links(folders, problems):
    """Every target of a folder links only the libraries of folders before it; the
    folder's other targets (a program) may link its own library too."""
    by_target = {folder.target: index for index, folder in enumerate(folders) if folder.present}
    for index, folder in enumerate(folders):
        for linking, linked, number in folder.links:
            other = by_target.get(linked)
            if other is not None and (other > index or (other == index and linking == linked)):
                problems.append(f"{folder.relative}:{number}: {linking} links {linked} of "
                                f"{folders[other].name}/, which does not come before "
                                f"{folder.name}/ in VELL_FOLDERS")


def check_folders_exist(root, listed, folders, problems):
    """Every folder that VELL_FOLDERS lists has its CMakeLists.txt (CMake would skip it)."""
    for (name, number), folder in zip(listed, folders):
        if folder.present:
            continue
        what = "has no CMakeLists.txt" if os.path.isdir(os.path.join(root, name)) else \
            "does not exist"
        problems.append(f"CMakeLists.txt:{number}: VELL_FOLDERS lists {name}/, which {what}")


def check_blocks(listed, problems):
    """The folders under one top folder (patching/...) stand next to each other."""
    tops = [name.split("/", 1)[0] for name, _ in listed]
    for top in dict.fromkeys(tops):
        places = [index for index, other in enumerate(tops) if other == top]
        for index in range(places[0], places[-1] + 1):
            if tops[index] != top:
                name, number = listed[index]
                problems.append(f"CMakeLists.txt:{number}: VELL_FOLDERS lists {name}/ among the "
                                f"folders of {top}/, which stand next to each other")
                break


def check_unlisted(root, folders, problems):
    """Every folder that makes a library with vell_add_library is in VELL_FOLDERS."""
    names = {folder.name for folder in folders}
    for directory, subdirectories, files in os.walk(root):
        # Hidden folders and build trees hold no library folders.
        subdirectories[:] = sorted(
            name for name in subdirectories if not name.startswith(".")
            and not os.path.exists(os.path.join(directory, name, "CMakeCache.txt")))
        if "CMakeLists.txt" not in files or directory == root:
            continue
        relative = os.path.relpath(directory, root).replace(os.sep, "/")
        if relative in names:
            continue
        with open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        for call in CALL.finditer(text):
            if call.group(1) == "vell_add_library":
                problems.append(f"{relative}/CMakeLists.txt:{line_of(text, call.start())}: "
                                f"{call.group(2)} is the library of {relative}/, which "
                                f"VELL_FOLDERS does not list")
                break


def layout_rows(path):
    """The rows of the Layout table: (line number, folder names of the first cell without
    their final "/")."""
    rows = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if HEADING.match(line):
                inside = bool(LAYOUT_HEADING.match(line))
                continue
            match = TABLE_ROW.match(line) if inside else None
            if match:
                names = [name.rstrip("/") for name in TABLE_NAME.findall(match.group(1))
                         if name.endswith("/")]
                if names:
                    rows.append((number, names))
    return rows


def check_readme(root, folders, problems):
    """The Layout table names every library folder, in the same order, and only folders
    that exist."""
    path = os.path.join(root, LAYOUT_FILE)
    if not os.path.exists(path):
        return
    names = [folder.name for folder in folders]
    rows = []
    for number, cell in layout_rows(path):
        for name in cell:
            # `tests/<folder>/` stands for a pattern of folders, not for one.
            if "<" not in name and not os.path.isdir(os.path.join(root, name)):
                problems.append(f"{LAYOUT_FILE}:{number}: the Layout table lists {name}/, which "
                                f"does not exist")
            elif name in names:
                rows.append((name, number))
    listed = [name for name, _ in rows]
    for folder in folders:
        if folder.present and folder.name not in listed:
            problems.append(f"{LAYOUT_FILE}: the Layout table does not list {folder.name}/")
    expected = [name for name in names if name in listed]
    for (name, number), wanted in zip(rows, expected):
        if name != wanted:
            problems.append(f"{LAYOUT_FILE}:{number}: the Layout table lists {name}/ where "
                            f"VELL_FOLDERS has {wanted}/")
            break


def check(root):
    listed = read_folders(root)
    folders = [Folder(root, name) for name, _ in listed]
    names = [folder.name for folder in folders]
    closures = link_closures(folders)
    problems = []
    check_folders_exist(root, listed, folders, problems)
    check_blocks(listed, problems)
    for folder in names:
        top = os.path.join(root, folder)
        for directory, subdirectories, files in os.walk(top):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(directory, name), root)
                relative = relative.replace(os.sep, "/")
                # A nested library folder is checked as its own when the walk reaches it.
                if names[owner(relative, names)] == folder:
                    check_includes(root, relative, folders, closures, problems)
    check_links(folders, problems)
    check_unlisted(root, folders, problems)
    check_readme(root, folders, problems)
    return problems


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, "check-deps", check))
