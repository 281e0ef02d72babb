#!/usr/bin/python3
"""Fails when the tests have made or changed anything outside their own folders.

Every test keeps its folders below its own temporary folder. What the program would
touch by default, were a test to forget that, is known: its folders in the user's home
and the system's folders (base/platform/ShellFolders, ProgramFolders and KeyStore, and
the install root of launcher/LauncherFolders):

  the maker's user data          $XDG_DATA_HOME or ~/.local/share, "Vell Games"
  the user's menu                $XDG_DATA_HOME or ~/.local/share, "applications"
  the user's key store           $XDG_CONFIG_HOME or ~/.config, "Vell Games"
  the desktop                    $XDG_DESKTOP_DIR or ~/Desktop
  the machine's data             /var/lib/Vell Games
  the machine's key store        /etc/Vell Games
  the install root               /opt/Vell Games ($SystemDrive/Vell Games when set)
  the menu of all users          /usr/local/share/applications

Each of those is watched whole: every entry below it, with its type, mode, owner,
group, size and modification and change times (a change of permissions or of an access
control list moves the change time). The names directly in the root folder, the home
folder and the data and configuration folders of the home are watched too, since a test
that hands the program a folder of its own making ("/data", "/user") puts it there.

`snapshot FILE` records all that before the tests; `compare FILE` looks again after
them and names each path made, removed or changed, with what changed. `--root DIR` takes
the system's folders below DIR (the home and the XDG folders come from the environment
as they are), for the script's own tests.

Exit status: 0 nothing changed (or snapshot written), 1 something did, 2 unusable use.
"""

import argparse
import json
import os
import stat
import sys

# Fields of an entry that a change shows in, by the name given in the report.
FIELDS = ("type", "mode", "owner", "group", "size", "modified", "changed")


def home_folder():
    home = os.environ.get("HOME", "")
    return home.rstrip("/") or "/" if home.startswith("/") else os.path.expanduser("~")


def xdg_folder(variable, fallback):
    value = os.environ.get(variable, "")
    return value.rstrip("/") or "/" if value.startswith("/") else os.path.join(home_folder(), fallback)


def watched(root):
    """(deep, shallow): the folders watched whole, and those whose names alone are."""
    def system(path):
        return os.path.join(root, path.lstrip("/"))
    data = xdg_folder("XDG_DATA_HOME", ".local/share")
    config = xdg_folder("XDG_CONFIG_HOME", ".config")
    install_drive = os.environ.get("SystemDrive", "")
    install_root = install_drive if install_drive.startswith("/") else system("/opt")
    deep = [
        os.path.join(data, "Vell Games"),
        os.path.join(data, "applications"),
        os.path.join(config, "Vell Games"),
        xdg_folder("XDG_DESKTOP_DIR", "Desktop"),
        system("/var/lib/Vell Games"),
        system("/etc/Vell Games"),
        os.path.join(install_root, "Vell Games"),
        system("/usr/local/share/applications"),
    ]
    shallow = [system("/"), home_folder(), data, config]
    return sorted(set(deep)), sorted(set(shallow))


def describe(path):
    """The entry's metadata, or None when there is nothing at the path."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return {"error": error.strerror}
    return {"type": stat.S_IFMT(info.st_mode), "mode": stat.S_IMODE(info.st_mode), "owner": info.st_uid,
            "group": info.st_gid, "size": info.st_size if not stat.S_ISDIR(info.st_mode) else 0,
            "modified": info.st_mtime_ns, "changed": info.st_ctime_ns}


def take(root):
    deep, shallow = watched(root)
    entries = {}
    for top in deep:
        entries[top] = describe(top)
        if entries[top] is None or not stat.S_ISDIR(entries[top].get("type", 0)):
            continue
        for directory, folders, files in os.walk(top):
            for name in folders + files:
                path = os.path.join(directory, name)
                entries[path] = describe(path)
    names = {}
    for folder in shallow:
        try:
            names[folder] = sorted(os.listdir(folder))
        except OSError:
            names[folder] = None
    return {"entries": entries, "names": names}


def differences(before, after):
    found = []
    for path in sorted(set(before["entries"]) | set(after["entries"])):
        old, new = before["entries"].get(path), after["entries"].get(path)
        if old == new:
            continue
        if old is None:
            found.append(f"made: {path}")
        elif new is None:
            found.append(f"removed: {path}")
        else:
            what = [field for field in FIELDS if old.get(field) != new.get(field)] or ["readability"]
            found.append(f"changed ({', '.join(what)}): {path}")
    for folder in sorted(set(before["names"]) | set(after["names"])):
        old, new = before["names"].get(folder) or [], after["names"].get(folder) or []
        for name in sorted(set(new) - set(old)):
            found.append(f"made: {os.path.join(folder, name)}")
        for name in sorted(set(old) - set(new)):
            found.append(f"removed: {os.path.join(folder, name)}")
    # A name made in a watched folder is also a path made below a deep one.
    return list(dict.fromkeys(found))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("snapshot", "compare"))
    parser.add_argument("file", help="where the snapshot is written, or read from")
    parser.add_argument("--root", default="/", help="the folder the system's folders are taken below")
    options = parser.parse_args()
    root = os.path.abspath(options.root)
    if options.action == "snapshot":
        with open(options.file, "w", encoding="utf-8") as stream:
            json.dump(take(root), stream)
        return 0
    try:
        with open(options.file, encoding="utf-8") as stream:
            before = json.load(stream)
    except (OSError, ValueError) as error:
        print(f"check-outside-writes: cannot read the snapshot {options.file}: {error}", file=sys.stderr)
        return 2
    found = differences(before, take(root))
    if not found:
        return 0
    print(f"check-outside-writes: the tests made or changed {len(found)} path(s) outside their own folders:",
          file=sys.stderr)
    for line in found:
        print(f"  {line}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
