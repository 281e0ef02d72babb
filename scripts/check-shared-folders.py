#!/usr/bin/python3
"""Holds launcher/, products/, agent/, patching/ and tools/release/ to the shared folders'
one way in: by what they include, and by what their built code calls.

The install root, the data root, the update folder, the metadata folders and the shortcut
folders are shared: another account may put a link or a folder of its own at any name in
them, or swap one in while the program works. So those folders open, make, write,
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

After the build (--built), what those folders built (their libraries and the program's own
objects, each known by the source it was compiled from) is read as the linker reads it:
any call or reference that reaches the C library, the database library or the TLS library
by path (open, fopen, rename, unlink, mkdir, chmod, the "...at" forms, which take a name in
a folder outside the resolver, sqlite3_open ...), that starts a program (the exec family,
posix_spawn, system, popen, fork), or that uses the file streams or std::filesystem fails,
however the source got there: through a function pointer, a macro, an include the text
check cannot follow or a header's inline function. The program's own functions are
followed the same way: one (in base/ or anywhere) whose code makes such a call, or calls
such a function of ours (directly, through a static helper, a function pointer or a
virtual table), is path-taking, and a call of it from those folders fails unless it is on
ALLOWED_PATH_FUNCTIONS (safe by construction: a held folder and one name, a held image,
the system's own files) or PENDING_PATH_FUNCTIONS (known, each to give way), each with
why. Where the objects have line information, each is named at the line that makes the
call (and the header line it is inlined from); otherwise by the object.

Every problem is printed as "path:line: what is wrong"; the exit status is 1 when there
is any, also when nothing was checked (a folder missing or without sources, nothing of it
built); 2, with the usage, for arguments it cannot use. Adding a folder to the check is
adding it to CHECKED_FOLDERS.

Usage: check-shared-folders.py [--built <build folder>] [repository root]
"""

import bisect
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import tree_check

CHECKED_FOLDERS = ("launcher", "products", "agent", "patching", "tools/release")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# Sources of the checked folders that are the database library's own file layer, each with
# why: they hand the library names and the library's file calls, and are read neither for
# their includes nor for their calls. What calls into them is checked by the names of
# their functions (ALLOWED_PATH_FUNCTIONS).
FILE_LAYER_SOURCES = {
    "patching/formats/DatabaseFileGuard.cpp": "replaces the database library's file calls with ones that reach a "
                                              "name only as one entry of a held folder, through its descriptor "
                                              "(base/platform/DatabaseFileCalls.h)",
    "patching/formats/PatchDatabase.cpp": "opens the database library on the one name DatabaseFileGuard gives for "
                                          "an entry of the folder the database holds",
}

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
                relative = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                if name.endswith(SOURCE_SUFFIXES) and relative not in FILE_LAYER_SOURCES:
                    yield relative


def check_text(root):
    problems = []
    for folder in CHECKED_FOLDERS:
        if not os.path.isdir(os.path.join(root, folder)):
            problems.append(f"{os.path.join(root, folder)}: no such folder, so nothing of {folder}/ is checked")
    checked = set()
    includes = Includes(root)
    for relative in sources(root):
        checked.add(next(folder for folder in CHECKED_FOLDERS if relative.startswith(folder + "/")))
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
    for folder in CHECKED_FOLDERS:
        if folder not in checked and os.path.isdir(os.path.join(root, folder)):
            problems.append(f"{os.path.join(root, folder)}: holds no source, so nothing of {folder}/ is checked")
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


