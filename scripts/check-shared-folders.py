#!/usr/bin/python3
"""Holds launcher/, products/ and agent/ to the shared folders' one way in: by what they
include, and by what their built code calls.

The install root, the data root, the update folder, the metadata folders and the shortcut
folders are shared: another account may put a link or a folder of its own at any name in
them, or swap one in while the program works. So those three folders open, make, write,
remove, rename, link and change modes by path nowhere, and start no program themselves:
they hold a trusted root once (base/platform/Folder.h), reach what lies below it through
the resolver, act in an open folder on one name at a time (the "...In" operations,
base/platform/FileReplace.h, base/DirectoryRemoval.h, base/HeldPatchFileSystem.h,
FileLock's folder forms) and start programs through base/platform/Process.h. An "...In"
operation given a name of several parts ("a/b", "..", "") refuses it at run time with 87.

Before the build the text is read (comments and literals are not code and are not read):

  no source of those folders includes a path-writing header (the list below), directly or
  through any header of this tree it includes, however the include is written (beside the
  file, from the root, with "./" or ".." steps, in angle brackets), nor includes a header
  through a macro, which this check cannot follow; the functions those headers declare are
  this program's own and show in the built code only by their C++ names;
  and no raw system call is made (syscall(...), any SYS_ name): the built code shows that
  syscall is called but not which, and the standard library's own waits call it too.

After the build (--built), the undefined symbols of what those folders built (their
libraries and the program's own objects) are read with nm: any call or reference that
reaches the C library, the database library or the TLS library by path (open, fopen,
rename, unlink, mkdir, chmod, the "...at" forms, which take a name in a folder outside the
resolver, sqlite3_open ...), that starts a program (the exec family, posix_spawn, system,
popen, fork), or that uses the file streams or std::filesystem fails, however the source
got there: through a function pointer, a macro, an include the text check cannot follow
or a header's inline function. Such a wrapper belongs in a .cpp of base/platform. Where the
objects have line information, each is named at the line that makes the call (and the
header line it is inlined from); otherwise by the object.

Every problem is printed as "path:line: what is wrong"; the exit status is 1 when there
is any. Usage: check-shared-folders.py [--built <build folder>] [repository root]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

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

INSTEAD = "reach shared folders from a held root, one name at a time, instead (base/platform/Folder.h)"
PROCESSES = "processes start through base/platform/Process.h"

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)
COMPUTED_INCLUDE = re.compile(r"^[ \t]*#[ \t]*include(?:_next)?[ \t]+([A-Za-z_]\w*)", re.MULTILINE)
COMPUTED = "a header named through a macro, which this check cannot follow; name the header itself"
# A raw system call, not made on an object: bare, std:: or ::; and any system call's number.
SYSCALL = re.compile(r"(?<![\w.>:])(?:::\s*|std\s*::\s*)?syscall\s*\(")
SYSCALL_NUMBER = re.compile(r"\bSYS_\w+")


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def raw_calls_in(code):
    """(line, what is wrong) for each raw system call in `code` (comments and literals
    blanked)."""
    found = [(line_of(code, match.start()), f"syscall() is a raw system call; {PROCESSES}")
             for match in SYSCALL.finditer(code)]
    found += [(line_of(code, match.start()), f"{match.group(0)} is a raw system call's number; {PROCESSES}")
              for match in SYSCALL_NUMBER.finditer(code)]
    return sorted(found)


class Includes:
    """The includes of the tree's files, resolved as the compiler finds them (the root is
    on the include path), and what each file reaches through them."""

    def __init__(self, root):
        self.root = root
        self.direct = {}
        self.reached = {}

    def resolve(self, relative, quote, header):
        """The path from the root that an include names, or "<name>" for a header from
        outside the tree."""
        if quote == '"':
            beside = os.path.normpath(os.path.join(os.path.dirname(relative), header)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(self.root, beside)):
                return beside
        from_root = os.path.normpath(header).replace(os.sep, "/")
        inside = not os.path.isabs(from_root) and from_root != ".." and not from_root.startswith("../")
        if inside and (quote == '"' or from_root in PATH_WRITING_HEADERS
                       or os.path.isfile(os.path.join(self.root, from_root))):
            return from_root
        return "<" + header + ">"

    def of(self, relative):
        """[(line, the include as written, what it names: a path from the root, "<name>",
        or None for a header named through a macro)]."""
        if relative not in self.direct:
            found = []
            try:
                with open(os.path.join(self.root, relative), encoding="utf-8", errors="replace") as stream:
                    text = stream.read()
            except OSError:
                text = ""
            # Includes are looked for in the code (not in comments), and the header's name
            # is read from the text at the same place, since the code has its literals
            # blanked (and keeps every character's place).
            code = tree_check.code_only(text, keep_quotes=True)
            for match in INCLUDE.finditer(code):
                quote, header = match.group(1), text[match.start(2):match.end(2)].strip()
                shown = f'"{header}"' if quote == '"' else f"<{header}>"
                found.append((line_of(code, match.start()), shown, self.resolve(relative, quote, header)))
            for match in COMPUTED_INCLUDE.finditer(code):
                found.append((line_of(code, match.start()), match.group(1), None))
            self.direct[relative] = sorted(found, key=lambda include: include[0])
        return self.direct[relative]

    @staticmethod
    def forbidden(named):
        """What is wrong with an include itself, or None."""
        if named is None:
            return COMPUTED
        if named in PATH_WRITING_HEADERS:
            return f"a path-writing header ({PATH_WRITING_HEADERS[named]})"
        return None

    def reaches(self, named):
        """The first forbidden include that `named` reaches through the tree's headers, as
        (the way there, what is wrong), or None."""
        if named is None or named.startswith("<"):
            return None
        if named in self.reached:
            return self.reached[named]
        self.reached[named] = None  # a cycle reaches nothing new
        answer = None
        if os.path.isfile(os.path.join(self.root, named)):
            for _, written, inner in self.of(named):
                wrong = self.forbidden(inner)
                if wrong is not None:
                    answer = ([inner or f"{named}'s #include {written}"], wrong)
                    break
                further = self.reaches(inner)
                if further is not None:
                    answer = ([inner] + further[0], further[1])
                    break
        self.reached[named] = answer
        return answer


def sources(root):
    for folder in CHECKED_FOLDERS:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def check_text(root):
    problems = []
    includes = Includes(root)
    for relative in sources(root):
        for number, written, named in includes.of(relative):
            wrong = includes.forbidden(named)
            if named is None:
                problems.append(f"{relative}:{number}: includes {written}, {wrong}")
                continue
            if wrong is not None:
                problems.append(f"{relative}:{number}: includes {written}, {wrong}; {INSTEAD}")
                continue
            further = includes.reaches(named)
            if further is not None:
                way = " -> ".join(further[0])
                instead = "" if further[1] == COMPUTED else f"; {INSTEAD}"
                problems.append(f"{relative}:{number}: includes {written}, which reaches {way}, {further[1]}{instead}")
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as stream:
            code = tree_check.code_only(stream.read(), keep_quotes=True)
        for number, wrong in raw_calls_in(code):
            problems.append(f"{relative}:{number}: {wrong}")
    return problems


# What the built code may not reach, by the C name of the call (or of the variable): each
# group with what is wrong with it. Large-file (64) and fortified (__..._2) forms are the
# same calls.
BY_PATH = "; " + INSTEAD
PATH_SYMBOL_GROUPS = [
    ("opens by path, through any link on the way" + BY_PATH,
     "open open64 __open_2 __open64_2 creat creat64 fopen fopen64 freopen freopen64 opendir scandir scandir64 ftw "
     "ftw64 nftw nftw64 fts_open fts64_open glob glob64 setmntent open_by_handle_at BIO_new_file RAND_load_file"),
    ("makes a file or folder by path" + BY_PATH,
     "mkdir mkfifo mknod __xmknod mkstemp mkstemp64 mkstemps mkstemps64 mkostemp mkostemp64 mkostemps mkostemps64 "
     "mkdtemp mktemp tmpnam tmpnam_r tempnam"),
    ("writes by path" + BY_PATH, "truncate truncate64 RAND_write_file"),
    ("removes by path" + BY_PATH, "remove unlink rmdir"),
    ("renames by path" + BY_PATH, "rename"),
    ("links by path" + BY_PATH, "link symlink"),
    ("changes modes, owners, access lists or times by path" + BY_PATH,
     "chmod lchmod chown lchown utime utimes lutimes setxattr lsetxattr removexattr lremovexattr acl_set_file "
     "acl_delete_def_file"),
    ("changes what a path names" + BY_PATH, "mount umount umount2 chroot"),
    ("acts on a name in an open folder past the resolver and its checks; use the held folders' one-name operations "
     "(base/platform/Folder.h)",
     "openat openat64 __openat_2 __openat64_2 mkdirat mkfifoat mknodat __xmknodat unlinkat renameat renameat2 linkat "
     "symlinkat fchmodat fchownat utimensat futimesat scandirat scandirat64 execveat"),
    ("starts a program; " + PROCESSES,
     "execl execle execlp execv execve execvp execvpe fexecve posix_spawn posix_spawnp "
     "posix_spawn_file_actions_addopen posix_spawn_file_actions_addchdir_np system popen fork vfork"),
    ("loads and runs code by path" + BY_PATH, "dlopen dlmopen sqlite3_load_extension"),
    ("opens a database by name, through any link on the way" + BY_PATH, "sqlite3_open sqlite3_open16 sqlite3_open_v2"),
    ("hands out the database library's own file calls, which take names" + BY_PATH, "sqlite3_vfs_find"),
    ("sets where the database library makes its files" + BY_PATH, "sqlite3_temp_directory sqlite3_data_directory"),
]
PATH_SYMBOLS = {name: what for what, names in PATH_SYMBOL_GROUPS for name in names.split()}
# The C++ library's ways by path, by the mangled name's first part in std:: (functions,
# their vtables, VTTs and type information alike).
CXX_FAMILIES = re.compile(r"^_Z(?:T[VTISC]|GV)?N?[rVKRO]*St(12experimental)?"
                          r"(10filesystem|14basic_ofstream|14basic_ifstream|13basic_fstream|13basic_filebuf"
                          r"|12__basic_file)")


def what_symbol_is(symbol):
    """For a symbol the built code may not reach: ((what the code does, what is wrong with
    it), the class it names or None); else None."""
    name = symbol.split("@", 1)[0]
    if name in PATH_SYMBOLS:
        return (f"calls {name}()", PATH_SYMBOLS[name]), None
    family = CXX_FAMILIES.match(name)
    if family is None:
        return None
    shown = "std::" + ("experimental::" if family.group(1) else "") + re.sub(r"^\d+", "", family.group(2))
    if shown.endswith("filesystem"):
        return (f"uses {shown}", "writes, removes and renames by path" + BY_PATH), None
    return ("uses the file streams", "open by path" + BY_PATH), shown


class Tools:
    """The binary tools the compiled check runs (None for one not found): nm reads the
    symbols; ar, objdump and addr2line find the lines, which are left out without them."""

    def __init__(self):
        self.nm = shutil.which("nm")
        self.ar = shutil.which("ar")
        self.objdump = shutil.which("objdump")
        self.addr2line = shutil.which("addr2line")


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    return result.returncode, result.stdout, result.stderr


def built_files(build, folder):
    """The libraries a folder built, and the objects of its targets that have no library
    (its programs)."""
    found = []
    for directory, subdirectories, files in os.walk(os.path.join(build, folder)):
        subdirectories.sort()
        if os.path.basename(os.path.dirname(directory)) == "CMakeFiles" and directory.endswith(".dir"):
            subdirectories[:] = []
            target = os.path.basename(directory)[:-len(".dir")]
            if not os.path.isfile(os.path.join(os.path.dirname(os.path.dirname(directory)), f"lib{target}.a")):
                for inner, below, names in os.walk(directory):
                    below.sort()
                    found += [os.path.join(inner, name) for name in sorted(names) if name.endswith(".o")]
            continue
        found += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".a")]
    return found


def undefined_symbols(tools, path):
    """{member or None: [symbol]} for an archive or an object, or a failure text."""
    code, out, err = run([tools.nm, "-A", "-P", "-u", path])
    if code != 0:
        return (err.strip().splitlines() or [f"nm ended with {code}"])[-1]
    found = {}
    for line in out.splitlines():
        if not line.startswith(path):
            continue
        rest = line[len(path):]
        member = None
        if rest.startswith("["):
            end = rest.find("]: ")
            if end < 0:
                continue
            member, rest = rest[1:end], rest[end + 1:]
        if not rest.startswith(": "):
            continue
        fields = rest[2:].split()
        if fields:
            found.setdefault(member, []).append(fields[0])
    return found


def object_file(tools, path, member, scratch):
    """A file holding the object: the object itself, or the archive's member copied out
    (None when the archive holds several members of that name)."""
    if member is None:
        return path
    if tools.ar is None:
        return None
    code, out, _ = run([tools.ar, "t", path])
    if code != 0 or out.splitlines().count(member) != 1:
        return None
    copy = os.path.join(scratch, f"{len(os.listdir(scratch))}-{member}")
    with open(copy, "wb") as stream:
        if subprocess.run([tools.ar, "p", path, member], stdout=stream).returncode != 0:
            return None
    return copy


RELOCATIONS_FOR = re.compile(r"^RELOCATION RECORDS FOR \[(.*)\]:$")
RELOCATION = re.compile(r"^([0-9a-fA-F]+)\s+\S+\s+(\S+?)(?:[+-]0x[0-9a-fA-F]+)?$")


def call_sites(tools, obj, symbols):
    """{symbol: [(section, offset)]} of the code that refers to each of `symbols`."""
    sites = {}
    code, out, _ = run([tools.objdump, "-r", obj])
    if code != 0:
        return sites
    section = None
    for line in out.splitlines():
        header = RELOCATIONS_FOR.match(line)
        if header is not None:
            section = header.group(1)
            continue
        record = RELOCATION.match(line.strip())
        if record is None or section is None or section.startswith((".debug", ".eh_frame")):
            continue
        if record.group(2) in symbols:
            sites.setdefault(record.group(2), []).append((section, int(record.group(1), 16)))
    return sites


def places(tools, obj, section, offsets, root):
    """{offset: [(file, line)]}, the innermost place first and the function's own last, for
    the offsets in a section that have line information."""
    code, out, _ = run([tools.addr2line, "-a", "-i", "-e", obj, "-j", section] + [hex(o) for o in offsets])
    found = {}
    if code != 0:
        return found
    current = None
    for line in out.splitlines():
        if line.startswith("0x"):
            current = int(line, 16)
            found[current] = []
            continue
        place = re.sub(r"\s+\(discriminator \d+\)$", "", line.strip())
        file, _, number = place.rpartition(":")
        if current is None or not file or file == "??" or not number.isdigit() or number == "0":
            continue
        found[current].append((shown_path(file, root), int(number)))
    return found


def shown_path(path, root):
    """`path` from the root when it lies below it (also through links), else as it is."""
    path = os.path.normpath(path)
    for candidate, base in ((path, root), (os.path.realpath(path), os.path.realpath(root))):
        relative = os.path.relpath(candidate, base)
        if relative != ".." and not relative.startswith(".." + os.sep):
            return relative.replace(os.sep, "/")
    return path


def in_tree(shown):
    return not os.path.isabs(shown)


def findings_in(tools, path, member, symbols, root, scratch):
    """The problems of one object: what each forbidden symbol is, at each line of this tree
    that refers to it, else at the object; in the order of the lines."""
    flagged = {}
    for symbol in symbols:
        what = what_symbol_is(symbol)
        if what is not None:
            flagged[symbol] = what
    if not flagged:
        return []
    display = shown_path(path, root) + (f"({member})" if member is not None else "")
    placed = {}  # (what the code does, what is wrong) -> {(the line, the header line it comes through): {class}}
    obj = object_file(tools, path, member, scratch) if tools.objdump and tools.addr2line else None
    if obj is not None:
        by_section = {}
        for symbol, sites in call_sites(tools, obj, set(flagged)).items():
            for section, offset in sites:
                by_section.setdefault(section, []).append((offset, symbol))
        for section, sites in sorted(by_section.items()):
            found = places(tools, obj, section, sorted({offset for offset, _ in sites}), root)
            for offset, symbol in sites:
                # The innermost place first, the function's own last; only this tree's count.
                chain = [place for place in found.get(offset) or [] if in_tree(place[0])]
                if chain:
                    key, shown = flagged[symbol]
                    place = (chain[-1], chain[0] if chain[0] != chain[-1] else None)
                    placed.setdefault(key, {}).setdefault(place, set()).update([shown] if shown else [])
    for key, shown in flagged.values():
        if key not in placed:  # no line of this tree: the object
            placed.setdefault(key, {}).setdefault(((display, 0), None), set()).update([shown] if shown else [])
    problems = []
    for (does, wrong), at in placed.items():
        for ((own, line), inner), classes in at.items():
            where = f"{own}:{line}" if line else own
            listed = f" ({', '.join(sorted(classes))})" if classes else ""
            through = " through %s:%d" % inner if inner else ""
            built = f" [{display}]" if line else ""
            problems.append(((own, line, does), f"{where}: {does}{listed}{through}, which {wrong}{built}"))
    return [problem for _, problem in sorted(problems)]


def check_built(build, root):
    """The problems of what launcher/, products/ and agent/ built in `build`."""
    tools = Tools()
    if tools.nm is None:
        return [f"{build}: nm is missing, so what was built cannot be read (install binutils)"]
    problems = []
    with tempfile.TemporaryDirectory(prefix="check-shared-folders-") as scratch:
        for folder in CHECKED_FOLDERS:
            files = built_files(build, folder)
            if not files:
                problems.append(f"{os.path.join(build, folder)}: nothing of {folder}/ is built there; build it first")
                continue
            for path in files:
                symbols = undefined_symbols(tools, path)
                if isinstance(symbols, str):
                    problems.append(f"{shown_path(path, root)}: cannot be read: {symbols}")
                    continue
                for member, names in sorted(symbols.items(), key=lambda item: item[0] or ""):
                    problems += findings_in(tools, path, member, names, root, scratch)
    return problems


def main(argv):
    arguments = argv[1:]
    build = None
    if arguments[:1] == ["--built"]:
        if len(arguments) < 2:
            print("usage: check-shared-folders.py [--built <build folder>] [repository root]", file=sys.stderr)
            return 2
        build, arguments = os.path.abspath(arguments[1]), arguments[2:]
    if build is None:
        check = check_text
    else:
        def check(root):
            return check_text(root) + check_built(build, root)
    return tree_check.main([argv[0]] + arguments, "check-shared-folders", check)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
