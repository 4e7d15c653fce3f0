"""A check's result kept by the content it read, so that a check run again on an unchanged
tree answers at once.

`run(main, cache_file, key)` runs `main()` once while it notes every file the check opens
for reading and every folder it lists or walks, and keeps, in `cache_file`, what it
wrote to stdout and stderr, its exit status and a digest of each of those files and
folders. A later call with the same `key` (the check's own text and arguments, say)
whose files and folders all still hold what they held replays the output and returns the
status without running the check. Anything else runs the check again and keeps the new
result. A file or folder that is missing counts as content too ("missing").

The check must read its input through `open`, `os.listdir`, `os.scandir` or `os.walk`
(what these patch while it runs) and write its answer to stdout and stderr; a check that
writes files must not be run through here.
"""
import builtins
import hashlib
import io
import json
import os
import sys
import tempfile

VERSION = 1
# The unpatched functions, for the digests themselves.
_listdir = os.listdir


def _file_digest(path):
    try:
        with io.open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return "missing"
    except IsADirectoryError:
        return "folder"
    except OSError as e:
        return f"error {e.errno}"


def _listing_digest(path):
    try:
        names = sorted(_listdir(path))
    except FileNotFoundError:
        return "missing"
    except OSError as e:
        return f"error {e.errno}"
    return hashlib.sha256("\0".join(names).encode("utf-8", "surrogateescape")).hexdigest()


class _Tee(io.TextIOBase):
    def __init__(self, stream, name, chunks):
        self.stream, self.name, self.chunks = stream, name, chunks

    def write(self, text):
        self.chunks.append((self.name, text))
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()


def _valid(entry, key):
    if entry.get("version") != VERSION or entry.get("key") != key:
        return False
    for path, digest in entry.get("files", {}).items():
        if _file_digest(path) != digest:
            return False
    for path, digest in entry.get("folders", {}).items():
        if _listing_digest(path) != digest:
            return False
    return True


def _replay(entry):
    for name, text in entry.get("output", []):
        (sys.stdout if name == "stdout" else sys.stderr).write(text)
    sys.stdout.flush()
    sys.stderr.flush()
    return entry.get("status", 1)


def run(main, cache_file, key):
    try:
        with io.open(cache_file, encoding="utf-8") as f:
            entry = json.load(f)
        if _valid(entry, key):
            return _replay(entry)
    except (OSError, ValueError, AttributeError):
        pass

    # Each digest is taken when the check first opens or lists the thing, so that what is
    # kept is what the check saw even if the tree changes while it runs.
    files, folders = {}, {}
    real_open, real_listdir, real_scandir, real_walk = builtins.open, os.listdir, os.scandir, os.walk

    def noting_open(file, mode="r", *args, **kwargs):
        if isinstance(file, (str, bytes, os.PathLike)) and not any(c in mode for c in "wax+"):
            path = os.path.abspath(os.fsdecode(file))
            if path not in files:
                files[path] = _file_digest(path)
        return real_open(file, mode, *args, **kwargs)

    def note_folder(path):
        path = os.path.abspath(os.fsdecode(path))
        if path not in folders:
            folders[path] = _listing_digest(path)

    def noting_listdir(path="."):
        note_folder(path)
        return real_listdir(path)

    def noting_scandir(path="."):
        note_folder(path)
        return real_scandir(path)

    def noting_walk(top, *args, **kwargs):
        for dirpath, dirnames, filenames in real_walk(top, *args, **kwargs):
            note_folder(dirpath)
            yield dirpath, dirnames, filenames

    output = []
    out, err = sys.stdout, sys.stderr
    builtins.open, os.listdir, os.scandir, os.walk = noting_open, noting_listdir, noting_scandir, noting_walk
    sys.stdout, sys.stderr = _Tee(out, "stdout", output), _Tee(err, "stderr", output)
    try:
        status = main()
    finally:
        builtins.open, os.listdir, os.scandir, os.walk = real_open, real_listdir, real_scandir, real_walk
        sys.stdout, sys.stderr = out, err
    status = 0 if status is None else status
    entry = {
        "version": VERSION,
        "key": key,
        "status": status,
        "output": output,
        "files": dict(sorted(files.items())),
        "folders": dict(sorted(folders.items())),
    }
    try:
        os.makedirs(os.path.dirname(cache_file), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(cache_file), prefix=".resultcache.")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(entry, f)
        os.replace(tmp, cache_file)
    except OSError:
        pass  # without a place to keep it, the next run checks again
    return status
