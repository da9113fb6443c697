"""The headset's file system, held in memory and shared by every connection."""

import fnmatch
import posixpath
import threading
import time

S_IFDIR = 0o040000
S_IFREG = 0o100000
S_IFLNK = 0o120000
MAX_LINKS = 40


class FsError(Exception):
    """An operation failed; text is the strerror-style reason."""


class Zeros:
    """The content of a file of zero bytes that is not held in memory (one
    larger than memory, such as a file past 4 GiB): its length, and the
    bytes of any slice of it."""

    __slots__ = ("length",)

    def __init__(self, length):
        self.length = int(length)

    def __len__(self):
        return self.length

    def __getitem__(self, part):
        start, stop, _ = part.indices(self.length)
        return bytes(max(0, stop - start))


class Node:
    __slots__ = ("is_dir", "data", "perm", "mtime", "target")

    def __init__(self, is_dir, data=b"", perm=None, mtime=None, target=None):
        self.is_dir = is_dir
        self.data = data
        self.perm = perm if perm is not None else (0o771 if is_dir else 0o660)
        self.mtime = int(mtime if mtime is not None else time.time())
        self.target = target  # a symbolic link's text

    @property
    def mode(self):
        if self.target is not None:
            return S_IFLNK | 0o777
        return (S_IFDIR if self.is_dir else S_IFREG) | self.perm

    @property
    def size(self):
        if self.target is not None:
            return len(self.target)
        return 4096 if self.is_dir else len(self.data)


def normalize(path, cwd="/"):
    if not path.startswith("/"):
        path = posixpath.join(cwd, path)
    path = posixpath.normpath(path)
    return "/" if path.startswith("//") else path


class Vfs:
    def __init__(self):
        self.lock = threading.RLock()
        self.nodes = {"/": Node(True, perm=0o755)}

    def get(self, path, follow=True):
        """The node at path, links along it followed (the last one too unless
        follow is false); None when there is none."""
        with self.lock:
            resolved = self.resolve(path, follow)
            return None if resolved is None else self.nodes.get(resolved)

    def resolve(self, path, follow=True):
        """The path with the links along it followed; None for a loop."""
        parts = [p for p in normalize(path).split("/") if p]
        done = "/"
        hops = 0
        with self.lock:
            while parts:
                here = posixpath.join(done, parts.pop(0))
                node = self.nodes.get(here)
                if node is None or node.target is None or (not parts and not follow):
                    done = here
                    continue
                hops += 1
                if hops > MAX_LINKS:
                    return None
                parts = [p for p in normalize(node.target, done).split("/") if p] + parts
                done = "/"
            return done

    def symlink(self, path, target, mtime=None):
        path = normalize(path)
        with self.lock:
            self.mkdir(posixpath.dirname(path), parents=True)
            self.nodes[path] = Node(False, mtime=mtime, target=target)

    def _parent_dir(self, path):
        parent = self.nodes.get(posixpath.dirname(path))
        if parent is None:
            raise FsError("No such file or directory")
        if not parent.is_dir:
            raise FsError("Not a directory")

    def mkdir(self, path, parents=False, perm=None, mtime=None):
        path = normalize(path)
        with self.lock:
            node = self.nodes.get(path)
            if node is not None:
                if parents and node.is_dir:
                    return
                raise FsError("File exists")
            if parents and path != "/":
                self.mkdir(posixpath.dirname(path), parents=True)
            self._parent_dir(path)
            self.nodes[path] = Node(True, perm=perm, mtime=mtime)

    def write(self, path, data, perm=None, mtime=None, append=False, make_parents=False):
        path = normalize(path)
        with self.lock:
            if make_parents:
                self.mkdir(posixpath.dirname(path), parents=True)
            self._parent_dir(path)
            node = self.nodes.get(path)
            if node is not None and node.is_dir:
                raise FsError("Is a directory")
            if node is not None and append:
                node.data = bytes(node.data) + bytes(data)
                node.mtime = int(time.time())
                return
            self.nodes[path] = Node(False, data if isinstance(data, Zeros) else bytes(data),
                                    perm if perm is not None else (node.perm if node else None),
                                    mtime)

    def read(self, path):
        node = self.get(path)
        if node is None:
            raise FsError("No such file or directory")
        if node.is_dir:
            raise FsError("Is a directory")
        return node.data

    def listdir(self, path):
        """Names directly inside the directory at path, sorted."""
        with self.lock:
            path = self.resolve(path) or normalize(path)
            node = self.nodes.get(path)
            if node is None:
                raise FsError("No such file or directory")
            if not node.is_dir:
                raise FsError("Not a directory")
            prefix = path.rstrip("/") + "/"
            return sorted(p[len(prefix):] for p in self.nodes
                          if p != path and p.startswith(prefix) and "/" not in p[len(prefix):])

    def remove(self, path, recursive=False):
        path = normalize(path)
        with self.lock:
            node = self.nodes.get(path)
            if node is None:
                raise FsError("No such file or directory")
            if node.is_dir:
                if not recursive:
                    raise FsError("Is a directory")
                prefix = path.rstrip("/") + "/"
                for p in [p for p in self.nodes if p.startswith(prefix)]:
                    del self.nodes[p]
            if path != "/":
                del self.nodes[path]

    def glob(self, pattern, cwd="/"):
        """Paths matching a shell pattern, component by component; sorted."""
        absolute = pattern.startswith("/")
        parts = [p for p in normalize(pattern, cwd).split("/") if p]
        found = ["/"]
        with self.lock:
            for part in parts:
                nxt = []
                for base in found:
                    node = self.nodes.get(base)
                    if node is None or not node.is_dir:
                        continue
                    if any(c in part for c in "*?["):
                        names = [n for n in self.listdir(base)
                                 if fnmatch.fnmatchcase(n, part)
                                 and (part.startswith(".") or not n.startswith("."))]
                        nxt.extend(posixpath.join(base, n) for n in names)
                    elif posixpath.join(base, part) in self.nodes:
                        nxt.append(posixpath.join(base, part))
                found = nxt
        if not absolute:
            found = [posixpath.relpath(p, cwd) for p in found]
        return sorted(found)
