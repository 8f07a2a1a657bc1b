"""Training the residual network on self-play records (``tarnex-zero train``).

``train(settings)`` reads the record folders (oldest first) into a window of the
newest positions, trains the network there and leaves in ``settings.out``:

* ``checkpoint.pt``: the network and the training state, written atomically
  after every step (or every ``save_every`` steps), so a run killed at any
  point loses at most the step in progress; the same call continues it. Where
  writing would take more than a tenth of the time (small, fast networks), it
  is written as often as that allows instead: a kill then loses the last
  second or so of steps, never more than ten times one write. The writes run on a thread of
  their own, from a copy of the network and the optimiser taken between two steps.
  ``tarnex-zero selfplay --checkpoint OUT/checkpoint.pt`` plays with it.
* ``checkpoint.onnx``: the finished network for ONNX Runtime (when ``onnx`` is
  installed), checked against PyTorch at export.
* ``checkpoint.int8.onnx`` (with ``int8``): the same network statically quantized to 8 bits
  (:mod:`.networks.quantize`), its activations calibrated on positions of the window's training
  games and checked against the float network on its validation games (or training positions the
  calibration did not use); one that misses the bounds is not written, and the summary says why.
* ``metrics.jsonl``: one JSON object a line, ``"kind": "train"`` every
  ``log_every`` steps and ``"kind": "validation"`` every ``validate_every``.
* ``curves.png``: loss, policy accuracy and value error against steps.

The window (as the field's strongest trainers size it): with N positions on
disk, it holds all of them up to ``window_min``, then grows more slowly,
``window_min * (1 + growth * ((N / window_min) ** exponent - 1) / exponent)``,
and never more than ``window_max``. Whole games are taken, newest first. One
game in ``1 / validation`` (chosen by a hash of its folder and file name, so a
game stays on its side as the window moves) is held out for validation. A run
takes ``steps`` batches, but never more than ``reuse`` passes over the training
positions (default 4).

Every position is presented in the mover's frame (:mod:`.networks.frame`): the
planes turned so the mover's home corner is cell 0, the policy target turned the
same way, the value target the payoff in mover-first order. Losses: the policy's
cross-entropy against its target over the legal cells (plane 4; rows without
visits carry no policy loss) plus ``value_weight`` times the value's
cross-entropy of a softmax over the four players against the payoff.

The policy target (``policy_target``) is either the root's visit fractions
(``"visits"``) or, for records that hold their search roots, the improved
policy of the search (``"improved"``, as Gumbel-style searches train with few
simulations): ``softmax(log prior + sigma(completed Q))`` over the root's
children, where a visited child's completed Q is its mean value, an unvisited
one's the root's mixed value (the network's value there mixed with the
prior-weighted mean of the visited children's values), Q is rescaled to [0, 1]
over the children, and ``sigma(q) = (50 + most visits of a child) * 0.1 * q``.
A search of few simulations visits few children, so its visit fractions say
little more than where its noise went; the improved policy carries what the
value found about every visited child. Records without search roots fall back
to the visit fractions.
"""
from __future__ import annotations

import copy
import dataclasses
import json
import math
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, TextIO

import numpy as np

from ..base import plotting
from ..base.cpus import usable_cpus
from ..base.errors import WriteFailed
from ..base.files import AppendFile, remove_stale_temporaries, write_text
from ..base.optional import TORCH_INSTALL_HINT, optional
from ..base.progress import ProgressLine, clock, progress_bar
from ..base.signals import StopSignals
from ..networks import quantize
from ..networks.default import resolve_checkpoint
from ..networks.features import unpack
from ..networks.frame import FRAME_MOVER
from ..networks.shape import pooling_blocks
from .losses import Batches, batch_tensors, losses
from .settings import CHECKPOINT_NAME, CURVES_NAME, INT8_NAME, METRICS_NAME, ONNX_NAME, TrainError, TrainSettings
from .window import Window, load_window

__all__ = ["TrainBar", "TrainSummary", "train", "plot_curves", "curves_figure"]

