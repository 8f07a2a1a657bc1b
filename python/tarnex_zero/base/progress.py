"""One progress bar over the games of a run, with moves and evaluations per second."""
from __future__ import annotations

import os
import time
from typing import TextIO

_WIDTH = 24


class GamesBar:
    """Redraws one line in place on a terminal, cut to its width; elsewhere writes a line per finished game."""

    def __init__(self, stream: TextIO, total: int, done_before: int = 0, enabled: bool = True):
        self.stream = stream
        self.total = total
        self.done_before = done_before
        self.enabled = enabled
        self.tty = enabled and hasattr(stream, "isatty") and stream.isatty()
        self.start = time.monotonic()
        self._last_draw = 0.0
        self._last_done = -1
        self._drawn = False

    def update(self, done: int, failed: int, moves: int, evaluations: int, force: bool = False,
               network_evaluations: int | None = None) -> None:
        """done: games finished in this run (plus done_before already on disk); evaluations: requests,
        network_evaluations: of them evaluated by the network (the rest came from the cache)."""
        if not self.enabled:
            return
        now = time.monotonic()
        if self.tty:
            if not force and now - self._last_draw < 0.2:
                return
        elif done + failed == self._last_done and not force:
            return
        self._last_draw = now
        self._last_done = done + failed
        elapsed = max(now - self.start, 1e-9)
        finished = self.done_before + done
        head = f"games {finished}/{self.total}"
        moves_part = f"{moves / elapsed:7.1f} moves/s"
        evals_part = f"{evaluations / elapsed:8.0f} evals/s"
        net_part = ""
        if network_evaluations is not None and evaluations:
            net_part = f"net {network_evaluations / elapsed:.0f}/s hit {100 * (1 - network_evaluations / evaluations):.0f}%"
        failed_part = f"({failed} failed)" if failed else ""
        clock = _clock(elapsed)

        def bar(width: int) -> str:
            filled = min(width, int(width * finished / self.total)) if self.total else width
            return "[" + "#" * filled + "-" * (width - filled) + "]"

        # Longest first; the first that fits the terminal is drawn (a line longer than the
        # terminal wraps, and every redraw would then start a new line).
        candidates = [
            (head, bar(_WIDTH), moves_part, evals_part, clock, net_part, failed_part),
            (head, bar(_WIDTH), moves_part, evals_part, clock, failed_part),
            (head, bar(12), moves_part, evals_part, clock, failed_part),
            (head, bar(12), moves_part.strip(), clock, failed_part),
            (head, moves_part.strip(), clock, failed_part),
            (head, failed_part),
        ]
        text = ""
        limit = self._columns() - 1 if self.tty else None  # the last column would wrap on some terminals
        for parts in candidates:
            text = " ".join(part for part in parts if part)
            if limit is None or len(text) <= limit:
                break
        if limit is not None:
            text = text[:max(limit, 1)]
        if self.tty:
            self.stream.write("\r" + text + "\x1b[K")
            self._drawn = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def _columns(self) -> int:
        """The terminal's width now (it may change during a run); 80 when it cannot be told."""
        try:
            return os.get_terminal_size(self.stream.fileno()).columns or 80
        except (AttributeError, OSError, ValueError):
            return 80

    def message(self, line: str) -> None:
        """A line of its own above the bar."""
        if self.tty and self._drawn:
            self.stream.write("\r\x1b[K")
        self.stream.write(line + "\n")
        self.stream.flush()
        self._last_draw = 0.0

    def close(self) -> None:
        if self.tty and self._drawn:
            self.stream.write("\n")
            self.stream.flush()
        self._drawn = False


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600:d}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60:02d}:{s % 60:02d}"
