"""Files written so that readers see either nothing or the whole file, lines appended as they
come, and output paths checked before long work starts.

Every write that fails (a full disk, a quota, a folder gone read-only) raises ``WriteFailed``, an
``OSError`` whose text is one line naming the folder, whatever library was writing (PyTorch
reports a failed write as an error of its own, which would hide the cause). A temporary file is
named ``.NAME.<pid>.<random>.tmp`` after its writer, so that :func:`remove_stale_temporaries`
removes those of writers that were killed and leaves those of writers still running.
"""
from __future__ import annotations

import contextlib
import json
import os
import re
import tempfile
from pathlib import Path
from typing import Any, BinaryIO, Iterator

from .errors import SettingsError, WriteFailed

__all__ = ["atomic_write", "write_json", "write_text", "fsync_dir", "check_output_file", "AppendFile",
           "remove_stale_temporaries", "WriteFailed"]

_TEMP_NAME = re.compile(r"\.(.+)\.(\d+)\.[a-z0-9_]+\.tmp")


class _Handle:
    """A file handle that remembers the first write that failed (a library may report it as
    something else)."""

    def __init__(self, raw):
        self._raw = raw
        self.error: OSError | None = None

    def _failed(self, error: OSError) -> None:
        if self.error is None:
            self.error = error

    def write(self, data):
        try:
            return self._raw.write(data)
        except OSError as error:
            self._failed(error)
            raise

    def flush(self):
        try:
            return self._raw.flush()
        except OSError as error:
            self._failed(error)
            raise

    def __getattr__(self, name):
        return getattr(self._raw, name)


@contextlib.contextmanager
def atomic_write(path: Path, temp_prefix: str | None = None) -> Iterator[BinaryIO]:
    """Yields a binary handle on a temporary file beside ``path``; on a clean
    exit the data is flushed to disk and the file renamed to ``path`` (and the
    folder synced), on any exception the temporary file is removed; a write that
    failed raises WriteFailed. The file's mode is 0666 less the umask, as for any
    file the process creates."""
    path = Path(path)
    prefix = temp_prefix if temp_prefix is not None else f".{path.name}.{os.getpid()}."
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=path.parent)
    except OSError as error:
        raise WriteFailed(path.parent, error) from None
    handle = None
    try:
        # mkstemp makes the file 0600; the finished file gets the mode of any new file.
        os.fchmod(fd, 0o666 & ~_umask())
        with os.fdopen(fd, "wb") as raw:
            handle = _Handle(raw)
            yield handle
            handle.flush()
            os.fsync(raw.fileno())
        try:
            os.replace(tmp, path)
        except OSError as error:  # the name is taken by what no file replaces (a folder): name it
            raise WriteFailed(path, error) from None
    except BaseException as error:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(error, (KeyboardInterrupt, SystemExit, WriteFailed)):
            raise
        cause = handle.error if handle is not None and handle.error is not None else error
        if isinstance(cause, OSError):
            raise WriteFailed(path.parent, cause) from None
        raise
    fsync_dir(path.parent)


class AppendFile:
    """Text appended to a file (made if need be), each piece written through at once, unbuffered,
    so that nothing is left to fail at close; a failed write raises WriteFailed. With ``sync``
    each piece is also fsynced."""

    def __init__(self, path: Path, *, sync: bool = False):
        self.path = Path(path)
        self.sync = sync
        try:
            self._fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        except OSError as error:
            raise WriteFailed(self.path.parent, error) from None

    def write(self, text: str | bytes) -> None:
        data = memoryview(text.encode("utf-8") if isinstance(text, str) else text)
        try:
            while data:
                data = data[os.write(self._fd, data):]
            if self.sync:
                os.fsync(self._fd)
        except OSError as error:
            raise WriteFailed(self.path.parent, error) from None

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def _writer_gone(pid: int) -> bool:
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # exists, owned by someone else
        return False
    return False


def remove_stale_temporaries(folder: Path) -> list[Path]:
    """Deletes the temporary files in ``folder`` of atomic writes whose process is gone (killed
    while writing); returns what was removed."""
    folder = Path(folder)
    removed = []
    try:
        entries = list(folder.iterdir())
    except OSError:
        return removed
    for entry in entries:
        match = _TEMP_NAME.fullmatch(entry.name)
        if match and _writer_gone(int(match.group(2))):
            try:
                entry.unlink()
                removed.append(entry)
            except OSError:
                pass
    return removed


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
