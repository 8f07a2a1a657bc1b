"""Where a run's output goes: the module's lines to a log file, ours to the terminal.

The self-play module writes its per-game progress bar to file descriptor 2 and
its end-of-game line to descriptor 1, from C++. Games that run as threads share
those descriptors with the runner, so for the length of a run descriptors 1
and 2 of the process point at the run's log file, and the runner's own
progress bar and summary go to a saved copy of the original terminal
descriptor. Worker processes point their own descriptors at the log file.
"""
from __future__ import annotations

import ctypes
import datetime as _dt
import errno
import os
import re
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, TextIO

from .errors import WriteFailed
from .files import AppendFile

_libc = ctypes.CDLL(None)

# The subcommand this process runs (cli.main sets it), for the lines that code shared by several
# commands writes in their name: a self-play stage of the loop stops in the loop's name.
command = "selfplay"


# A terminal's control sequences (colours, cursor moves): CSI sequences, OSC strings and the
# two-byte escapes. Ray colours the lines it forwards; a log file is no terminal.
_ESCAPES = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])")


def plain(text: str) -> str:
    """``text`` without terminal control sequences."""
    if "\x1b" not in text:
        return text
    return _ESCAPES.sub(b"", text.encode("utf-8", "surrogateescape")).decode("utf-8", "surrogateescape")


def _strip_escapes_from(path: Path, offset: int) -> None:
    """Removes terminal control sequences from what was written to ``path`` from ``offset`` on."""
    try:
        with open(path, "r+b") as handle:
            handle.seek(offset)
            data = handle.read()
            if b"\x1b" not in data:
                return
            handle.seek(offset)
            handle.write(_ESCAPES.sub(b"", data))
            handle.truncate()
    except OSError:
        pass


def program() -> str:
    """How the process names itself at the start of its lines, e.g. "tarnex-zero loop"."""
    return f"tarnex-zero {command}"


def wins_text(wins: float) -> str:
    """A count of wins in which a shared win counts split (1/2, 1/3, 1/4): two decimals at most,
    trailing zeros dropped (3, 2.5, 3.33)."""
    text = f"{wins:.2f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def flush_c_stdio() -> None:
    """Flushes C stdio buffers, so nothing written before a descriptor switch lands after it."""
    _libc.fflush(None)


def new_log_path(out_dir: Path) -> Path:
    """A fresh log file name for a run writing to out_dir (out_dir/logs/selfplay-<time>-<pid>.log)."""
    stamp = _dt.datetime.now().strftime("%Y%m%d-%H%M%S")
    return Path(out_dir) / "logs" / f"selfplay-{stamp}-{os.getpid()}.log"


def point_fds_at(path: Path) -> None:
    """Points descriptors 1 and 2 of this process at path (appending); for worker processes."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    flush_c_stdio()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.close(fd)


@contextmanager
def module_output_to(path: Path, redirect: bool = True) -> Iterator[TextIO]:
    """Within the block descriptors 1 and 2 go to path; yields a text stream to the original terminal (stderr).
    What was written to path in the block is kept without terminal control sequences (Ray's
    coloured lines among it).

    With redirect False nothing is moved and the stream is plain stderr.
    """
    if not redirect:
        yield sys.stderr
        return
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    flush_c_stdio()
    saved_out = os.dup(1)
    saved_err = os.dup(2)
    terminal = os.fdopen(os.dup(saved_err), "w", buffering=1, encoding="utf-8", errors="replace")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    offset = os.fstat(fd).st_size
    try:
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
        yield terminal
    finally:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                try:
                    stream.flush()
                except (OSError, ValueError):
                    pass
        flush_c_stdio()
        os.dup2(saved_out, 1)
        os.dup2(saved_err, 2)
        os.close(saved_out)
        os.close(saved_err)
        terminal.close()
        _strip_escapes_from(path, offset)


class RunLog:
    """The runner's own lines in the run's log file, each with a time stamp. A line that cannot be
    written (a full disk) does not stop the caller: the first failure is kept in ``error`` (a
    WriteFailed naming the folder) for the run to stop on, and later lines are dropped."""

    def __init__(self, path: Path):
        self.path = Path(path)
        self.error: WriteFailed | None = None
        self._file: AppendFile | None = None
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self._file = AppendFile(self.path)
        except OSError as error:
            if error.errno not in (errno.ENOSPC, errno.EDQUOT):
                raise
            self.error = error if isinstance(error, WriteFailed) else WriteFailed(self.path.parent, error)

    def __call__(self, line: str) -> None:
        if self._file is None:
            return
        stamp = _dt.datetime.now().strftime("%H:%M:%S")
        try:
            self._file.write("".join(f"[{stamp}] {part}\n" for part in plain(str(line)).splitlines() or [""]))
        except WriteFailed as error:
            self.error = error
            self.close()

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