# A function of the project's own (in base/ or anywhere) whose code calls one of the calls
# above, or calls such a function of ours, is path-taking itself; a call of it from the
# checked folders fails unless it is named in one of the two lists below. An entry ending
# in "::" names every member of a class; any other names a function with all its
# overloads, by its name as the source has it. A function named there does not make its
# callers path-taking.
#
# The path-taking functions that are safe by construction: they take a folder held open
# and one name (or reach below a held folder through the resolver), start programs only
# from a held and verified image, or reach only the system's and the account's own files
# at places fixed in the code.
ALLOWED_PATH_FUNCTIONS = {
    # A folder held open and one name in it (a name of several parts is refused), or what
    # lies below a held folder, reached through the resolver (base/platform/Folder.h).
    **{f"Vell::Platform::{name}": "a held folder and one name, or the resolver below it" for name in (
        "CreateNewFileIn CreateUniqueFileIn GetAttributesIn GetIdentityIn GetIdentityOfOpen LinkIn ListIn "
        "ListKinds MakeDirectoryIn MakeFolderIn MakeSymbolicLinkIn MoveAsideIn MoveAsideUnlessOwnFileIn "
        "MoveAsideUnlessRegularFileIn NewFileBitsIn OpenFolderIn OpenFolderToListIn OpenForReadingIn "
        "OpenForWritingIn ReachFolderIn ReadFileContentsIn RemoveFileIn RemoveIn RemoveListedIn RenameIn RenameNewIn "
        "RemoveMadeFolderIn ReplaceFileContentsIn Resolve ResolveFolder ResolveParent SetNewFileModeIn "
        "SyncFileSystemOf SyncFolder").split()},
    "Vell::Platform::FileImage::HoldOwnIn": "a held folder and one name",
    # Ask a held folder itself, reopened as "." from its descriptor to read its access list
    # (base/platform/SharedFiles.h).
    **{f"Vell::Platform::{name}": "the held folder itself, reopened from its descriptor to read its access list"
       for name in "GroupThatMayWrite MayWriteFolder ShareWithFolderGroup WrittenOnlyByWritersOf".split()},
    "Vell::CodeSigning::OpenVerifiedIn": "a held folder and one name, each reached without a link",
    "Vell::FileLock::TakeExclusive": "FileLock's form in a held folder, by one name",
    "Vell::FileLock::TryLockExclusiveIn": "FileLock's form in a held folder, by one name",
    "Vell::Json::SaveFileIn": "a held folder and one name (Platform::ReplaceFileContentsIn)",
    "Vell::Yaml::SaveFileIn": "a held folder and one name (Platform::ReplaceFileContentsIn)",
    "Vell::SettingsFile::LoadIn": "a held folder and one name",
    "Vell::FileSystem::CreateNewFileIn": "a held folder and one name",
    "Vell::Platform::CreateShellLink": "makes the link object, which writes only through SaveIn, in a held folder",
    "Vell::Permissions::ApplyFolderPermissions": "the folder held open, and below it only what it reaches from it",
    "Vell::Permissions::CreateDirectoryBelowWithPermissions": "below a held folder, through the resolver",
    "Vell::RemoveDirectoryTreesBeneath": "removes only beneath a held folder (base/DirectoryRemoval.h)",
    "Vell::MakeHeldPatchFileSystem": "writes only below the folder held and the open folders it is given",
    "Vell::MakeReadingPatchFileSystem": "writes nowhere: every write fails",
    # A trusted root, held once (base/platform/Folder.h): a folder the program's own settings
    # or the user name, whose path is taken as the system resolves it; what lies below it
    # is reached through the resolver.
    "Vell::Platform::OpenTrustedFolder": "holds a trusted root once",
    "Vell::Platform::OpenTrustedParent": "holds a trusted root's folder once",
    "Vell::Platform::HoldTrustedFolder": "holds a trusted root once",
    "Vell::Platform::HoldOrMakeTrustedFolder": "holds a trusted root once, made where it is missing",
    "Vell::Platform::WalkTrustedPath": "the trusted ways' walk to a root, held once: only looks (each component "
                                       "opened O_PATH, a link read) and follows no link another account could "
                                       "have put there",
    # The one way into a folder whose modes the names above and the resolver's name.
    "Vell::Platform::ChaseFolder": "below a held folder through the resolver, one name of a held folder, "
                                   "or a trusted root held once",
    # Only looks: the identity of what a path names.
    "Vell::Platform::GetResolvedIdentity": "looks at a path's identity only (opened O_PATH, to stat)",
    "Vell::ChangeableByOthers": "only looks: at a program held open and at the folders on the way to its name, each "
                                "opened O_PATH from / without following a link, to judge who may change them",
    "Vell::CheckWriteRuleInto": "only looks: at a held folder and at those above it, each reached through the "
                                "one below's \"..\", to judge who may write them",
    "Vell::RefuseRunningAsRootAProgramOthersMayChange": "only looks: at the program this process runs "
                                                        "(/proc/self/exe), as ChangeableByOthers does",
    # Programs from a held image, checked before they start (base/platform/Process.h).
    **{f"Vell::{name}": "starts a program from a held image" for name in (
        "ProcessSpawnImage ProcessSpawnImageIn ProcessSpawnImageWithInput ProcessSpawnImageWithInputIn").split()},
    "Vell::CodeSigning::OpenVerified": "reads a file only to seal a copy of it and check that copy's signature: "
                                       "what runs is the checked copy, whatever the path named",
    "Vell::Platform::FileImage::HoldRunningProgram": "holds the program this process runs (/proc/self/exe)",
    "Vell::ReadPemPrivateKeyFile": "reads the private key file that the user names on the release tool's command "
                                   "line: reading it is the command's job",
    "Vell::PatchDatabase::": "reaches its files as one name in the folder it holds, through the database library's "
                             "file layer (FILE_LAYER_SOURCES); a path form holds the path's trusted folder first",
    "Vell::DatabaseFileGuard::": "the database library's file layer (FILE_LAYER_SOURCES)",
    "Vell::ProcessSpawn": "starts the program that the user names after the driver's --spawn (launcher/Main.cpp), "
                          "as the user: starting it is the command's job",
    "Vell::RunElevated": "starts, through /usr/bin/pkexec, only a program nobody but root and this account can change",
    "Vell::RunElevatedWithInput": "starts, through /usr/bin/pkexec, only a program nobody but root and this account "
                                  "can change",
    # The system's files and the account's own, at places fixed in the code.
    "Vell::Platform::(anonymous namespace)::ReadKernelFile": "reads /proc/meminfo and /proc/self/status",
    "Vell::GetCommandLineArgs": "reads /proc/self/cmdline",
    "Vell::Platform::SetThreadName": "writes the thread's name to /proc/self/task/<id>/comm",
    "Vell::Platform::ReadMountTable": "reads /proc/self/mountinfo",
    "Vell::Platform::FindLockHolder": "reads /proc to name the process that holds a file",
    "Vell::Platform::FindFileHolder": "looks at a path's identity and reads /proc to name the process that holds it",
    "Vell::Platform::GetAccountHomeFolders": "reads the system's account list (/etc/passwd)",
    "Vell::Platform::(anonymous namespace)::Curl": "loads the system's libcurl by its library name",
    "Vell::LoadSystemRootCertificates": "reads the system's trust store",
    "Vell::Platform::GetShellFolderPath": "makes only the system's and the account's own base folders (/var/lib, "
                                         "~/.local/share, ...), never one below them",
    "Vell::Platform::KeyStore::": "the registry store: a file in the account's own configuration folder, or in /etc",
    "Vell::Log::MakeLogFolder": "the log folder, in the account's own user data folder (or where --log-root puts "
                                "it): what stands in its way is moved aside in the folder above, held",
}

