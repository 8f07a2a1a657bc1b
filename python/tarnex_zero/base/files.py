"""Files written so that readers see either nothing or the whole file, and output paths checked
before long work starts."""
from __future__ import annotations

import contextlib
import json
import os
import tempfile
from pathlib import Path
from typing import Any, BinaryIO, Iterator

from .errors import SettingsError

__all__ = ["atomic_write", "write_json", "write_text", "fsync_dir", "check_output_file"]


@contextlib.contextmanager
def atomic_write(path: Path, temp_prefix: str | None = None) -> Iterator[BinaryIO]:
    """Yields a binary handle on a temporary file beside ``path``; on a clean
    exit the data is flushed to disk and the file renamed to ``path`` (and the
    folder synced), on any exception the temporary file is removed. The file's
    mode is 0666 less the umask, as for any file the process creates."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    prefix = temp_prefix if temp_prefix is not None else f".{path.name}."
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=path.parent)
    try:
        # mkstemp makes the file 0600; the finished file gets the mode of any new file.
        os.fchmod(fd, 0o666 & ~_umask())
        with os.fdopen(fd, "wb") as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
    fsync_dir(path.parent)


def _umask() -> int:
    """The process's umask, read without changing it (other threads may be creating files)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def fsync_dir(path: Path) -> None:
    """Makes a rename in ``path`` durable; a no-op where folders cannot be synced."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_json(path: Path, data: Any, *, indent: int | None = 2, sort_keys: bool = False) -> None:
    """``data`` as JSON and a newline (values JSON cannot hold written as their text) in ``path``,
    atomically; its folder is made if need be."""
    with atomic_write(path) as handle:
        handle.write((json.dumps(data, indent=indent, sort_keys=sort_keys, default=str) + "\n").encode())


def write_text(path: Path, text: str) -> None:
    """``text`` (UTF-8) in ``path``, atomically."""
    with atomic_write(path) as handle:
        handle.write(text.encode("utf-8"))


def check_output_file(path: Path | None, option: str, *, append: bool = False) -> None:
    """Refuses, with a one-line SettingsError naming ``option``, a file that could not be written at
    the end of a long run (a folder, or a place where no file can be made); makes its folder. With
    ``append`` the file is one that a run adds to: an existing one must open for appending."""
    if path is None:
        return
    path = Path(path)
    if path.is_dir():
        raise SettingsError(f"{option} {str(path)!r} is a folder")
    try:
        if append and path.exists():
            with open(path, "ab"):
                return
        path.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=path.parent):
            pass
    except OSError as exc:
        raise SettingsError(f"{option} {str(path)!r} cannot be written: {exc.strerror or exc}") from None
