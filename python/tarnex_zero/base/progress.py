"""The one progress display: a status line redrawn in place on a terminal, and the games bar of
self-play drawn on it.

:class:`ProgressLine` does the terminal's part for every command: it tells a terminal from a
file or a pipe, redraws its line in place (``\\r``, the text, ``\\x1b[K``) at most every so
often, draws the longest of a command's candidate lines that fits the terminal's width now (a
line that wraps would make every redraw start a new line), writes a plain line per event
elsewhere when the command wants that, puts messages on lines of their own above it, and ends
it. The commands' own classes (:class:`GamesBar`, the arena's, the trainer's and the loop's)
only say what their line reads.
"""
from __future__ import annotations

import os
import sys
import threading
import time
from typing import Callable, Iterable, TextIO

__all__ = ["ProgressLine", "GamesBar", "progress_bar", "clock"]

_WIDTH = 24
ETA_AFTER = 5.0  # seconds of a run before the games bar estimates the time left


class ProgressLine:
    """One line of progress on ``stream`` (standard error by default).

    On a terminal the line is redrawn in place, at most every ``interval`` seconds unless a
    redraw is forced. Elsewhere (a log file, a pipe) each redraw the command asks for as an
    event is written as a line of its own when ``lines`` is true, and nothing when it is
    false. With ``enabled`` false no line is drawn at all; messages are always written.
    ``close`` ends a drawn line with a newline, or with ``clear`` wipes it.
    """

    def __init__(self, stream: TextIO | None = None, *, enabled: bool = True, interval: float = 0.2,
                 lines: bool = True, clear: bool = False):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = enabled
        self.tty = enabled and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.interval = interval
        self.lines = enabled and lines
        self.clear = clear
        self.start = time.monotonic()
        self._last = self.start
        self._draw_due = True  # the first draw, and the one after a message, are due at once
        self._drawn = False
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def due(self, force: bool = False, event: bool = False) -> bool:
        """Whether a draw now would be written: on a terminal when forced or ``interval`` seconds
        after the last one; elsewhere when forced or for an event (and lines are wanted)."""
        if self.tty:
            return force or self._draw_due or time.monotonic() - self._last >= self.interval
        return self.lines and (force or event)

    def draw(self, candidates: str | Iterable[str]) -> None:
        """Draws the line: on a terminal the first of the candidates (longest first, taken one at a
        time) that fits its width, the last cut to it if none does; elsewhere the first as a line
        of its own. Callers ask :meth:`due` first; ``draw`` itself always writes a line shown."""
        if not self.enabled or not (self.tty or self.lines):
            return
        if isinstance(candidates, str):
            candidates = (candidates,)
        if self.tty:
            limit = self.columns() - 1  # the last column would wrap on some terminals
            text = ""
            for text in candidates:
                if len(text) <= limit:
                    break
            with self._lock:
                self.stream.write("\r" + text[:max(limit, 1)] + "\x1b[K")
                self.stream.flush()
                self._drawn = True
        else:
            with self._lock:
                self.stream.write(next(iter(candidates)) + "\n")
                self.stream.flush()
        self._last = time.monotonic()
        self._draw_due = False

    def columns(self) -> int:
        """The terminal's width now (it may change during a run); 80 when it cannot be told."""
        try:
            return os.get_terminal_size(self.stream.fileno()).columns or 80
        except (AttributeError, OSError, ValueError):
            return 80

    def message(self, line: str) -> None:
        """A line of its own above the status line (which the next draw puts back at once)."""
        with self._lock:
            if self.tty and self._drawn:
                self.stream.write("\r\x1b[K")
                self._drawn = False
            self.stream.write(line + "\n")
            self.stream.flush()
            self._draw_due = True

    def keep_drawn(self, status: Callable[[], str | None], every: float = 0.5) -> None:
        """On a terminal, redraws ``status()`` every ``every`` seconds on a thread of its own until
        :meth:`close` (a status that fails or gives None is skipped that time)."""
        if not self.tty or self._thread is not None:
            return

        def redraw() -> None:
            while not self._stop.wait(every):
                try:
                    text = status()
                except Exception:  # what the status reads may be in the middle of being replaced
                    continue
                if text is not None:
                    self.draw(text)

        self._thread = threading.Thread(target=redraw, name="progress-line", daemon=True)
        self._thread.start()

    def close(self) -> None:
        """Stops the redraw thread and ends a drawn line (a newline, or wiped with ``clear``)."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        with self._lock:
            if self.tty and self._drawn:
                self.stream.write("\r\x1b[K" if self.clear else "\n")
                self.stream.flush()
            self._drawn = False


def clock(seconds: float, hours: bool | None = None) -> str:
    """Elapsed time as mm:ss, or h:mm:ss from an hour on; ``hours`` True: always h:mm:ss, False:
    never (the minutes go on past 59)."""
    s = int(seconds)
    if hours or (hours is None and s >= 3600):
        return f"{s // 3600:d}:{s // 60 % 60:02d}:{s % 60:02d}"
    return f"{s // 60:02d}:{s % 60:02d}"


def progress_bar(done: float, total: int, width: int) -> str:
    """``[####----]``: ``width`` cells, the share ``done / total`` of them filled (all of them when
    there is nothing to do)."""
    filled = min(width, int(width * done / total)) if total else width
    return "[" + "#" * filled + "-" * (width - filled) + "]"


class GamesBar(ProgressLine):
    """The games of a self-play run: redrawn in place on a terminal, cut to its width; elsewhere
    a line per finished game."""

    def __init__(self, stream: TextIO, total: int, done_before: int = 0, enabled: bool = True):
        super().__init__(stream, enabled=enabled)
        self.total = total
        self.done_before = done_before
        self._last_done = -1

    def update(self, done: int, failed: int, moves: int, evaluations: int, force: bool = False,
               network_evaluations: int | None = None, moves_per_game: float | None = None) -> None:
        """done: games finished in this run (plus done_before already on disk); moves: moves played
        this run (of unfinished games too, where they are counted); evaluations: requests,
        network_evaluations: of them evaluated by the network (the rest came from the cache).
        moves_per_game: the expected length of a game, from which the bar's fill and the time
        left are estimated while games are in play (None: from finished games only)."""
        if not self.due(force, done + failed != self._last_done):
            return
        self._last_done = done + failed
        elapsed = max(time.monotonic() - self.start, 1e-9)
        finished = self.done_before + done
        to_play = self.total - self.done_before
        share = (done + failed) / to_play if to_play > 0 else 1.0
        if moves_per_game and to_play > 0:
            share = max(share, min(moves / (moves_per_game * to_play), 1.0))
        filled = self.done_before + share * to_play
        head = f"games {finished}/{self.total}"
        moves_part = f"{moves / elapsed:7.1f} moves/s"
        played_part = f"{moves} moves"
        eta_part = ""
        if 0 < share < 1 and elapsed >= ETA_AFTER:  # an estimate needs some of the run behind it
            eta_part = "ETA " + clock(elapsed * (1 - share) / share)
        evals_part = f"{evaluations / elapsed:8.0f} evals/s"
        net_part = ""
        if network_evaluations is not None and evaluations:
            net_part = f"net {network_evaluations / elapsed:.0f}/s hit {100 * (1 - network_evaluations / evaluations):.0f}%"
        failed_part = f"({failed} failed)" if failed else ""
        time_part = clock(elapsed)
        total = self.total

        def candidates():  # longest first, made only as far as the terminal needs
            bar, short = progress_bar(filled, total, _WIDTH), progress_bar(filled, total, 12)
            yield (head, bar, played_part, moves_part, evals_part, time_part, eta_part, net_part, failed_part)
            yield head, bar, played_part, moves_part, evals_part, time_part, eta_part, failed_part
            yield head, short, played_part, moves_part, time_part, eta_part, failed_part
            yield head, short, moves_part.strip(), time_part, eta_part, failed_part
            yield head, played_part, time_part, eta_part, failed_part
            yield head, eta_part, failed_part
            yield head, failed_part

        self.draw(" ".join(part for part in parts if part) for parts in candidates())