# The path-taking functions the checked folders still call that are not safe by
# construction, each to give way to a held folder and one name (or a held image).
PENDING_PATH_FUNCTIONS = {
    "Vell::Library::Load": "loads code by a path: the launcher gives it a sealed, checked image's descriptor path",
    "Vell::Platform::ReadFileContentsNoFollow": "reads a file by a whole path: the installed manifest (checked "
                                                "against its signature) and a metadata file with no held folder",
    "Vell::Yaml::LoadFile": "reads a file by path: the local settings in the account's own user data folder",
    "Vell::HttpClient::StartTransfer": "writes a download to a path, and reads an upload from one, where a request "
                                       "names one (no request of the checked folders does)",
    "Vell::HttpClient::FinishTransfer": "removes a failed download's file by its path (as above)",
    "Vell::Paths::GetPersistentDataFolderNamed": "makes the maker's folder below the common application data "
                                                 "folder by path",
    "Vell::Paths::GetUserDataFolderNamed": "makes the maker's folder below the account's application data folder "
                                           "by path",
}

# The C++ library's ways by path that are no calls by path: std::filesystem::path and its
# error only hold texts.
PATH_TEXTS = re.compile(r"^(?:7__cxx11)?(?:4path|16filesystem_error)")


def is_path_call(symbol):
    """Whether a call of `symbol` (a mangled name) makes a function that calls it
    path-taking: a call by path of the C library, the database library or the TLS library,
    a program started, a file stream or an operation of std::filesystem."""
    name = symbol.split("@", 1)[0]
    if name in PATH_SYMBOLS:
        return True
    family = CXX_FAMILIES.match(name)
    return family is not None and not (family.group(2).endswith("filesystem") and PATH_TEXTS.match(name[family.end():]))


