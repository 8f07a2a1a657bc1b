"""What a self-play run reports: its summary (lines and JSON), and the tally that keeps it current."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Protocol

from ..base.exits import stopped_status
from ..base.output import RunLog, wins_text
from ..base.progress import GamesBar
from ..base.signals import StopSignals, signal_name
from ..inference.figures import NetworkFigures
from ..play.driver import FinishedGame, GameResult, StoppedGame
from .recording import UnwrittenGame

__all__ = ["RunSummary", "RunFailed", "Tally", "FiguresSource", "count", "stop_requested"]


# The length of a game before any has finished, for the bar's estimate: a game here is 250 to
# 356 moves (a move is a cell), most of them near 300.
TYPICAL_GAME_MOVES = 300


class RunFailed(RuntimeError):
    """The run could not go on (the inference side failed); its text is one line."""

    def __init__(self, message: str, summary: "RunSummary"):
        super().__init__(message)
        self.summary = summary


@dataclass
class RunSummary:
    out: Path
    log_path: Path
    requested: int
    already_done: int
    transport: str
    network: str
    finished: int = 0
    failed: list[tuple[int, str]] = field(default_factory=list)
    moves: int = 0
    evaluations: int = 0
    network_evaluations: int = 0
    cache_hits: int = 0
    served: int = 0  # requests that reached an inference server (native games answer some from the cache first)
    batches: int = 0
    wall_seconds: float = 0.0
    network_seconds: float = 0.0
    wins: list[float] = field(default_factory=lambda: [0.0] * 4)
    interrupted: bool = False
    stop_signal: int | None = None  # the signal that stopped the run, if one did
    error: str | None = None
    cluster: dict | None = None  # the Ray backend's workers, deaths and games redone
    in_folder: int = 0  # complete records in the folder when the run began, any index (--games or beyond)
    # CPU time of this process and its ended children while the games ran (None: not measured)
    cpu_seconds: float | None = None
    cores: int | None = None  # the cores it was given (None: the games ran elsewhere, on Ray)
    # A loop's matches ran beside the games in this process: the CPU time and the cores are theirs too
    matches_beside: bool = False

    @property
    def complete(self) -> bool:
        return self.error is None and not self.interrupted and self.already_done + self.finished >= self.requested

    @property
    def stopped_by(self) -> str:
        return signal_name(self.stop_signal)

    @property
    def exit_status(self) -> int:
        """128 + the stopping signal's number (130 for Ctrl-C) for a stopped run."""
        return stopped_status(self.stop_signal)

    @property
    def evaluations_per_second(self) -> float:
        return self.evaluations / self.wall_seconds if self.wall_seconds > 0 else 0.0

    @property
    def moves_per_second(self) -> float:
        return self.moves / self.wall_seconds if self.wall_seconds > 0 else 0.0

    @property
    def mean_batch(self) -> float:
        rows = self.served if self.served else self.evaluations
        return rows / self.batches if self.batches else 0.0

    @property
    def hit_share(self) -> float:
        return self.cache_hits / self.evaluations if self.evaluations else 0.0

    @property
    def cpu_use(self) -> float | None:
        """Cores busy on average while the games ran (None when not measured)."""
        if self.cpu_seconds is None or self.wall_seconds <= 0:
            return None
        return self.cpu_seconds / self.wall_seconds

    @property
    def cpu_utilisation(self) -> float | None:
        """CPU time / (wall time x the cores given): 1.0 keeps every core busy (None when the games
        ran elsewhere, on Ray)."""
        use = self.cpu_use
        return None if use is None or not self.cores else use / self.cores

    @property
    def network_share(self) -> float:
        """Network time over wall time: how many cores (inference threads) were in the network on average."""
        return self.network_seconds / self.wall_seconds if self.wall_seconds > 0 else 0.0

    def as_dict(self) -> dict:
        return {
            "out": str(self.out),
            "log": str(self.log_path),
            "requested": self.requested,
            "already_done": self.already_done,
            "finished": self.finished,
            "records_in_folder": self.in_folder + self.finished,
            "failed": [{"game_index": i, "error": m} for i, m in self.failed],
            "moves": self.moves,
            "evaluations": self.evaluations,
            "network_evaluations": self.network_evaluations,
            "cache_hits": self.cache_hits,
            "batches": self.batches,
            "wall_seconds": self.wall_seconds,
            "network_seconds": self.network_seconds,
            "evaluations_per_second": self.evaluations_per_second,
            "moves_per_second": self.moves_per_second,
            "mean_batch": self.mean_batch,
            "network_share": self.network_share,
            "cpu_seconds": self.cpu_seconds,
            "cpu_use": self.cpu_use,
            "cores": self.cores,
            "cpu_utilisation": self.cpu_utilisation,
            "matches_beside": self.matches_beside,
            "wins_per_seat": self.wins,
            "interrupted": self.interrupted,
            "stopped_by": self.stopped_by if self.interrupted else None,
            "error": self.error,
            "complete": self.complete,
            "transport": self.transport,
            "network": self.network,
            "backend": "ray" if self.cluster is not None else "local",
            **({"cluster": dict(self.cluster)} if self.cluster is not None else {}),
        }

    def lines(self) -> list[str]:
        on_disk = self.already_done + self.finished
        if self.interrupted:
            head = f"stopped by {self.stopped_by}"
        elif self.error:
            head = "failed"
        else:
            head = "done" if on_disk >= self.requested else "incomplete"
        held = max(self.in_folder + self.finished, on_disk)
        if head == "done" and self.finished == 0 and not self.failed:
            return [f"selfplay done: nothing to play, {self.out} already holds {count(held, 'record')} "
                    f"(--games {self.requested})"]
        beyond = f" (it holds {held} records in all)" if held > on_disk else ""
        lines = [
            f"selfplay {head}: {count(self.finished, 'game')} played this run, {on_disk} of {self.requested} in "
            f"{self.out}{beyond}",
            f"  {self.moves} moves, {self.evaluations} evaluations in {self.wall_seconds:.1f} s: "
            f"{self.evaluations_per_second:.0f} evaluations/s, {self.moves_per_second:.1f} moves/s"
            + (f", CPU utilisation {100 * self.cpu_utilisation:.0f}% of {count(self.cores, 'core')}"
               if self.cpu_utilisation is not None else ""),
            f"  {self.network_evaluations} network evaluations, {self.cache_hits} answered by the cache "
            f"({100 * self.hit_share:.0f}% of requests)",
            f"  mean batch {self.mean_batch:.2f} ({self.transport} transport, {self.network} network, "
            f"network busy {self.network_share:.2f} cores on average)",
            "  wins per seat (shared wins split): " + "  ".join(wins_text(w) for w in self.wins),
        ]
        if self.cluster is not None:
            c = self.cluster
            cpus = c["cpus_per_worker"]
            lines.append(f"  Ray: {c['workers']} workers of {cpus} CPU{'' if cpus == 1 else 's'}, {c['workers_died']} died, "
                         f"{c['games_redone']} games redone")
        if self.failed:
            lines.append(f"  {count(len(self.failed), 'game')} failed (messages in {self.log_path})")
        if on_disk < self.requested:
            lines.append("  run the same command again to play the rest")
        if on_disk:
            lines.append(f"  to look at the games: tarnex-zero show {self.out} --html {Path(self.out) / 'pages' / 'index.html'} "
                         "(or --serve)")
        return lines


