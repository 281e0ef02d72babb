#!/usr/bin/python3
"""Checks the thread-safety annotations with clang.

The program is built with g++, which ignores the annotations of base/ThreadAnnotations.h.
This check compiles once more, with clang++ and only as far as its syntax and analyses go
(-fsyntax-only: nothing is written), every source of the program's library folders that
includes the annotations, directly or through the project's headers, with the flags the
build gave it (read from the build's compile_commands.json) and -Wthread-safety -Werror.
An access to a guarded member without its lock, a lock taken twice or kept past its
scope, or a call that needs a lock its caller lacks fails the check with clang's
diagnostics. A source that never includes the annotations cannot break them and is left
out, which keeps the check to the annotated code.

Before the tree, it compiles a small source with a planted unguarded access and fails
unless clang reports it, so that a check that has stopped checking (annotations that
expand to nothing under clang, flags lost on the way) cannot pass.

The analysis sees only the annotated mutex, so a lock it cannot see fails the check too:
every std::mutex, std::recursive_mutex, std::timed_mutex, std::shared_mutex (and their
timed and recursive kinds) or std::condition_variable in the program's sources is named
with its file and line. So is every std::thread, std::jthread, std::async and
pthread_create, whose threads have no names: the program's threads are the base's named
threads (base/Thread.h, base/ServiceThread.h, base/NamedTask.h). Comments, string and
character literals are left out ("//" inside a string ends nothing), and spaces around
the "::" count for nothing. The few files that need such a type, each for its reason,
are on an allow-list with the names they may use (PLAIN_ALLOWED).

Usage: check-thread-safety.py [--jobs N] <build folder>
Exit status: 0 clean, 1 a diagnostic or the planted fault not seen, 2 unusable setup
(no clang++, no compile database, no annotated source).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import tree_check

ANNOTATIONS = "base/ThreadAnnotations.h"
# What is not the program: tests, benchmarks, fuzz targets, build tools, the demo
# component, and what the build generates.
NOT_LIBRARY = ("tests/", "bench/", "fuzz/", "tools/", "democlient/", "build/")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp")
PROGRAM_SUFFIXES = SOURCE_SUFFIXES + (".h", ".hpp")
# The lock types and threads of the standard library and the system that the program does
# not use (see above); std::thread::id and std::this_thread are no threads.
PLAIN = re.compile(r"\bstd\s*::\s*(?:(?:recursive_|shared_)?(?:timed_)?mutex|condition_variable(?:_any)?|jthread"
                   r"|async|thread(?!\s*::))\b|\bpthread_create\b")
LOCKS = re.compile(r"mutex|condition_variable")
# The files that need a plain type, the names each may use, and why.
PLAIN_ALLOWED = {
    "base/Mutex.h": (
        {"std::mutex", "std::condition_variable"},
        "the annotated Mutex and ConditionVariable are these types with the annotations added"),
    "base/platform/NativeThreadPosix.cpp": (
        {"pthread_create", "std::timed_mutex"},
        "the base's named threads themselves: it starts each one, names it, and lets one waiter "
        "at a time join it within a time limit"),
    "base/platform/CriticalSection.h": (
        {"std::recursive_mutex"},
        "a critical section may be entered again by the thread that holds it, as the code that "
        "takes it expects"),
    "patching/formats/PatchDatabase.h": (
        {"std::recursive_mutex"},
        "the database's calls nest: an enumeration's callback, run under the lock, may read and "
        "write the same database"),
    "patching/formats/PatchDatabase.cpp": (
        {"std::recursive_mutex"}, "see patching/formats/PatchDatabase.h"),
    "remoting/client/RemotingClient.h": (
        {"std::recursive_timed_mutex"},
        "a handler that ProcessMessages runs under the lock may call again, and ProcessMessages "
        "waits for the lock only as long as it was given"),
    "remoting/client/RemotingClient.cpp": (
        {"std::recursive_timed_mutex"}, "see remoting/client/RemotingClient.h"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
CHECK_FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror", "-Wno-unknown-warning-option"]
# Options that name or write outputs: with -fsyntax-only there are none, and a depfile
# written here would replace the build's own.
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD", "-M", "-MM", "-MP"}

PLANTED = """
#include "base/Mutex.h"
namespace {
class Planted {
 public:
  int Read() { return value_; }
 private:
  Vell::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};
}  // namespace
int PlantedRead() { return Planted().Read(); }
"""


def fail(status, message):
    print(f"check-thread-safety: {message}", file=sys.stderr)
    sys.exit(status)


def clang_arguments(entry):
    """The entry's compiler arguments for clang++, without the compiler and its outputs."""
    if "arguments" in entry:
        arguments = list(entry["arguments"])
    else:
        arguments = shlex.split(entry["command"])
    # The compiler, and a launcher (ccache) in front of it.
    while arguments and not arguments[0].startswith("-"):
        arguments.pop(0)
    kept = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in DROPPED_WITH_VALUE:
            skip = True
            continue
        if argument in DROPPED or argument == entry["file"] or argument == source_of(entry):
            continue
        kept.append(argument)
    return kept