class Tools:
    """The binary tools the compiled check runs (None for one not found): c++filt names our
    functions (the allowed ones are known by their names), objdump follows the calls within
    an object and, with addr2line, finds the lines, which are left out without them."""

    def __init__(self):
        self.cxxfilt = shutil.which("c++filt")
        self.objdump = shutil.which("objdump")
        self.addr2line = shutil.which("addr2line")


def run(command, given=None):
    result = subprocess.run(command, capture_output=True, text=True, errors="replace", input=given)
    return result.returncode, result.stdout, result.stderr


# The build's top folders that hold no part of the program.
NOT_THE_PROGRAM = ("tests", "bench", "fuzz", "CMakeFiles")


def built_targets(build):
    """[(the library, or None for a target without one, the folder of the target's objects,
    the source folder the target's CMakeLists.txt stands in)] of every target of the program
    the build made, as CMake lays them out: the objects of target T of the source folder D
    in <build>/D/CMakeFiles/T.dir, its library (if any) at <build>/D/libT.a."""
    found = []
    for directory, subdirectories, _ in os.walk(build):
        if directory == build:
            subdirectories[:] = [name for name in subdirectories if name not in NOT_THE_PROGRAM]
        subdirectories.sort()
        if os.path.basename(directory) != "CMakeFiles":
            continue
        subdirectories[:] = []
        above = os.path.dirname(directory)
        source = os.path.relpath(above, build).replace(os.sep, "/")
        for name in sorted(os.listdir(directory)):
            if name.endswith(".dir") and os.path.isdir(os.path.join(directory, name)):
                library = os.path.join(above, f"lib{name[:-len('.dir')]}.a")
                found.append((library if os.path.isfile(library) else None, os.path.join(directory, name),
                              "" if source == "." else source))
    return found


def source_of(objects_folder, source_folder, object_file):
    """The source file (from the repository root) that CMake compiled into `object_file`,
    which lies in the target's objects folder."""
    relative = os.path.relpath(object_file, objects_folder).replace(os.sep, "/")
    relative = relative[:-len(".o")] if relative.endswith(".o") else relative
    return f"{source_folder}/{relative}" if source_folder else relative


def member_sources(objects_folder, source_folder, members):
    """The source file of each archive member (None where none can be told): the object
    of that name in the target's objects folder, or among several of that name, the one
    with the member's bytes."""
    by_name = {}
    for directory, _, names in os.walk(objects_folder):
        for name in names:
            if name.endswith(".o"):
                by_name.setdefault(name, []).append(os.path.join(directory, name))
    sources = []
    for member, data in members:
        candidates = by_name.get(member, [])
        if len(candidates) > 1:
            candidates = [path for path in candidates if os.path.getsize(path) == len(data) and same_bytes(path, data)]
        sources.append(source_of(objects_folder, source_folder, candidates[0]) if len(candidates) == 1 else None)
    return sources


def same_bytes(path, data):
    with open(path, "rb") as stream:
        return stream.read() == data


def in_folder(source, folder):
    return source is not None and source.startswith(folder + "/")


