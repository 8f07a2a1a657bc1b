"""The checks every settings object uses, each refusing a bad value with a one-line
``SettingsError`` that names the option (``--name``), in the words the commands have always used:

* ``check_int``, ``check_float``: a whole number in a range, a finite number that passes a test
  (as a double and as the 32-bit float the search reads);
* ``check_whole``, ``check_whole_between``: a whole number of at least ``low``, or in a range;
* ``check_number``: a finite number that passes a test (one text for every failure);
* ``check_within``, ``check_at_least``: a value that passes a test, or is at least ``low``;
* ``check_choice``: one of a few names;
* ``check_unset``: options left at their defaults unless another option is given;
* ``check_folder``, ``check_file``: a path that is a folder if it exists, a path that is a file;
* ``check_games_at_once``: --in-flight and --threads of the commands that play games;
* ``check_cache_mb``: an evaluation cache that fits in half of this machine's memory.

``refusals_as`` raises the refusals of the checks inside it as a stage's own error.
"""
from __future__ import annotations

import contextlib
import math
import os
import struct
from pathlib import Path
from typing import Callable, Iterable, Iterator, Sequence

from .errors import SettingsError

__all__ = ["check_int", "check_float", "check_whole", "check_whole_between", "check_number", "check_within",
           "check_at_least", "check_choice", "check_unset", "check_folder", "check_file", "refusals_as",
           "check_games_at_once", "check_cache_mb", "machine_memory_mib", "FLOAT32_MAX", "UINT64_MAX",
           "MAX_IN_FLIGHT", "VALUE_LIMIT"]

FLOAT32_MAX = 3.4028234663852886e38
UINT64_MAX = 2**64 - 1
MAX_IN_FLIGHT = 4096  # games at once (a thread or a worker process each), and games searching at once
# The largest magnitude a value may have where a value estimates a payoff (which lies in [0, 1]):
# a network's reply, a record's root value or mean value of a child. Beyond it is no estimate.
VALUE_LIMIT = 100.0


def _is_whole(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_int(name: str, value, low: int, high: int) -> None:
    if not _is_whole(value):
        raise SettingsError(f"--{name} must be a whole number, not {value!r}")
    if high >= UINT64_MAX:  # a bound of the value's type, not of the setting: name the one that is passed
        if value < low:
            raise SettingsError(f"--{name} must be at least {low}, not {value}")
        if value > high:
            raise SettingsError(f"--{name} must be at most {high} (a 64-bit number), not {value}")
    if not low <= value <= high:
        raise SettingsError(f"--{name} must be between {low} and {high}, not {value}")


def check_float(name: str, value, ok: Callable[[float], bool], what: str) -> None:
    if not _is_number(value):
        raise SettingsError(f"--{name} must be a number, not {value!r}")
    if not math.isfinite(value) or abs(value) > FLOAT32_MAX:
        raise SettingsError(f"--{name} must be a finite number, not {value!r}")
    # The search's float settings reach the module as 32-bit floats: test the value it
    # will see too (1e-46 is above 0 as a double but 0.0 there).
    if not ok(value):
        raise SettingsError(f"--{name} must be {what}, not {value!r}")
    narrowed = struct.unpack("f", struct.pack("f", value))[0]
    if not ok(narrowed):
        raise SettingsError(f"--{name} must be {what} as a 32-bit float, and {value!r} is {narrowed!r} there")


def check_whole(name: str, value, low: int = 1) -> None:
    if not _is_whole(value) or value < low:
        raise SettingsError(f"--{name} must be a whole number of at least {low}, not {value!r}")


def check_whole_between(name: str, value, low: int, high: int) -> None:
    if not _is_whole(value) or not low <= value <= high:
        raise SettingsError(f"--{name} must be a whole number between {low} and {high}, not {value!r}")


def check_number(name: str, value, ok: Callable[[float], bool], what: str) -> None:
    if not _is_number(value) or not math.isfinite(value) or not ok(value):
        raise SettingsError(f"--{name} must be a number {what}, not {value!r}")


def check_within(name: str, value, ok: Callable[[float], bool], what: str) -> None:
    """A value the command line has already made a number: refused unless ``ok(value)``."""
    if not ok(value):
        raise SettingsError(f"--{name} must be {what}, not {value}")


def check_at_least(name: str, value, low: int) -> None:
    check_within(name, value, lambda v: v >= low, f"at least {low}")


def check_choice(name: str, value, choices: Sequence[str]) -> None:
    if value not in choices:
        raise SettingsError(f"--{name} must be one of {', '.join(choices)}, not {value!r}")


def check_unset(options: Iterable[tuple[str, object, object]], needs: str) -> None:
    """Refuses the first of (name, value, default) whose value is not its default: it needs ``needs``."""
    for name, value, default in options:
        if value != default:
            raise SettingsError(f"--{name} needs {needs}")


def check_folder(name: str, path) -> None:
    """A folder to write into: refused when something else is there."""
    path = Path(path)
    if path.exists() and not path.is_dir():
        raise SettingsError(f"--{name} {str(path)!r} exists and is not a folder")


def check_file(name: str, path) -> None:
    if not Path(path).is_file():
        raise SettingsError(f"--{name} {str(path)!r} is not a file")


@contextlib.contextmanager
def refusals_as(kind: type[ValueError]) -> Iterator[None]:
    """Raises a ``SettingsError`` from inside as ``kind`` (a stage's own error), with the same line."""
    try:
        yield
    except SettingsError as exc:
        if isinstance(exc, kind):
            raise
        raise kind(str(exc)) from None


def check_games_at_once(in_flight, threads=None) -> None:
    """--in-flight (games at once) and --threads (None: the default) of a command that plays games."""
    check_int("in-flight", in_flight, 1, MAX_IN_FLIGHT)
    if threads is not None:
        check_int("threads", threads, 1, MAX_IN_FLIGHT)


def machine_memory_mib() -> int | None:
    """This machine's memory in MiB (None where it cannot be read)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2**20
    except (ValueError, OSError, AttributeError):
        return None


def check_cache_mb(value) -> None:
    """--cache-mb: 0 (no cache) up to half of this machine's memory (the cache takes its index at
    once), and never more than 1 TiB."""
    memory = machine_memory_mib()
    high = 1 << 20 if memory is None else min(1 << 20, memory // 2)
    what = (f"between 0 and {high}" if memory is None else
            f"between 0 and {high} (half of this machine's {memory} MiB of memory)")
    check_float("cache-mb", value, lambda v: 0 <= v <= high, what)