_VALIDATION_CAP = 4096  # positions evaluated per validation
# Positions a validation evaluates at a time: batches of 1024 took 2.5 times as long a position
# as batches of 256 (the 2 x 32 network on three cores; a larger batch's activations leave the caches).
_VALIDATION_CHUNK = 256


# ---------------------------------------------------------------------------
# The window
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Losses and metrics
# ---------------------------------------------------------------------------


def _validate(model, window: Window, torch, device, settings: TrainSettings) -> dict | None:
    if window.validation == 0:
        return None
    rows = np.arange(window.train, len(window))
    if rows.size > _VALIDATION_CAP:
        rows = rows[np.linspace(0, rows.size - 1, _VALIDATION_CAP).astype(np.int64)]
    model.eval()
    totals, count = {}, 0
    with torch.no_grad():
        for start in range(0, rows.size, _VALIDATION_CHUNK):
            chunk = rows[start:start + _VALIDATION_CHUNK]
            *batch, aux = batch_tensors(window, chunk, torch, device)
            _, metrics = losses(model, *batch, settings.value_weight, aux,
                                bfloat16=settings.precision == "bfloat16")
            for key, value in metrics.items():
                totals[key] = totals.get(key, 0.0) + value * chunk.size
            count += chunk.size
    model.train()
    return {key: value / count for key, value in totals.items()}