# ELF, as the linker reads a relocatable object of this machine (64 bits, little-endian).
SHT_SYMTAB, SHT_RELA, SHT_SYMTAB_SHNDX = 2, 4, 18
SHF_ALLOC = 0x2
SHN_UNDEF, SHN_XINDEX = 0, 0xffff
STB_LOCAL = 0
STT_OBJECT, STT_FUNC, STT_SECTION, STT_GNU_IFUNC = 1, 2, 3, 10
# The x86-64 relocations relative to the place they fill in: what they name lies 4 bytes
# past the addend (a call's target, a variable a load reaches).
PC_RELATIVE = {2, 4, 9, 24, 41, 42}
SECTION_HEADER = struct.Struct("<IIQQQQIIQQ")
SYMBOL = struct.Struct("<IBBHQQ")
RELOCATION_ENTRY = struct.Struct("<QQq")


def archive_members(data):
    """[(name, bytes)] of the objects an archive holds."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("no archive")
    at, names, members = 8, b"", []
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("utf-8", "replace").rstrip()
        size = int(header[48:58].decode("ascii", "replace").strip() or "0")
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name in ("/", "/SYM64/"):
            continue
        if name == "//":
            names = body
            continue
        if name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            name = names[start:names.find(b"/\n", start)].decode("utf-8", "replace")
        elif name.endswith("/"):
            name = name[:-1]
        members.append((name, body))
    return members


def read_elf(data):
    """The sections [(name, flags)], the symbols [(name, bind, type, section, value, size)]
    and the relocations of the loaded sections {section: [(offset, symbol, type, addend)]}
    of a relocatable object."""
    if data[:4] != b"\x7fELF" or data[4:6] != b"\x02\x01" or struct.unpack_from("<H", data, 16)[0] != 1:
        raise ValueError("no relocatable 64-bit little-endian ELF object")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entry, count, strings = struct.unpack_from("<HHH", data, 0x3a)
    first = SECTION_HEADER.unpack_from(data, shoff)
    count = count or first[5]
    strings = first[6] if strings == SHN_XINDEX else strings
    headers = [SECTION_HEADER.unpack_from(data, shoff + i * entry) for i in range(count)]

    def text(table, at):
        start = headers[table][4] + at
        return data[start:data.index(b"\0", start)].decode("utf-8", "replace")

    sections = [(text(strings, header[0]), header[2]) for header in headers]
    symbols, extended = [], None
    for header in headers:
        if header[1] == SHT_SYMTAB_SHNDX:
            extended = struct.unpack_from(f"<{header[5] // 4}I", data, header[4])
    for header in headers:
        if header[1] != SHT_SYMTAB:
            continue
        table = header[6]
        for number, (name, info, _, section, value, size) in enumerate(
                SYMBOL.iter_unpack(data[header[4]:header[4] + header[5]])):
            if section == SHN_XINDEX and extended is not None:
                section = extended[number]
            symbols.append((text(table, name) if name else "", info >> 4, info & 0xf, section, value, size))
        break
    relocations = {}
    for header in headers:
        if header[1] == SHT_RELA and header[7] < len(headers) and headers[header[7]][2] & SHF_ALLOC:
            relocations[header[7]] = [(offset, info >> 32, info & 0xffffffff, addend) for offset, info, addend in
                                      RELOCATION_ENTRY.iter_unpack(data[header[4]:header[4] + header[5]])]
    return sections, symbols, relocations


class Objects:
    """What the program's objects define and what each of their functions and variables
    refers to: a symbol of the program's by its name, a local one (a static function, a
    lambda's, a constant) by its object and name, a call outside the program by its name."""

    def __init__(self):
        self.objects = []  # (the file, the member or None, the member's place among the file's)
        self.undefined = []  # the names each object refers to and does not define
        self.defined = {}  # name -> {object}
        self.callers = {}  # what is referred to -> {what refers to it}
        self.read_calls_within = set()  # objects whose calls within a section were followed
        self.archive = None  # the last archive whose members were copied out: (its path, its members)

    def add(self, path, member, place, data):
        """Reads one object; raises ValueError when it is none."""
        sections, symbols, relocations = read_elf(data)
        number = len(self.objects)
        self.objects.append((path, member, place))
        keys, spans, undefined = [], {}, set()
        for name, bind, kind, section, value, size in symbols:
            key = None
            if name and kind in (STT_OBJECT, STT_FUNC, STT_GNU_IFUNC) and SHN_UNDEF < section < len(sections):
                key = sys.intern(name) if bind != STB_LOCAL else (number, name)
                if bind != STB_LOCAL:
                    self.defined.setdefault(key, set()).add(number)
                if size:
                    spans.setdefault(section, {}).setdefault((value, value + size), []).append(key)
            elif name and section == SHN_UNDEF and bind != STB_LOCAL:
                key = sys.intern(name)
                undefined.add(key)
            keys.append(key)
        self.undefined.append(sorted(undefined))
        # The names of one piece of code (a constructor's or destructor's two, for one) go
        # together: what it calls, each of them calls.
        spans = {section: sorted((start, end, tuple(names)) for (start, end), names in found.items())
                 for section, found in spans.items()}
        starts = {section: [span[0] for span in listed] for section, listed in spans.items()}

        def at(section, offset):
            listed = spans.get(section)
            if not listed:
                return ()
            i = bisect.bisect_right(starts[section], offset) - 1
            return listed[i][2] if i >= 0 and offset < listed[i][1] else ()

        for section, entries in relocations.items():
            for offset, symbol, kind, addend in entries:
                sources = at(section, offset)
                if not sources or symbol >= len(symbols):
                    continue
                target = keys[symbol]
                if symbols[symbol][2] == STT_SECTION:
                    target = next(iter(at(symbols[symbol][3], addend + (4 if kind in PC_RELATIVE else 0))), None)
                if target is not None:
                    self.callers.setdefault(target, set()).update(source for source in sources if source != target)

    def follow_calls_within(self, tools, number, scratch):
        """Adds the calls in the object's code that need no relocation: to a local function
        in the same section, which the assembler fills in itself. False when they cannot
        be read."""
        self.read_calls_within.add(number)
        copy = self.file_of(number, scratch)
        code, out, _ = run([tools.objdump, "-d", "-r", "--no-show-raw-insn", copy])
        if code != 0:
            return False
        current, pending = None, None
        for line in out.splitlines() + [""]:
            if RELOCATION_LINE.match(line):
                pending = None  # the branch is filled in by the linker: its relocation names the target
                continue
            if pending is not None:
                self.callers.setdefault((number, pending), set()).add(self.key(number, current))
                pending = None
            label = FUNCTION_LABEL.match(line)
            if label is not None:
                current = label.group(1)
                continue
            branch = DIRECT_BRANCH.search(line)
            if branch is not None and current is not None and branch.group(1) != current:
                pending = branch.group(1)
        return True

    def file_of(self, number, scratch):
        """A file that holds the object alone: the object itself, or the archive's member
        copied out into `scratch`."""
        path, member, place = self.objects[number]
        if member is None:
            return path
        copy = os.path.join(scratch, f"{number}-{member}")
        if not os.path.exists(copy):
            if self.archive is None or self.archive[0] != path:
                with open(path, "rb") as stream:
                    self.archive = (path, archive_members(stream.read()))
            with open(copy, "wb") as stream:
                stream.write(self.archive[1][place][1])
        return copy

    def key(self, number, name):
        """The key of the symbol `name` that the object defines."""
        return name if number in self.defined.get(name, ()) else (number, name)


