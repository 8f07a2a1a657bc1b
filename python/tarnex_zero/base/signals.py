"""Stop signals: Ctrl-C, SIGTERM and SIGHUP ask a long command to stop at its next safe point."""
from __future__ import annotations

import os
import signal
import threading
from typing import Callable, Iterable

from . import output

__all__ = ["SignalStopped", "StopSignals", "signal_name", "hold_stop_signals", "release_stop_signals",
           "seen_signal", "stop_signals_held"]

NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}

# The program's entry point holds the stop signals while no command has handlers of its own: while
# the commands are imported and the arguments parsed, and again once the command is over. A stop
# signal then is noted here (the entry point says what became of it) instead of ending the process
# by the signal with no word.
_held: dict = {}  # the handlers in place before hold_stop_signals, by signal
_noted: int | None = None  # the first stop signal while they were held
_seen: int | None = None  # the first stop signal StopSignals took


def hold_stop_signals() -> None:
    """Notes, from now on, a stop signal instead of acting on it (on the main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in NAMES:
        old = signal.signal(sig, _note)
        _held.setdefault(sig, old)


def stop_signals_held() -> bool:
    return bool(_held)


def release_stop_signals() -> int | None:
    """Puts the handlers back that ``hold_stop_signals`` found; returns the stop signal that came
    meanwhile (None when none did) and forgets it."""
    global _noted
    for sig, old in _held.items():
        signal.signal(sig, old)
    _held.clear()
    noted, _noted = _noted, None
    return noted


def seen_signal() -> int | None:
    """The first stop signal this process's handlers took (held, or a command's StopSignals)."""
    return _noted if _noted is not None else _seen


def _note(signum, frame) -> None:
    global _noted
    if _noted is None:
        _noted = signum


def signal_name(signum: int | None) -> str:
    """How a stop signal is named in the lines: Ctrl-C, SIGTERM, SIGHUP (Ctrl-C when none is known)."""
    if signum is None:
        return NAMES[signal.SIGINT]
    try:
        return NAMES.get(signum) or signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


class SignalStopped(KeyboardInterrupt):
    """A stop signal raised where the program was (``StopSignals(raise_as=SignalStopped)``);
    handled like Ctrl-C. ``signum``: the signal."""

    def __init__(self, signum: int = signal.SIGINT):
        super().__init__(signum)
        self.signum = signum


class StopSignals:
    """Ctrl-C, SIGTERM and SIGHUP (or ``signals``) while a command runs; installed on the main
    thread only (elsewhere Python runs no handlers, and nothing is installed).

    By default the first of them only asks the run to stop: ``signum`` is set, and the run
    looks at it at its safe points (no new game starts, the games in flight are woken and
    dropped, every finished game is written, the summary is printed and the command exits with
    128 + the signal's number: 130, 143, 129). A second one then ends the process at once with
    128 + its number, whatever it is doing, with a line saying so: every record on disk is
    complete (records are written atomically) and the same command continues. With
    ``second="raise"`` a second signal raises KeyboardInterrupt instead, for a run that saves
    its state on the way out (the trainer's step in progress).

    With ``raise_as`` every signal raises ``raise_as(signum)`` where the program is, for the
    stretches of a command that have no safe points of their own to look at ``signum``.
    """

    NAMES = NAMES

    def __init__(self, signals: Iterable[int] | None = None, *, second: str = "exit",
                 raise_as: Callable[[int], BaseException] | None = None):
        if second not in ("exit", "raise"):
            raise ValueError(f"second must be 'exit' or 'raise', not {second!r}")
        self.signals = tuple(signals) if signals is not None else tuple(NAMES)
        self.second = second
        self.raise_as = raise_as
        self.signum: int | None = None
        self._saved: dict = {}
        self._terminal = -1

    @property
    def name(self) -> str:
        return NAMES.get(self.signum, f"signal {self.signum}")

    def __enter__(self) -> "StopSignals":
        return self.install()

    def install(self) -> "StopSignals":
        """Installs the handlers (on the main thread; elsewhere nothing happens); returns self."""
        if threading.current_thread() is not threading.main_thread() or self._saved:
            return self
        if self.raise_as is None and self.second == "exit":
            self._terminal = os.dup(2)  # descriptor 2 may point at the run's log later
        for sig in self.signals:
            try:
                self._saved[sig] = signal.signal(sig, self._handle)
            except (OSError, ValueError):
                pass
        return self

    def __exit__(self, *exc) -> None:
        self.uninstall()

    def uninstall(self) -> None:
        """Puts the handlers that were there before back."""
        for sig, old in self._saved.items():
            signal.signal(sig, old)
        self._saved.clear()
        if self._terminal >= 0:
            os.close(self._terminal)
            self._terminal = -1

    def _handle(self, signum, frame) -> None:
        global _seen
        if _seen is None:
            _seen = signum
        first = self.signum is None
        if first:
            self.signum = signum
        if self.raise_as is not None:
            raise self.raise_as(signum)
        if first:
            return
        if self.second == "raise":
            raise KeyboardInterrupt
        try:
            os.write(self._terminal, f"\n{output.program()}: stopped at once by a second {signal_name(signum)}; "
                                     f"every record on disk is complete\n".encode())
        except OSError:
            pass
        os._exit(128 + signum)