def source_of(entry):
    return os.path.normpath(os.path.join(entry["directory"], entry["file"]))


class IncludeClosure:
    """Whether a file reaches a header through the project's own quoted includes."""

    def __init__(self, root, target):
        self.root = root
        self.target = os.path.join(root, target)
        self.known = {}

    def resolve(self, name, including):
        for folder in (self.root, os.path.dirname(including)):
            path = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(path):
                return path
        return None

    def reaches(self, path):
        if path == self.target:
            return True
        if path in self.known:
            return self.known[path]
        self.known[path] = False  # a cycle of includes reaches nothing new
        try:
            with open(path, encoding="utf-8", errors="replace") as stream:
                text = stream.read()
        except OSError:
            return False
        for name in INCLUDE.findall(text):
            header = self.resolve(name, path)
            if header is not None and self.reaches(header):
                self.known[path] = True
                break
        return self.known[path]


def plain_uses(root, excluded):
    """"path:line: ..." for each plain lock type or unnamed thread in the program's
    sources, comments and literals left out."""
    problems = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(name for name in subdirectories if not name.startswith("."))
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if not name.endswith(PROGRAM_SUFFIXES) or path.startswith(excluded):
                continue
            allowed = PLAIN_ALLOWED.get(relative, (set(), ""))[0]
            with open(path, encoding="utf-8", errors="replace") as stream:
                text = tree_check.code_only(stream.read())
            for match in PLAIN.finditer(text):
                what = re.sub(r"\s+", "", match.group(0))
                if what in allowed:
                    continue
                if LOCKS.search(what):
                    advice = "the analysis cannot see it; use Vell::Mutex or Vell::ConditionVariable (base/Mutex.h)"
                else:
                    advice = "its thread has no name; use the base's named threads (base/Thread.h, " \
                             "base/ServiceThread.h, base/NamedTask.h)"
                number = text.count("\n", 0, match.end()) + 1
                problems.append(f"{relative}:{number}: {what}: {advice}")
    return problems


def check(clang, entry, root):
    arguments = [clang] + clang_arguments(entry) + CHECK_FLAGS + [source_of(entry)]
    result = subprocess.run(arguments, cwd=entry["directory"], capture_output=True, text=True)
    return os.path.relpath(source_of(entry), root), result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a configured build folder (it has compile_commands.json)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    clang = shutil.which("clang++")
    if clang is None:
        fail(2, "clang++ is not installed (scripts/deps.sh installs it); nothing was checked")
    database = os.path.join(options.build, "compile_commands.json")
    try:
        with open(database, encoding="utf-8") as stream:
            entries = json.load(stream)
    except (OSError, ValueError) as error:
        fail(2, f"cannot read {database}: {error}")

    closure = IncludeClosure(root, ANNOTATIONS)
    excluded = tuple(os.path.join(root, folder) for folder in NOT_LIBRARY)
    excluded += (os.path.abspath(options.build) + os.sep,)
    selected = []
    for entry in entries:
        source = source_of(entry)
        if not source.startswith(root + os.sep) or source.startswith(excluded):
            continue
        if source.endswith(SOURCE_SUFFIXES) and closure.reaches(source):
            selected.append(entry)
    if not selected:
        fail(2, f"{database} holds no source of the program that includes {ANNOTATIONS}")

    started = time.monotonic()
    planted = subprocess.run(
        [clang] + clang_arguments(selected[0]) + CHECK_FLAGS + ["-x", "c++", "-"],
        cwd=selected[0]["directory"], input=PLANTED, capture_output=True, text=True)
    if planted.returncode == 0 or "requires holding mutex" not in planted.stderr:
        fail(1, "clang did not report the planted unguarded access: the analysis is not running\n"
             + planted.stderr)

    plain = plain_uses(root, excluded)
    for problem in plain:
        sys.stderr.write(problem + "\n")

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for path, status, diagnostics in pool.map(lambda entry: check(clang, entry, root), selected):
            if status != 0:
                failed += 1
                sys.stderr.write(f"{path}: clang++ failed\n{diagnostics}")
            elif diagnostics:
                sys.stderr.write(diagnostics)
    seconds = time.monotonic() - started
    folders = " ".join(sorted({os.path.dirname(os.path.relpath(source_of(e), root)) + "/" for e in selected}))
    if failed or plain:
        fail(1, f"{failed} of {len(selected)} annotated sources failed, {len(plain)} plain lock or thread "
             f"use(s) ({seconds:.0f} s)")
    print(f"check-thread-safety: {len(selected)} annotated sources ({folders}) clean under clang++ "
          f"-Wthread-safety ({seconds:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