FUNCTION_LABEL = re.compile(r"^[0-9a-f]+ <(.+)>:$")
RELOCATION_LINE = re.compile(r"^\s+[0-9a-f]+: R_")
DIRECT_BRANCH = re.compile(r"\t(?:call|jmp|j[a-z]{1,3})\s+[0-9a-f]+ <([^>+]+)>$")


def demangled(tools, names):
    """{name: the name as the source has it} for mangled names."""
    names = sorted(set(names))
    if not names:
        return {}
    code, out, _ = run([tools.cxxfilt], "\n".join(names) + "\n")
    shown = out.splitlines()
    if code != 0 or len(shown) != len(names):
        return {name: name for name in names}
    return dict(zip(names, shown))


ABI_TAG = re.compile(r"\[abi:\w+\]")


def mangled(key):
    return key if isinstance(key, str) else key[1]


def allowed(name):
    """Whether a function of ours, by its name as the source has it, is on either list."""
    name = ABI_TAG.sub("", name)
    for entry in (*ALLOWED_PATH_FUNCTIONS, *PENDING_PATH_FUNCTIONS):
        if name.startswith(entry) and (entry.endswith("::") or name[len(entry):len(entry) + 1] in ("", "(")):
            return True
    return False


class PathTaking:
    """The path-taking functions of ours: each with what it calls that makes it so (a
    path-taking call outside the program, or the next function of ours on the way there)."""

    def __init__(self, tools, objects, scratch):
        self.names = {}  # key -> the name as the source has it
        self.reason = {}
        self.problems = []
        while True:
            self.reason = self.find(tools, objects)
            locals_ = {key[0] for key in self.reason if isinstance(key, tuple)} - objects.read_calls_within
            if not locals_:
                return
            if tools.objdump is None:
                self.problems.append("objdump is missing, so the calls to static functions cannot be followed "
                                     "(install binutils)")
                return
            for number in sorted(locals_):
                if not objects.follow_calls_within(tools, number, scratch):
                    path, member, _ = objects.objects[number]
                    self.problems.append(f"{path}({member}): its code cannot be read by objdump")

    def find(self, tools, objects):
        reason = {}
        frontier = {}
        for target, callers in objects.callers.items():
            if isinstance(target, str) and is_path_call(target):
                for caller in callers:
                    if caller not in frontier and not (isinstance(caller, str) and is_path_call(caller)):
                        frontier[caller] = target
        seen = set(frontier)
        while frontier:
            new = [key for key in frontier if key not in self.names]
            shown = demangled(tools, [mangled(key) for key in new])
            self.names.update((key, shown.get(mangled(key), mangled(key))) for key in new)
            next_frontier = {}
            for key, why in frontier.items():
                if allowed(self.names[key]):
                    continue
                reason[key] = why
                for caller in objects.callers.get(key, ()):
                    if caller not in seen:
                        seen.add(caller)
                        next_frontier[caller] = key
            frontier = next_frontier
        return reason

    def chain(self, key):
        """The path-taking call outside the program that `key` reaches, and the functions of
        ours on the way there (by their names without arguments)."""
        way = []
        while key in self.reason and len(way) < 64:
            key = self.reason[key]
            if key in self.reason:
                way.append(without_arguments(self.names.get(key, mangled(key))))
        return key, way


