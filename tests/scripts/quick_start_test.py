#!/usr/bin/python3
"""The quick starts run as written.

The README's quick starts, and the worked examples of the pages in docs/, are fenced
blocks marked for this test:

    ```sh quick-start=<name> [user=<account>]

Every such block is read from the pages themselves (README.md, then docs/ by name) and
run as written with bash -e, its text given as the shell's command (bash -e -c <block>), as
a block pasted into `sh -c` or `ssh host '...'` runs: a command that finds processes by
their command line meets that shell's own, which holds the block's text, and must not take
it for the program. Each page's blocks run in their order on a machine of their own:
the first command that fails fails the test, naming the block, the page and the line. So
does a launcher that names one of the block's options as one it does not know, since it
goes on without it.

The commands name the real places (/opt/Vell Games, /usr/local/lib/vell, /srv/vell, ~,
the account "alice", ports 8000 and 8080), so they run as root in private mount, network and
process namespaces, where every place they write is below this test's temporary folder:
/etc is a copy; /root, /home and /tmp are empty folders (/tmp holds this test's folder);
the places the program writes outside a home (those scripts/check-outside-writes.py
watches) are empty folders too, or, where one is missing, the folder that would hold it
is a new one in which the real one's entries are mounted back; and so are /usr/local/lib,
where the group set-up keeps root's copy of the program, and /srv/vell, docs/releases.md's
server. build/release is the test build, mounted into a checkout of its own. The accounts
that the blocks' user= name are made in the copy of /etc. Nothing of the repository is
read once those folders are hidden, since the repository and its build may lie in one of
them (a clone in a home or in /tmp): the build is mounted, and the outside-writes check
loaded, before. Every process ends with the namespaces.

A user types a command once the one before it has exited, and a block is run so: what a
command leaves running goes on meanwhile (the installed client that the installer starts
and does not wait for, a server started with &), and a block whose next command needs
it done waits for it itself, as its reader does. Once the page's last block has ended,
whatever still runs is ended.

The removal blocks leave nothing behind: after the last block, a file that is new in a
place the program writes (those scripts/check-outside-writes.py watches, for every
account a block ran as) fails the test, naming it.

Usage: quick_start_test.py <build folder>   (the test build: its launcher/, tools/ and
release-signing/ stand for build/release's)
"""

import fcntl
import importlib.util
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BLOCK_START = re.compile(r"^```sh\s+(.*\bquick-start=.*)$")
# What the quick starts need of build/release.
BUILT = ("launcher/VellClientServices", "launcher/Corvane.so", "launcher/Corvane.so.sig",
         "tools/vell_make_release", "release-signing/release.key")
# Besides the program's places, the blocks write where the group set-up keeps root's copy
# of the program, and where docs/releases.md's nginx keeps its files.
OTHER_PLACES = ["/usr/local/lib", "/srv/vell"]
PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
ENDING_SECONDS = 10
# The longest a block may take.
BLOCK_SECONDS = 300
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def pages():
    docs = os.path.join(REPOSITORY, "docs")
    names = sorted(name for name in os.listdir(docs) if name.endswith(".md")) if os.path.isdir(docs) else []
    return ["README.md"] + [os.path.join("docs", name) for name in names]


def read_blocks():
    """[{page, line, name, user, text}] of every marked block, in page order."""
    blocks = []
    for page in pages():
        with open(os.path.join(REPOSITORY, page), encoding="utf-8") as stream:
            lines = stream.read().split("\n")
        index = 0
        while index < len(lines):
            start = BLOCK_START.match(lines[index])
            index += 1
            if not start:
                continue
            marks = dict(word.split("=", 1) for word in start.group(1).split() if "=" in word)
            body = []
            while index < len(lines) and lines[index].strip() != "```":
                body.append(lines[index])
                index += 1
            blocks.append({"page": page, "line": index - len(body), "name": marks["quick-start"],
                           "user": marks.get("user", "root"), "text": "\n".join(body) + "\n"})
            index += 1
    return blocks


# ---- Inside the namespaces (process 1 of its own) ----

