"""Stop signals: Ctrl-C, SIGTERM and SIGHUP ask a long command to stop at its next safe point."""
from __future__ import annotations

import os
import signal
import threading

from . import output

__all__ = ["StopSignals"]


class StopSignals:
    """Ctrl-C, SIGTERM and SIGHUP while a run is on (installed on the main thread only).

    The first of them asks the run to stop: no new game starts, the games in
    flight are woken and dropped, every finished game is written, the summary
    is printed and the command exits with 128 + the signal's number (130, 143,
    129). A second one ends the process at once with 128 + its number,
    whatever it is doing: every record on disk is complete (records are
    written atomically) and the same command continues.
    """

    NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}

    def __init__(self):
        self.signum: int | None = None
        self._saved: dict = {}
        self._terminal = -1

    @property
    def name(self) -> str:
        return self.NAMES.get(self.signum, f"signal {self.signum}")

    def __enter__(self) -> "StopSignals":
        return self.install()

    def install(self) -> "StopSignals":
        """Installs the handlers (on the main thread; elsewhere nothing happens); returns self."""
        if threading.current_thread() is not threading.main_thread() or self._saved:
            return self
        self._terminal = os.dup(2)  # descriptor 2 may point at the run's log later
        for sig in self.NAMES:
            try:
                self._saved[sig] = signal.signal(sig, self._handle)
            except (OSError, ValueError):
                pass
        return self

    def __exit__(self, *exc) -> None:
        for sig, old in self._saved.items():
            signal.signal(sig, old)
        self._saved.clear()
        if self._terminal >= 0:
            os.close(self._terminal)
            self._terminal = -1

    def _handle(self, signum, frame) -> None:
        if self.signum is None:
            self.signum = signum
            return
        name = self.NAMES.get(signum, f"signal {signum}")
        try:
            os.write(self._terminal, f"\n{output.program()}: stopped at once by a second {name}; every record "
                                     f"on disk is complete\n".encode())
        except OSError:
            pass
        os._exit(128 + signum)