def without_arguments(name):
    """A function's name as the source has it, without its arguments and qualifiers."""
    depth, at = 0, 0
    while at < len(name):
        if name.startswith(ANONYMOUS, at):
            at += len(ANONYMOUS)
            continue
        character = name[at]
        if character == "(" and depth == 0 and at > 0 and not name[:at].endswith("operator"):
            return name[:at]
        depth += character in "<("
        depth -= character in ">)"
        at += 1
    return name


ANONYMOUS = "(anonymous namespace)"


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


OURS = ("is a path-taking function of ours: it reaches {call}(){way}; " + INSTEAD +
        ", or name it in ALLOWED_PATH_FUNCTIONS where it is safe by construction")


def findings_in(tools, obj, display, flagged, root):
    """The problems of one object (`obj`, a file; None where it cannot be had alone): what
    each flagged symbol is ({symbol: ((what the code does, what is wrong), the class it
    names or None)}), at each line of this tree that refers to it, else at the object; in
    the order of the lines."""
    if not flagged:
        return []
    placed = {}  # (what the code does, what is wrong) -> {(the line, the header line it comes through): {class}}
    if obj is not None and tools.objdump and tools.addr2line:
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


def read_target(library, objects_folder, source_folder, objects):
    """Reads a target's library, or without one its objects, into `objects`: [(the number of
    each object read, its source file or None)]."""
    if library is None:
        files = sorted(os.path.join(directory, name) for directory, _, names in os.walk(objects_folder)
                       for name in names if name.endswith(".o"))
        read = []
        for path in files:
            with open(path, "rb") as stream:
                read.append((path, None, 0, stream.read(), source_of(objects_folder, source_folder, path)))
    else:
        with open(library, "rb") as stream:
            members = archive_members(stream.read())
        sources = member_sources(objects_folder, source_folder, members)
        read = [(library, member, place, data, source)
                for place, ((member, data), source) in enumerate(zip(members, sources))]
    numbers = []
    for path, member, place, data, source in read:
        numbers.append((len(objects.objects), source))
        objects.add(path, member, place, data)
    return numbers


