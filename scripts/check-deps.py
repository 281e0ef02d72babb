#!/usr/bin/python3
"""Holds the tree to its layering before anything is built.

The library folders stand in one order, VELL_FOLDERS in the top CMakeLists.txt, lowest
first. A folder may include and link only folders before it (and itself); base/ thus
stands on nothing else of the project. Only the platform layers (base/platform/ and
ui/platform/) may include operating-system headers. tests/, bench/ and fuzz/ may include
whatever they need and are not checked. The Layout table of README.md lists the folders
in the same order.

Every violation is printed as "path:line: what is wrong"; the exit status is 1 when there
is any. Usage: check-deps.py [repository root]
"""

import os
import re
import sys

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
FOLDERS = re.compile(r"set\(\s*VELL_FOLDERS\s+([^)]*)\)")
LIBRARY = re.compile(r"vell_add_library\(\s*(\S+)([^)]*)\)")
TARGET = re.compile(r"\bvell_[A-Za-z0-9_]+\b")
TABLE_ROW = re.compile(r"^\|\s*`([^`]+?)/?`\s*\|")


def read_folders(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        match = FOLDERS.search(f.read())
    if not match:
        raise SystemExit("check-deps: no VELL_FOLDERS list in CMakeLists.txt")
    return [word for word in match.group(1).split() if not word.startswith("#")]


def owner(path, folders):
    """The index of the library folder that holds `path` (the longest match), or None."""
    best = None
    for index, folder in enumerate(folders):
        if path.startswith(folder + "/") and (best is None or len(folder) > len(folders[best])):
            best = index
    return best


def check_includes(root, relative, folders, problems):
    source = owner(relative, folders)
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
            target = owner(header, folders)
            if target is None:
                top = header.split("/", 1)[0]
                if "/" in header and top in ("tests", "bench", "fuzz"):
                    problems.append(f'{where}: library code includes "{header}" from {top}/')
                continue
            if target > source:
                problems.append(f'{where}: {folders[source]}/ includes "{header}" of '
                                f"{folders[target]}/, which comes after it in VELL_FOLDERS")


def check_links(root, folders, problems):
    """Each folder's library links only the libraries of folders before it."""
    targets = {"vell_" + folder.replace("/", "_"): index for index, folder in enumerate(folders)}
    for index, folder in enumerate(folders):
        relative = f"{folder}/CMakeLists.txt"
        path = os.path.join(root, relative)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for library in LIBRARY.finditer(text):
            for dependency in TARGET.finditer(library.group(2)):
                name = dependency.group(0)
                if name in targets and targets[name] >= index:
                    number = text.count("\n", 0, library.start(2) + dependency.start()) + 1
                    problems.append(f"{relative}:{number}: {library.group(1)} links {name} of "
                                    f"{folders[targets[name]]}/, which does not come before "
                                    f"{folder}/ in VELL_FOLDERS")


def check_readme(root, folders, problems):
    """The README's Layout table names every library folder, in the same order."""
    path = os.path.join(root, "README.md")
    if not os.path.exists(path):
        return
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = TABLE_ROW.match(line)
            if match and match.group(1) in folders:
                rows.append((match.group(1), number))
    listed = [folder for folder, _ in rows]
    for folder in folders:
        if folder not in listed:
            problems.append(f"README.md: the Layout table does not list {folder}/")
    expected = [folder for folder in folders if folder in listed]
    for (folder, number), wanted in zip(rows, expected):
        if folder != wanted:
            problems.append(f"README.md:{number}: the Layout table lists {folder}/ where "
                            f"VELL_FOLDERS has {wanted}/")
            break


def check(root):
    folders = read_folders(root)
    problems = []
    for folder in folders:
        top = os.path.join(root, folder)
        for directory, subdirectories, files in os.walk(top):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(directory, name), root)
                relative = relative.replace(os.sep, "/")
                # A nested library folder is checked as its own when the walk reaches it.
                if folders[owner(relative, folders)] == folder:
                    check_includes(root, relative, folders, problems)
    check_links(root, folders, problems)
    check_readme(root, folders, problems)
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(os.path.abspath(root))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-deps: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