def _learning_rate(settings: TrainSettings, step: int, steps: int) -> float:
    base = settings.learning_rate
    warmup = settings.warmup if settings.warmup is not None else min(100, steps // 20)
    if step < warmup:
        return base * (step + 1) / warmup
    if settings.schedule == "constant":
        return base
    progress = (step - warmup) / max(1, steps - warmup)
    return base * (0.05 + 0.95 * 0.5 * (1.0 + math.cos(math.pi * min(1.0, progress))))


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


@dataclass
class TrainSummary:
    out: Path
    checkpoint: Path
    onnx: Path | None
    steps: int
    steps_this_run: int
    window: int
    train_positions: int
    validation_positions: int
    total_positions: int
    seconds: float = 0.0
    positions_per_second: float = 0.0
    last_train: dict = field(default_factory=dict)
    last_validation: dict | None = None
    interrupted: bool = False
    stopped_by: str | None = None  # the signal that stopped the run: "SIGINT", "SIGTERM", ...
    resumed_from: int = 0
    int8: Path | None = None  # the int8 network, when asked for and within its bounds
    int8_check: dict | None = None  # how it compares with the float network (QuantizationCheck.as_dict)
    int8_refused: str | None = None  # why it was not written (one line)
    skipped: list[dict] = field(default_factory=list)  # record files left out as unreadable: file, reason
    error: str | None = None  # why the run could not go on (a write failed, the network diverged)
    diverged: bool = False  # the loss or the weights stopped being finite numbers

    @property
    def complete(self) -> bool:
        return not self.interrupted and self.error is None

    def as_dict(self) -> dict:
        data = dataclasses.asdict(self)
        for key in ("out", "checkpoint", "onnx", "int8"):
            data[key] = None if data[key] is None else str(data[key])
        for key, path in self._written():
            data[key] = None if path is None else str(path)  # a file that is not there is named nowhere
        data["complete"] = self.complete
        return data

    def _written(self) -> list[tuple[str, Path | None]]:
        """The checkpoint and its ONNX files, each None unless it is on disk (a full disk may have
        taken the first write)."""
        return [(key, path if path is not None and Path(path).is_file() else None)
                for key, path in (("checkpoint", self.checkpoint), ("onnx", self.onnx), ("int8", self.int8))]

    def lines(self) -> list[str]:
        if self.error is not None:
            head = "failed"
        elif not self.interrupted:
            head = "done"
        else:
            head = "stopped by Ctrl-C" if self.stopped_by in (None, "SIGINT") else f"stopped by {self.stopped_by}"
        lines = [
            f"train {head}: step {self.steps_this_run + self.resumed_from} of {self.steps} "
            f"({self.steps_this_run} this run) in {self.out}",
            f"  window {self.window} positions of {self.total_positions} on disk: {self.train_positions} "
            f"training, {self.validation_positions} validation; {self.positions_per_second:.0f} positions/s",
        ]
        if self.skipped:
            first = self.skipped[0]
            lines.append(f"  {len(self.skipped)} unreadable record file{'' if len(self.skipped) == 1 else 's'} "
                         f"skipped (first: {first['file']}: {first['reason']})")
        shown = self.last_validation or self.last_train
        if shown:
            which = "validation" if self.last_validation else "training"
            lines.append(
                f"  {which}: loss {shown['loss']:.4f} (policy {shown['policy_loss']:.4f}, value "
                f"{shown['value_loss']:.4f}), policy accuracy {shown['policy_accuracy']:.3f}, value error "
                f"{shown['value_error']:.3f}")
        written = [f"{label} {path}" for label, path in zip(("checkpoint", "ONNX", "int8"), dict(self._written()).values())
                   if path is not None]
        lines.append(f"  {', '.join(written)}" if written else f"  no checkpoint written in {self.out}")
        if self.int8_check is not None and self.int8 is not None:
            lines.append(f"  int8: {_check_text(self.int8_check)}")
        if self.int8_refused:
            lines.append(f"  {self.int8_refused}")
        if self.interrupted or (self.error is not None and not self.diverged):
            lines.append("  run the same command again to continue" + (" once it can write" if self.error else ""))
        return lines


class TrainBar(ProgressLine):
    """The training's steps: redrawn in place on a terminal, a line per tenth elsewhere; nothing
    without a stream."""

    def __init__(self, stream: TextIO | None, total: int, done: int):
        super().__init__(stream, enabled=stream is not None)
        self.total, self.start_done = total, done
        self._tenth, self._written = -1, -1

    def update(self, done: int, rate: float, loss: float | None, force: bool = False) -> None:
        if not self.enabled or done == self._written or (done == self.start_done and done >= self.total):
            return
        tenth = 10 * done // max(1, self.total)
        if not self.due(force, event=tenth != self._tenth):
            return
        self._tenth, self._written = tenth, done
        head = f"train step {done}/{self.total}"
        rate_part = f"{rate:8.0f} positions/s"
        loss_part = f"loss {loss:.3f}" if loss is not None else ""
        time_part = clock(time.monotonic() - self.start, hours=False)
        total = max(1, self.total)

        def candidates():  # longest first
            yield head, progress_bar(done, total, 24), rate_part, loss_part, time_part
            yield head, progress_bar(done, total, 12), rate_part.strip(), loss_part, time_part
            yield head, rate_part.strip(), time_part
            yield head, time_part
            yield head,

        self.draw("  ".join(part for part in parts if part).replace(f"{head}  [", f"{head} [").replace("]  ", "] ")
                  for parts in candidates())


def _read_metrics(path: Path) -> list[dict]:
    if not path.is_file():
        return []
    entries = []
    for line in path.read_text().splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line cut off by a kill
        if isinstance(entry, dict):
            entries.append(entry)
    return entries


def _keep_metrics_up_to(path: Path, step: int) -> None:
    """Drops the lines of steps after ``step`` (written before a kill lost their step)."""
    entries = _read_metrics(path)
    kept = [e for e in entries if isinstance(e.get("step"), int) and e["step"] <= step]
    if len(kept) != len(entries) or (path.is_file() and not path.read_text().endswith("\n")
                                     and path.stat().st_size):
        write_text(path, "".join(json.dumps(e) + "\n" for e in kept))


def _import_torch():
    torch = optional("torch")
    if torch is None:
        raise TrainError(f"training needs PyTorch, which is not installed: {TORCH_INSTALL_HINT}")
    return torch


def train(settings: TrainSettings, *, echo: Callable[[str], None] | None = None,
          progress_stream: TextIO | None = None, should_stop: Callable[[], bool] | None = None) -> TrainSummary:
    """Trains (or continues training) in ``settings.out``; returns the summary.

    ``echo`` takes the info lines (default: standard error); the progress bar
    goes to ``progress_stream`` (default: standard error when
    ``settings.progress``). Raises TrainError (one line) for bad settings or
    records; KeyboardInterrupt is caught: the summary says ``interrupted`` and
    the checkpoint holds the last finished step. ``should_stop`` (asked after every step)
    stops it the same way, for a caller off the main thread (a cluster worker).
    """
    settings.check()
    echo = echo or (lambda line: print(line, file=sys.stderr, flush=True))
    torch = _import_torch()
    from ..networks import resnet

    out = Path(settings.out)
    out.mkdir(parents=True, exist_ok=True)
    remove_stale_temporaries(out)  # of checkpoint writes that were killed
    checkpoint_path = out / CHECKPOINT_NAME
    onnx_path = out / ONNX_NAME
    int8_path = out / INT8_NAME
    metrics_path = out / METRICS_NAME
    device = resnet.device_of(settings.device)
    threads = settings.threads or usable_cpus()
    torch.set_num_threads(threads)

    saved = None
    def read(path):
        try:
            return resnet.read_checkpoint(path)
        except ValueError as error:
            raise TrainError(str(error)) from None

    if checkpoint_path.exists():
        try:
            model, frame, saved = resnet.read_checkpoint(checkpoint_path)
        except ValueError as error:
            raise TrainError(f"{str(error).splitlines()[0]}; it cannot be continued: remove it to start afresh "
                             "in --out, or use another --out") from None
        state = saved.get("training")
        if not isinstance(state, dict):
            raise TrainError(f"{str(checkpoint_path)!r} holds a network but no training state; use another --out")
        mine = settings.as_dict()
        for key in TrainSettings.FIXED:
            theirs = state["settings"].get(key, TrainSettings.FIXED_BEFORE.get(key))
            if theirs != mine.get(key):
                raise TrainError(f"{str(out)!r} holds a run with {key.replace('_', '-')} "
                                 f"{theirs!r}, not {mine.get(key)!r}: use the same "
                                 "settings to continue it, or another --out")
        window = load_window(settings.data, validation=state["settings"]["validation"],
                             files=[tuple(f) for f in state["files"]], policy_target=settings.policy_target,
                             teacher_target=settings.teacher_target, input_format=model.input_format)
        step, steps = int(state["step"]), int(state["steps"])
        if settings.steps is not None and settings.steps != steps:
            steps = _new_length(settings, window, out, step, steps, echo)
            if step < steps:  # the ONNX files of the finished run are no longer the network it ends with
                onnx_path.unlink(missing_ok=True)
                int8_path.unlink(missing_ok=True)
        else:
            echo(f"train: continuing {out} at step {step} of {steps}")
    else:
        model = None
        if settings.init is not None:
            try:
                init = resolve_checkpoint(settings.init)
            except ValueError as error:
                raise TrainError(str(error)) from None
            model, frame, _ = read(init)
            if frame != FRAME_MOVER:
                raise TrainError(f"--init {str(settings.init)!r} is a network of the board frame (an older "
                                 "checkpoint format); training goes on only from networks of the mover's frame")
        if model is None:
            with torch.random.fork_rng(devices=[]):
                torch.manual_seed(settings.seed)
                model = resnet.ResNet(blocks=settings.blocks, channels=settings.channels,
                                      input_format=settings.input_format,
                                      policy_head=settings.policy_head,
                                      global_pool_blocks=pooling_blocks(settings.blocks, settings.global_pool))
        window = load_window(settings.data, window_min=settings.window_min, window_max=settings.window_max,
                             exponent=settings.window_exponent, growth=settings.window_growth,
                             validation=settings.validation, policy_target=settings.policy_target,
                             teacher_target=settings.teacher_target, max_unreadable=settings.max_unreadable,
                             input_format=model.input_format)
        bound = max(1, int(settings.reuse * window.train / settings.batch_size))
        steps = min(settings.steps, bound) if settings.steps is not None else bound
        if settings.steps is not None and settings.steps > bound:
            echo(f"train: {steps} steps instead of {settings.steps}, so that no position is used more than "
                 f"{settings.reuse:g} times ({window.train} training positions, batch {settings.batch_size})")
        step = 0
        for stale in (onnx_path, int8_path, metrics_path):
            stale.unlink(missing_ok=True)

    _say_what_the_window_lacks(window, settings, echo)
    # Channels-last convolutions: oneDNN runs them without reordering every activation to and from
    # its blocked layout, about 1.2x the positions a second of a 2 x 32 network on two cores. The
    # weights are the same numbers; the convolutions' sums run in another order.
    model = model.to(device, memory_format=torch.channels_last)
    model.train()
    decay, no_decay = [], []
    for name, parameter in model.named_parameters():
        (no_decay if parameter.ndim <= 1 else decay).append(parameter)
    groups = [{"params": decay, "weight_decay": settings.weight_decay}, {"params": no_decay, "weight_decay": 0.0}]
    if settings.optimizer == "adamw":
        optimizer = torch.optim.AdamW(groups, lr=settings.learning_rate)
    else:
        optimizer = torch.optim.SGD(groups, lr=settings.learning_rate, momentum=settings.momentum, nesterov=True)
    if saved is not None:
        optimizer.load_state_dict(saved["training"]["optimizer"])
        _keep_metrics_up_to(metrics_path, step)

    summary = TrainSummary(out=out, checkpoint=checkpoint_path, onnx=None, steps=steps, steps_this_run=0,
                           window=len(window), train_positions=window.train,
                           validation_positions=window.validation, total_positions=window.total_on_disk,
                           resumed_from=step, skipped=[{"file": f, "reason": r} for f, r in window.skipped])
    if step == 0 and saved is None:
        echo(f"train: {steps} steps of {settings.batch_size} over a window of {len(window)} positions "
             f"({window.train} training, {window.validation} validation, {window.total_on_disk} on disk), "
             f"{settings.optimizer}, {threads} threads"
             f"{', bfloat16' if settings.precision == 'bfloat16' else ''}; output in {out}")

    writer = _CheckpointWriter(checkpoint_path)
    saved_step = [step]

    def snapshot(at_step: int) -> dict:
        """The checkpoint of the weights as they stand: copies, so that the steps may go on while
        it is written."""
        return resnet.checkpoint_dict(model, FRAME_MOVER, training={
            "step": at_step, "steps": steps, "optimizer": copy.deepcopy(optimizer.state_dict()),
            "settings": settings.as_dict() if saved is None else saved["training"]["settings"],
            "files": [list(f) for f in window.files],
        })

    def settle() -> None:
        """Waits for the write in progress: WriteFailed, or _Diverged for weights that were not finite."""
        try:
            writer.wait()
        except ValueError as error:
            raise _Diverged(f"{error} (step {writer.step})") from None
        finally:
            saved_step[0] = max(saved_step[0], writer.written)

    def save(at_step: int) -> None:
        settle()
        writer.write(snapshot(at_step), at_step)
        settle()

    def save_due(at_step: int) -> bool:
        if settings.save_every is not None:
            return at_step % settings.save_every == 0
        # After every step, unless writing takes more than a tenth of the time between writes.
        return not writer.busy() and time.monotonic() - writer.finished >= 9.0 * writer.seconds

    batches = Batches(window.train, settings.batch_size, settings.seed)
    bfloat16 = settings.precision == "bfloat16"
    stream = progress_stream if progress_stream is not None else (sys.stderr if settings.progress else None)
    bar = TrainBar(stream, steps, step)
    metrics_file = None
    started = time.monotonic()
    rate_clock, rate_positions = started, 0
    window_rates: list[float] = []
    last_loss = None
    consistent = True  # the weights are those of a finished step
    # Ctrl-C, SIGTERM and SIGHUP stop the training at the end of the step in progress (the weights
    # are never saved half-updated); a second signal stops it at once.
    stop = StopSignals(second="raise")
    plotter = _CurvesPlotter(metrics_path, out / CURVES_NAME)
    try:
        stop.install()
        if saved is None:
            save(0)
        metrics_file = AppendFile(metrics_path)
        while step < steps and stop.signum is None and not (should_stop is not None and should_stop()):
            lr = _learning_rate(settings, step, steps)
            for group in optimizer.param_groups:
                group["lr"] = lr
            *batch, aux = batch_tensors(window, batches.indices(step), torch, device)
            loss, metrics = losses(model, *batch, settings.value_weight, aux, bfloat16=bfloat16)
            if not math.isfinite(metrics["loss"]):
                settle()
                raise _Diverged(f"the loss of step {step + 1} is {metrics['loss']}: training stopped there "
                                f"(the checkpoint holds step {saved_step[0]})")
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            consistent = False
            optimizer.step()
            step += 1
            consistent = True
            summary.steps_this_run += 1
            rate_positions += settings.batch_size
            last_loss = metrics["loss"]
            summary.last_train = metrics
            now = time.monotonic()
            rate = rate_positions / max(now - rate_clock, 1e-9)
            entries = []
            # The first step too, so that a short run's curves start where it started.
            if step == 1 or step % settings.log_every == 0 or step == steps:
                entries.append({"step": step, "kind": "train", **metrics, "lr": lr, "positions_per_second": rate,
                                "seconds": now - started})
                window_rates.append(rate)
                rate_clock, rate_positions = now, 0
            if step == 1 or step % settings.validate_every == 0 or step == steps:
                validation = _validate(model, window, torch, device, settings)
                if validation is not None and not math.isfinite(validation["loss"]):
                    settle()
                    raise _Diverged(f"the validation loss after step {step} is {validation['loss']}: training "
                                    f"stopped there (the checkpoint holds step {saved_step[0]})")
                if validation is not None:
                    summary.last_validation = validation
                    entries.append({"step": step, "kind": "validation", **validation})
            if entries:
                metrics_file.write("".join(json.dumps(entry) + "\n" for entry in entries))
            if step == steps:
                save(step)
            else:
                if not writer.busy():
                    settle()  # what a finished write raised stops the run here
                if save_due(step):  # written on the writer's thread while the next steps go on
                    settle()
                    writer.write(snapshot(step), step, wait=False)
            if settings.plot and entries and any(e["kind"] == "validation" for e in entries):
                plotter.draw()
            bar.update(step, rate, last_loss)
        if step < steps:  # stopped by a signal or by should_stop
            raise KeyboardInterrupt
    except KeyboardInterrupt:
        summary.interrupted = True
        summary.stopped_by = signal.Signals(stop.signum).name if stop.signum is not None else "SIGINT"
        try:
            settle()
            if consistent and saved_step[0] < step:
                save(step)
        except (KeyboardInterrupt, WriteFailed, _Diverged):
            pass
        summary.steps_this_run = saved_step[0] - summary.resumed_from
    except (WriteFailed, _Diverged) as exc:  # a full disk, or a network gone non-finite: stop here,
        summary.error = str(exc)  # the checkpoint (when there is one) holds the last step it could
        summary.diverged = isinstance(exc, _Diverged)
        try:
            settle()
        except (WriteFailed, _Diverged):
            pass
        summary.steps_this_run = saved_step[0] - summary.resumed_from
    finally:
        writer.close()
        plotter.close()
        stop.uninstall()
        if metrics_file is not None:
            metrics_file.close()
        bar.update(step, window_rates[-1] if window_rates else 0.0, last_loss, force=True)
        bar.close()
    summary.seconds = time.monotonic() - started
    summary.positions_per_second = summary.steps_this_run * settings.batch_size / max(summary.seconds, 1e-9)
    if summary.interrupted or summary.error is not None:
        return summary
    if saved is not None and summary.steps_this_run == 0:
        echo(f"train: {out} has finished its {steps} steps")
    try:
        if settings.plot:
            plot_curves(metrics_path, out / CURVES_NAME)
        if settings.onnx:
            summary.onnx = _export(model, checkpoint_path, onnx_path, echo)
        if settings.int8 and summary.onnx is not None:
            _export_int8(summary, window, settings, int8_path, echo)
    except WriteFailed as exc:
        summary.error = str(exc)
        return summary
    if summary.steps_this_run == 0:
        entries = _read_metrics(metrics_path)
        trained = [e for e in entries if e.get("kind") == "train"]
        validated = [e for e in entries if e.get("kind") == "validation"]
        summary.last_train = trained[-1] if trained else {}
        summary.last_validation = validated[-1] if validated else None
    return summary


class _CurvesPlotter:
    """Redraws curves.png on a thread of its own while training goes on (a drawing asked for while
    one is under way is drawn after it, once)."""

    def __init__(self, metrics: Path, png: Path):
        self.metrics, self.png = metrics, png
        self._thread: threading.Thread | None = None
        self._again = False
        self._lock = threading.Lock()

    def draw(self) -> None:
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                self._again = True
                return
            self._thread = threading.Thread(target=self._run, name="curves", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        while True:
            try:
                plot_curves(self.metrics, self.png)
            except Exception:  # a picture must never stop the training; the last one is drawn at its end
                pass
            with self._lock:
                if not self._again:
                    return
                self._again = False

    def close(self) -> None:
        if self._thread is not None:
            self._thread.join()
            self._thread = None


class _CheckpointWriter:
    """Writes checkpoints atomically on a thread of its own, one at a time, so that the steps go on
    while a copy of the network is pickled and synced to disk (a write took about a twentieth of the
    steps' time of a 2 x 32 network). ``wait`` raises what the last write raised (WriteFailed, or
    ValueError for weights that are not finite)."""

    def __init__(self, path: Path):
        self.path = path
        self.written = -1  # the step of the last finished write
        self.step = -1  # the step of the last write begun
        self.seconds = 0.0  # how long the last finished write took
        self.finished = time.monotonic()
        self._thread: threading.Thread | None = None
        self._error: BaseException | None = None

    def busy(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def write(self, data: dict, step: int, wait: bool = True) -> None:
        self.wait()
        self.step = step
        self._thread = threading.Thread(target=self._run, args=(data, step), name="checkpoint", daemon=True)
        self._thread.start()
        if wait:
            self.wait()

    def _run(self, data: dict, step: int) -> None:
        began = time.monotonic()
        try:
            from ..networks import resnet
            resnet.write_checkpoint(data, self.path)
        except BaseException as error:  # raised on the training's thread by wait
            self._error = error
            return
        self.finished = time.monotonic()
        self.seconds = self.finished - began
        self.written = step

    def wait(self) -> None:
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error

    def close(self) -> None:
        """Waits for the write in progress, whatever it raises."""
        try:
            self.wait()
        except BaseException:
            pass


class _Diverged(Exception):
    """The loss or the weights are no longer finite numbers: the run stops without saving them."""


def _say_what_the_window_lacks(window: Window, settings: TrainSettings, echo) -> None:
    """A line each for a validation split that holds no game and for games whose improved policy
    target falls back to the visit fractions."""
    games = len(window.files)
    if window.validation == 0 and settings.validation > 0:
        echo(f"train: too few games for a validation split ({games} games at --validation {settings.validation:g} "
             "hold none out): the metrics and curves show training only")
    if window.without_roots:
        echo(f"train: {window.without_roots} of {games} games have no search roots (records of --transport inproc "
             "or mp, or older ones): their policy target falls back to the visit fractions")


def _new_length(settings: TrainSettings, window: Window, out: Path, step: int, steps: int, echo) -> int:
    """The steps of a continued run given another --steps: that many (within the --reuse cap),
    the learning-rate schedule then running over the new length from the step reached.
    TrainError for fewer steps than the run has already taken."""
    if settings.steps < step:
        raise TrainError(f"{str(out)!r} holds a run at step {step}, past --steps {settings.steps}: give at least "
                         f"--steps {step} to continue it, or another --out")
    bound = max(1, int(settings.reuse * window.train / settings.batch_size))
    wanted = min(settings.steps, bound)
    capped = (f" (at most {bound}, so that no position is used more than {settings.reuse:g} times: "
              f"{window.train} training positions, batch {settings.batch_size})") if settings.steps > bound else ""
    if wanted == steps:
        echo(f"train: {out} stays at {steps} steps instead of --steps {settings.steps}{capped}"
             + (f"; continuing at step {step}" if step < steps else ""))
    elif step == steps:
        echo(f"train: {out} had finished its {steps} steps; it goes on to {wanted}{capped}")
    else:
        echo(f"train: continuing {out} at step {step}, now of {wanted} steps instead of {steps}{capped}")
    return max(wanted, step)


def _export(model, checkpoint_path: Path, onnx_path: Path, echo) -> Path | None:
    try:
        from ..networks import onnx_export
    except ImportError as error:
        echo(f"train: no ONNX file written ({error}); pip install \".[train]\" adds what it needs")
        return None
    if onnx_path.is_file():
        return onnx_path
    torch = _import_torch()
    onnx_export.export(model.to("cpu", memory_format=torch.contiguous_format).eval(), onnx_path,
                       checkpoint=checkpoint_path)
    return onnx_path


def _check_text(check: dict) -> str:
    return (f"best legal cell as the float network's on {check['agreement']:.1%} of {check['positions']} held-out "
            f"positions, values within {check['max_value_gap']:.3f}")


def _window_planes(window: Window, rows: np.ndarray) -> np.ndarray:
    """The float32 inputs of window rows ((len(rows), 5, 20, 20) for format 1), in the network's frame."""
    return unpack(window.planes[rows], window.input_format)


def _export_int8(summary: TrainSummary, window: Window, settings: TrainSettings, int8_path: Path, echo) -> None:
    """Quantizes the float export: calibrated on up to CALIBRATION_POSITIONS training positions of the
    window, checked on up to CHECK_POSITIONS validation positions (topped up with training positions
    that the calibration did not use). A refusal leaves no file and a line in the summary."""
    rng = np.random.default_rng(settings.seed)
    train_rows = rng.permutation(window.train)
    calibration = np.sort(train_rows[:quantize.CALIBRATION_POSITIONS])
    held_out = np.arange(window.train, len(window))
    if held_out.size > quantize.CHECK_POSITIONS:
        held_out = held_out[np.linspace(0, held_out.size - 1, quantize.CHECK_POSITIONS).astype(np.int64)]
    spare = train_rows[quantize.CALIBRATION_POSITIONS:]
    held_out = np.concatenate([held_out, np.sort(spare[:max(0, quantize.CHECK_POSITIONS - held_out.size)])])
    if held_out.size == 0:  # a window too small to hold out anything: check on the calibration itself
        held_out = calibration
    try:
        check = quantize.quantize(summary.onnx, int8_path, _window_planes(window, calibration),
                                  _window_planes(window, held_out), min_agreement=settings.int8_min_agreement,
                                  max_value_gap=settings.int8_max_value_gap)
    except quantize.QuantizationRefused as refusal:
        int8_path.unlink(missing_ok=True)
        summary.int8_refused = str(refusal)
        echo(f"train: {refusal}")
        return
    summary.int8, summary.int8_check = int8_path, check.as_dict()


# ---------------------------------------------------------------------------
# The curves
# ---------------------------------------------------------------------------


def plot_curves(metrics_path: Path, png_path: Path) -> bool:
    """Draws loss, policy accuracy and value error against steps (training and validation)
    from a metrics file into a PNG, atomically; False when matplotlib is missing."""
    if optional("matplotlib") is None:
        return False
    plotting.save(curves_figure(_read_metrics(Path(metrics_path))), Path(png_path))
    return True


def curves_figure(entries: list[dict]):
    """The figure of ``plot_curves`` from the metrics' entries: a line a kind (training, validation)
    in each of three panels, every point marked while there are few, steps as whole numbers."""
    fig, axes = plotting.figure(width=12, height=3.6, ncols=3)
    with plotting.style():
        for ax, key, title in zip(axes, ("loss", "policy_accuracy", "value_error"),
                                  ("loss (policy + value)", "policy accuracy (top move)", "value error")):
            for kind, marker in (("train", "o"), ("validation", "s")):
                points = [(e["step"], e[key]) for e in entries if e.get("kind") == kind and key in e
                          and isinstance(e[key], (int, float)) and math.isfinite(e[key])]
                if points:
                    xs, ys = zip(*points)
                    plotting.line(ax, xs, ys, marker=marker, label=kind, always_mark=kind == "validation")
            ax.set_title(title)
            ax.set_xlabel("step")
            plotting.whole_ticks(ax)
            if ax.has_data():
                ax.legend()
    return fig