def loopback_up():
    """Brings up the namespace's own loopback interface (SIOCGIFFLAGS, SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        flags = struct.unpack("16sH14x", fcntl.ioctl(probe, 0x8913, struct.pack("16sH14x", b"lo", 0)))[1]
        fcntl.ioctl(probe, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))


def run(*command):
    subprocess.run(command, check=True)


def make_private(folder, work, keep=None):
    """Puts a new folder below `work` over `folder`, with the entries of the old one
    (those named in `keep`, where given) mounted back into it."""
    if not os.path.isdir(folder):
        return  # nothing the blocks would write there, else the outside-writes check says so
    original = os.path.join(work, "original" + folder)
    fresh = os.path.join(work, "system" + folder)
    os.makedirs(original, exist_ok=True)
    os.makedirs(fresh, exist_ok=True)
    run("mount", "--rbind", folder, original)
    info = os.stat(original)
    os.chown(fresh, info.st_uid, info.st_gid)
    os.chmod(fresh, stat.S_IMODE(info.st_mode))
    for name in os.listdir(original) if keep is None else keep:
        source, target = os.path.join(original, name), os.path.join(fresh, name)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        if os.path.isdir(source):
            os.mkdir(target)
        else:
            open(target, "w").close()
        run("mount", "--rbind", source, target)
    run("mount", "--rbind", fresh, folder)


def privatize(place, work):
    """Makes `place` an empty folder of this test's, or, where it is missing, the folder
    that would hold it a new one with the entries of the real one mounted back."""
    if os.path.lexists(place):
        make_private(place, work, keep=[])
        return
    while not os.path.lexists(place):
        place = os.path.dirname(place)
    make_private(place, work)


def outside_writes_check(repository):
    """scripts/check-outside-writes.py, whose list of the places the program writes this
    test uses."""
    path = os.path.join(repository, "scripts", "check-outside-writes.py")
    found = importlib.util.spec_from_file_location("check_outside_writes", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def program_places(check, home):
    """The folders the program writes for an account whose home is `home` (its own and
    the system's), as the outside-writes check watches them."""
    os.environ["HOME"] = home
    return check.watched("/")[0]


def files_below(folders):
    found = set()
    for top in folders:
        for directory, _, files in os.walk(top):
            found.update(os.path.join(directory, name) for name in files)
    return found


def processes():
    """The process IDs of the namespace, this one's (process 1) aside."""
    return sorted(int(name) for name in os.listdir("/proc") if name.isdigit() and name != "1")


def end_leftovers():
    """Ends what the blocks left running: SIGTERM, then SIGKILL to what is left after
    ENDING_SECONDS. Every process of the namespace is one of theirs; this one, process 1,
    reaps them all, since it is every orphan's parent."""
    for sent in (signal.SIGTERM, signal.SIGKILL):
        for pid in processes():
            try:
                os.kill(pid, sent)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + ENDING_SECONDS
        while processes() and time.monotonic() < deadline:
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass
            time.sleep(0.05)
        if not processes():
            return


def account_environment(user):
    entry = pwd.getpwnam(user)
    environment = {"HOME": entry.pw_dir, "USER": user, "LOGNAME": user, "SHELL": "/bin/bash", "PATH": PATH,
                   "LANG": "C.UTF-8", "TERM": "dumb"}
    # The test build's sanitizers report as they do in every other test.
    for name in SANITIZER_VARIABLES:
        if name in os.environ:
            environment[name] = os.environ[name]
    return entry, environment


def inside(work, build, repository):
    for name in [name for name in os.environ if name.startswith("XDG_")] + ["SystemDrive"]:
        os.environ.pop(name, None)
    loopback_up()
    checkout = os.path.join(work, "checkout")
    os.makedirs(os.path.join(checkout, "build", "release"))
    run("mount", "--bind", build, os.path.join(checkout, "build", "release"))
    etc = os.path.join(work, "system", "etc")
    os.makedirs(os.path.dirname(etc))
    run("cp", "-a", "/etc", etc)
    run("mount", "--bind", etc, "/etc")
    # The repository and its build may lie in the folders about to be hidden: what the
    # test takes from them is taken now.
    check = outside_writes_check(repository)
    for folder in ("/root", "/home", "/tmp"):
        if work.startswith(folder + "/") and os.path.dirname(work) != folder:
            print(f"quick start: this test's folder {work} lies deep in {folder}, which the blocks see empty: "
                  "let TMPDIR name a folder elsewhere, or none", file=sys.stderr)
            return 1
        make_private(folder, work, keep=[os.path.basename(work)] if os.path.dirname(work) == folder else [])
    for place in program_places(check, "/root") + OTHER_PLACES:
        if not place.startswith(("/root/", "/home/", "/etc/")):
            privatize(place, work)

    with open(os.path.join(work, "blocks.json"), encoding="utf-8") as stream:
        blocks = json.load(stream)
    users = sorted({block["user"] for block in blocks})
    for user in users:
        if user != "root":
            run("useradd", "--create-home", "--no-log-init", "--shell", "/bin/bash", user)
    places = sorted({place for user in users for place in program_places(check, account_environment(user)[0].pw_dir)})
    before = files_below(places)

    for number, block in enumerate(blocks):
        where = f'{block["page"]}:{block["line"]} (quick-start={block["name"]}, as {block["user"]})'
        entry, environment = account_environment(block["user"])
        folder = checkout if block["user"] == "root" else entry.pw_dir
        log = os.path.join(work, f"block-{number}.log")
        with open(log, "w", encoding="utf-8") as output:
            try:
                status = subprocess.run(["runuser", "-u", block["user"], "--", "/bin/bash", "-e", "-c", block["text"]],
                                        cwd=folder, env=environment, stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.STDOUT, timeout=BLOCK_SECONDS).returncode
            except subprocess.TimeoutExpired:
                status = None
        with open(log, encoding="utf-8", errors="replace") as stream:
            text = stream.read()
        print(f"==== {where}\n{text}", flush=True)
        if status is None:
            print(f"quick start: {where} still ran after {BLOCK_SECONDS} s", file=sys.stderr)
            return 1
        if status != 0:
            print(f"quick start: {where} failed with exit code {status}", file=sys.stderr)
            return 1
        unknown = re.findall(r'Unknown option "([^"]*)"', text)
        if unknown:
            print(f"quick start: {where}: a launcher does not know {', '.join(unknown)}", file=sys.stderr)
            return 1

    end_leftovers()
    left = sorted(files_below(places) - before)
    if left:
        print("quick start: the removal left these files behind:\n  " + "\n  ".join(left), file=sys.stderr)
        return 1
    return 0


# ---- The test ----

def unshare_works():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("runuser") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


BUILD = None


class QuickStarts(unittest.TestCase):
    def test_every_quick_start_runs_as_written(self):
        if not unshare_works():
            self.skipTest("needs root and private namespaces")
        blocks = read_blocks()
        self.assertTrue(any(block["page"] == "README.md" for block in blocks), "the README marks no quick start")
        missing = [name for name in BUILT if not os.path.exists(os.path.join(BUILD, name))]
        self.assertEqual(missing, [], f"the build {BUILD} lacks what the quick starts use")
        # Each page's blocks run on a machine of their own: the README's, one after the
        # other on one machine, as it tells its reader.
        for page in dict.fromkeys(block["page"] for block in blocks):
            with self.subTest(page=page), tempfile.TemporaryDirectory(prefix="quick-start.") as work:
                # The accounts the blocks run as reach this file, their scripts and the build.
                os.chmod(work, 0o755)
                with open(os.path.join(work, "blocks.json"), "w", encoding="utf-8") as stream:
                    json.dump([block for block in blocks if block["page"] == page], stream)
                shutil.copy(os.path.abspath(__file__), os.path.join(work, "quick_start_test.py"))
                done = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                                       "--propagation", "private", "/usr/bin/python3",
                                       os.path.join(work, "quick_start_test.py"), "--inside", work, BUILD,
                                       REPOSITORY],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                output = done.stdout.decode(errors="replace")
                self.assertEqual(done.returncode, 0, output)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], os.path.abspath(sys.argv[3]), sys.argv[4]))
    BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPOSITORY, "build", "test")
    unittest.main()