def count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


class FiguresSource(Protocol):
    """What the tally reads its network figures and the network's failure from: a game driver, an
    inference server, or the sum over a cluster's workers."""

    def figures(self) -> NetworkFigures: ...

    @property
    def error(self) -> str | None: ...


class Tally:
    """Takes the games' results on the main thread and keeps the summary and the bar current."""

    def __init__(self, summary: RunSummary, bar: GamesBar, log: RunLog, source: FiguresSource):
        self.summary, self.bar, self.log, self.source = summary, bar, log, source
        self.aborted = 0

    def take(self, result: GameResult, stopping: bool) -> None:
        """A game's result: finished (its record is written), stopped with the run, or failed
        (counted as stopped when the run was stopping)."""
        s = self.summary
        index = result.index
        if isinstance(result, FinishedGame):
            payoff = [float(p) for p in result.payoff]
            s.finished += 1
            s.moves += result.moves
            for seat in range(4):
                s.wins[seat] += payoff[seat]
            self.log(f"game {index}: {result.moves} moves, payoff {payoff}")
        elif isinstance(result, UnwrittenGame):
            # The first failed write ends the run (the others of a full disk would fail as well).
            self.aborted += 1
            if s.error is None:
                s.error = result.message
                self.log(f"game {index}: its record could not be written: {result.message}")
        elif stopping or isinstance(result, StoppedGame):
            self.aborted += 1
            self.log(f"game {index}: stopped ({result.message})")
        else:
            s.failed.append((index, result.message))
            self.log(f"game {index} failed: {result.message}")
            self.bar.message(f"game {index} failed: {result.message}")
        self.redraw(force=True)

    @property
    def write_failed(self) -> bool:
        """A record or a log line could not be written: the run is to stop."""
        if self.summary.error is None and self.log.error is not None:
            self.summary.error = str(self.log.error)
        return self.summary.error is not None and self.source.error is None

    def redraw(self, force: bool = False) -> None:
        s = self.summary
        figures = self.source.figures()
        if figures.moves is None:  # only finished games' moves are known: no estimate from games in play
            moves, per_game = s.moves, None
        else:
            moves, per_game = figures.moves, (s.moves / s.finished if s.finished else TYPICAL_GAME_MOVES)
        self.bar.update(s.finished, len(s.failed), moves, figures.evaluations, force=force,
                        network_evaluations=figures.network_evaluations, moves_per_game=per_game)

    def finish(self) -> None:
        s = self.summary
        figures = self.source.figures()
        if figures.moves is not None:  # moves as played, of the games a stop dropped too, as the bar counted them
            s.moves = max(s.moves, figures.moves)
        s.evaluations = figures.evaluations
        s.network_evaluations = figures.network_evaluations
        s.cache_hits = figures.cache_hits
        s.served = figures.served
        s.batches = figures.batches
        s.network_seconds = figures.network_seconds
        error = self.source.error
        if error is not None and s.error is None:
            s.error = f"the inference server failed: {error}"
        if s.error is None and self.log.error is not None:
            s.error = str(self.log.error)
        self.bar.close()


def stop_requested(stop: StopSignals, summary: RunSummary) -> bool:
    """True once, when a stop signal has arrived and the run has not yet been told."""
    if stop.signum is None or summary.interrupted:
        return False
    summary.interrupted, summary.stop_signal = True, stop.signum
    return True
