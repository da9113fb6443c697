#!/usr/bin/env python3
"""Plants links while a run works, as another user of the machine would.

  planter.py FOLDER TARGET [--match REGEX] [--swap NAME,... --swaps COUNT [--when-mode-given]]
  planter.py FOLDER TARGET --remove-new-folders

Watches FOLDER (and every folder made in it that it may enter) with inotify.
The moment a name there is removed or moved away, it makes a link at that
name leading to TARGET: in a folder anyone may write to whose sticky bit keeps
each entry to its owner (as /tmp), another user cannot touch the run's entry,
but the name is free from the moment the entry is gone. With --match, only
names that the regular expression finds a match in are planted.

With --swap, a new empty folder made in FOLDER (one whose name --match finds
a match in) is removed the moment it is made, where the other user may, and a
folder of their own that anyone may write to takes its name, with a link to
TARGET at each NAME in it: what a run that took the folder by its name would
let its child write. At most COUNT folders are swapped (1 unless given); each
is said as "swapped <path>". With --when-mode-given, a new folder is swapped
not when it is made but when its mode is next set (once the run has looked at
it and taken it): removed when it is still empty, else moved away to
"<name>.moved".

With --remove-new-folders, it plants nothing: every folder made in FOLDER is
removed the moment it is seen, while it is still empty (one that holds
something by then stays), and said as "removed <path>".

Run it as that other user (setpriv). It prints "ready" once its watch is in
place and "planted <path>" for each link it made, and ends when its standard
input closes.
"""
import ctypes
import os
import re
import select
import struct
import sys

IN_ATTRIB = 0x04
IN_MOVED_FROM = 0x40
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
HEADER = struct.Struct("iIII")


def main(argv):
    args = argv[1:]
    pattern = None
    if "--match" in args:
        at = args.index("--match")
        pattern = re.compile(args[at + 1])
        del args[at:at + 2]
    swap = []
    swaps = 1
    if "--swap" in args:
        at = args.index("--swap")
        swap = args[at + 1].split(",")
        del args[at:at + 2]
    if "--swaps" in args:
        at = args.index("--swaps")
        swaps = int(args[at + 1])
        del args[at:at + 2]
    when_mode_given = "--when-mode-given" in args
    if when_mode_given:
        args.remove("--when-mode-given")
    remove_new = "--remove-new-folders" in args
    if remove_new:
        args.remove("--remove-new-folders")
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder, target = args
    libc = ctypes.CDLL(None, use_errno=True)
    watcher = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    if watcher < 0:
        print(f"inotify_init1: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    watched = {}

    def watch(path):
        wd = libc.inotify_add_watch(watcher, os.fsencode(path),
                                    IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB)
        if wd >= 0:
            watched[wd] = path
        return wd >= 0

    if not watch(folder):
        print(f"inotify_add_watch {folder}: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([watcher, sys.stdin], [], [])
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
            return 0
        if watcher not in ready:
            continue
        try:
            data = os.read(watcher, 65536)
        except BlockingIOError:
            continue
        at = 0
        while at < len(data):
            wd, mask, _, length = HEADER.unpack_from(data, at)
            name = data[at + HEADER.size:at + HEADER.size + length].rstrip(b"\0").decode(errors="surrogateescape")
            at += HEADER.size + length
            parent = watched.get(wd)
            if parent is None or not name:
                continue
            path = os.path.join(parent, name)
            if remove_new:
                if mask & IN_CREATE and mask & IN_ISDIR and parent == folder:
                    try:
                        os.rmdir(path)
                    except OSError:
                        continue
                    print(f"removed {path}", flush=True)
                continue
            swap_now = mask & IN_ATTRIB if when_mode_given else mask & IN_CREATE
            if swap_now and mask & IN_ISDIR and swap and swaps > 0 and parent == folder and \
                    (not pattern or pattern.search(name)):
                try:
                    try:
                        os.rmdir(path)
                    except OSError:
                        if not when_mode_given:
                            raise
                        os.rename(path, path + ".moved")
                    os.mkdir(path)
                    os.chmod(path, 0o1777)
                    for inside in swap:
                        os.symlink(target, os.path.join(path, inside))
                except OSError:
                    continue
                swaps -= 1
                print(f"swapped {path}", flush=True)
                continue
            if mask & IN_ATTRIB:
                continue
            if mask & IN_CREATE:
                if mask & IN_ISDIR:
                    watch(path)  # refused for a folder only its owner may enter
                continue
            if pattern and not pattern.search(name):
                continue
            try:
                os.symlink(target, path)
            except OSError:
                continue
            print(f"planted {path}", flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