def check_built(build, root):
    """The problems of what the checked folders built in `build`."""
    tools = Tools()
    if tools.cxxfilt is None:
        return [f"{build}: c++filt is missing, so the functions of the program cannot be named (install binutils)"]
    problems = []
    objects = Objects()
    checked = {}  # object number -> its source file, for the objects of the checked folders
    for library, objects_folder, source_folder in built_targets(build):
        try:
            numbers = read_target(library, objects_folder, source_folder, objects)
        except (OSError, ValueError, struct.error, IndexError) as error:
            problems.append(f"{shown_path(library or objects_folder, root)}: cannot be read: {error}")
            continue
        checked.update((number, source) for number, source in numbers
                       if any(in_folder(source, folder) for folder in CHECKED_FOLDERS)
                       and source not in FILE_LAYER_SOURCES)
    for folder in CHECKED_FOLDERS:
        if not any(in_folder(source, folder) for source in checked.values()):
            problems.append(f"{os.path.join(build, folder)}: nothing of {folder}/ is built there; build it first")
    with tempfile.TemporaryDirectory(prefix="check-shared-folders-") as scratch:
        taking = PathTaking(tools, objects, scratch)
        problems += taking.problems
        # A function of ours counts where it is defined outside the checked folders: one of
        # theirs is named where it makes its own calls.
        outside = {key for key in taking.reason
                   if isinstance(key, str) and any(number not in checked for number in objects.defined.get(key, ()))}
        for number in sorted(checked):
            path, member, _ = objects.objects[number]
            display = shown_path(path, root) + (f"({member})" if member is not None else "")
            flagged = {}
            for symbol in objects.undefined[number]:
                what = what_symbol_is(symbol)
                if what is None and symbol in outside:
                    call, way = taking.chain(symbol)
                    through = f" through {' -> '.join(way)}" if way else ""
                    name = taking.names.get(symbol, symbol)
                    does = "uses" if name.startswith(("vtable for", "typeinfo", "VTT for")) else "calls"
                    what = (f"{does} {name}", OURS.format(call=call.split("@", 1)[0], way=through)), None
                if what is not None:
                    flagged[symbol] = what
            obj = objects.file_of(number, scratch) if flagged else None
            problems += findings_in(tools, obj, display, flagged, root)
    return problems


USAGE = "usage: check-shared-folders.py [--built <build folder>] [repository root]"


def main(argv):
    arguments = argv[1:]
    if arguments[:1] in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    build = None
    if arguments[:1] == ["--built"]:
        if len(arguments) < 2:
            print(f"{USAGE}\ncheck-shared-folders.py: --built needs a build folder", file=sys.stderr)
            return 2
        build, arguments = os.path.abspath(arguments[1]), arguments[2:]
        if not os.path.isdir(build):
            print(f"{USAGE}\ncheck-shared-folders.py: {build} is no folder", file=sys.stderr)
            return 2
    if len(arguments) > 1 or any(argument.startswith("-") for argument in arguments):
        print(f"{USAGE}\ncheck-shared-folders.py: cannot use {' '.join(arguments)}", file=sys.stderr)
        return 2
    if arguments and not os.path.isdir(arguments[0]):
        print(f"{USAGE}\ncheck-shared-folders.py: {arguments[0]} is no folder", file=sys.stderr)
        return 2
    if build is None:
        check = check_text
    else:
        def check(root):
            return check_text(root) + check_built(build, root)
    return tree_check.main([argv[0]] + arguments, "check-shared-folders", check)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
