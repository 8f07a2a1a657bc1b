"""The local ways of playing a run's games, one a transport: ``native`` (C++ game threads) and
``inproc`` (the module's games on Python threads) through their game driver, ``mp`` (worker
processes, see :mod:`.processes`). Each plays the indices it is given, writes their records and
fills the run's summary, with the same arguments."""
from __future__ import annotations

from pathlib import Path
from typing import Callable

from ..base.cpus import game_core
from ..base.output import RunLog, module_output_to
from ..base.progress import GamesBar
from ..base.signals import StopSignals
from ..play.driver import GameOrder, make_driver
from ..play.native import game_seed
from .processes import run_processes
from .recording import RecordWriter
from .settings import RunSettings
from .summary import RunSummary, Tally, stop_requested

__all__ = ["RUNNERS", "play_on_driver", "RECORD_WRITERS"]

# Threads writing a run's records: a record costs 2-3 ms of CPU (most of it deflating, without the
# interpreter lock) but waits for its file and folder to be synced (30-300 ms on a busy disk),
# so one writer held a fast run to a few games a second.
RECORD_WRITERS = 8


def play_on_driver(settings: RunSettings, todo: list[int], at_once: int, evaluator, metadata: dict,
                   summary: RunSummary, log: RunLog, redirect_output: bool, stop: StopSignals) -> None:
    """Plays todo on the game driver of settings.transport and writes each game as it ends."""
    out = Path(settings.out)
    driver = make_driver(settings.transport, [evaluator], settings.search, in_flight=at_once, threads=settings.threads,
                         cache_mb=settings.cache_mb, batch_size=settings.batch_size,
                         batch_wait_ms=settings.batch_wait_ms, game_core=game_core() if settings.pin_games else None)
    seats = (0, 0, 0, 0) if settings.teacher is None else (settings.teacher,) * 4
    orders = [GameOrder(index, seats, None if settings.game_seed is None else game_seed(settings.game_seed, index))
              for index in todo]
    # Writers wait mostly for the disk (each record is synced), so more of them than cores pay.
    writer = RecordWriter(out, metadata, workers=RECORD_WRITERS)
    with module_output_to(log.path, redirect=redirect_output) as terminal:
        bar = GamesBar(terminal, summary.requested, summary.already_done, enabled=settings.progress)
        tally = Tally(summary, bar, log, driver)
        try:
            driver.start(orders)
            while not driver.done:
                if stop_requested(stop, summary):
                    driver.stop(f"the run was stopped by {stop.name}")
                if tally.write_failed and not driver.stopping:
                    driver.stop(f"the run stopped: {summary.error}")
                item = driver.next_result(0.1)
                if item is None:
                    tally.redraw()
                else:
                    writer.put(item)
                for written in writer.ready():
                    tally.take(written, stopping=driver.stopping)
        except KeyboardInterrupt:
            summary.interrupted = True
            driver.stop("the run was stopped by Ctrl-C")
        finally:
            driver.stop("the run has ended")
            driver.close()
            # Games that ended while the run was stopping: complete ones are written.
            while (item := driver.next_result(0.0)) is not None:
                writer.put(item)
            for written in writer.finish():
                tally.take(written, stopping=True)
            tally.finish()


# The transports: each plays the games of a run and fills its summary, with the same arguments.
RUNNERS: dict[str, Callable[..., None]] = {"native": play_on_driver, "inproc": play_on_driver, "mp": run_processes}
