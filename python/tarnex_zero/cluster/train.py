"""The loop's training stage in one Ray actor: ``tarnex-zero loop --backend ray --train-on-worker``.

The actor (:class:`TrainWorker`, ``train_cpus`` CPUs of one machine) runs the
same ``training.train`` with the same settings as the local stage, in the
driver's working folder, so it reads the generations' records and writes the
checkpoint, metrics, curves and ONNX file exactly where the local stage does:
the loop folder has to be on a file system that the actor's machine sees at
the same path (on one machine it is). Resuming is the trainer's own: the
checkpoint after the last finished step.

* The trainer's lines reach the loop's log as they come (the driver asks for
  them every half second); the loop's status line reads the metrics file.
* Ctrl-C on the driver asks the actor to stop after the step in progress
  (``should_stop``), waits a little for its checkpoint, then kills the actor.
* An actor that dies (its process or its machine lost) is replaced, at most
  ``RESTARTS`` times; the new one goes on from the last saved step.
* Bad settings or records (TrainError) fail the stage with the trainer's line.
"""
from __future__ import annotations

import contextlib
import os
import threading
import time
from pathlib import Path
from typing import Callable

from .. import training
from ..base.ray_options import RayOptions
from .connect import connect, import_ray
from .driver import ACTOR_NAMESPACE, STOP_GRACE_SECONDS, cause_text, whereabouts

__all__ = ["TrainWorker", "TrainingFailed", "train_on_ray", "default_train_cpus"]


class TrainingFailed(RuntimeError):
    """Training on the cluster could not be done; the text is one line, starting "training"."""

RESTARTS = 2


class TrainWorker:
    """One Ray actor that trains; ``lines`` and ``stop`` answer while ``train`` runs."""

    def __init__(self):
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()

    def ready(self) -> dict:
        return whereabouts()

    def _echo(self, line: str) -> None:
        with self._lock:
            self._lines.append(line)

    def train(self, settings, cwd: str):
        os.chdir(cwd)  # the settings' relative paths mean what they mean to the driver
        return training.train(settings, echo=self._echo, should_stop=self._stop.is_set)

    def lines(self) -> list[str]:
        with self._lock:
            lines, self._lines = self._lines, []
        return lines

    def stop(self) -> None:
        self._stop.set()


def default_train_cpus(ray) -> int:
    """The CPUs of the cluster's largest live machine."""
    cpus = [int(node.get("Resources", {}).get("CPU", 0)) for node in ray.nodes() if node.get("Alive")]
    return max([1] + cpus)


def train_on_ray(options: RayOptions, settings_for: Callable[[int], "training.TrainSettings"], *,
                 cpus: int | None, log: Callable[[str], None], say: Callable[[str], None],
                 ray_log: Path | None = None) -> "training.TrainSummary":
    """A training run on one Ray actor of ``cpus`` CPUs (default: the cluster's largest machine), with
    the settings ``settings_for(cpus)`` gives; returns the trainer's summary. The trainer's lines go
    to ``log``, a worker's death to ``say``; Ray's own lines to ray_log. Raises TrainingFailed (one
    line), KeyboardInterrupt after Ctrl-C, SettingsError without a cluster."""
    ray = import_ray()
    connect(options, ray_log)
    largest = default_train_cpus(ray)
    cpus = cpus or largest
    if cpus > largest:
        raise TrainingFailed(f"training: --train-cpus {cpus}: the largest machine of the Ray cluster has {largest} "
                             "CPUs")
    settings = settings_for(cpus)
    actor_class = ray.remote(TrainWorker)
    name = f"train-{os.getpid()}-{time.time_ns() % 10**9}"
    for attempt in range(RESTARTS + 1):
        actor = actor_class.options(num_cpus=cpus, max_concurrency=3, max_restarts=0, max_task_retries=0,
                                    name=f"{name}-{attempt}", namespace=ACTOR_NAMESPACE).remote()
        try:
            log(f"training on a Ray worker ({name}-{attempt}) of {cpus} CPU{'s' if cpus != 1 else ''}")
            done = _run(ray, actor, actor.train.remote(settings, os.getcwd()), log)
        finally:
            with contextlib.suppress(Exception):
                ray.kill(actor, no_restart=True)
        if done is not None:
            return done
        if attempt < RESTARTS:
            say("the training worker died; training goes on from its last saved step on a new worker")
    raise TrainingFailed(f"training: the Ray worker died {RESTARTS + 1} times")


def _run(ray, actor, ref, log: Callable[[str], None]):
    """The summary, or None when the actor died."""
    answering = [True]

    def forward() -> None:
        if not answering[0]:
            return
        try:
            lines = ray.get(actor.lines.remote(), timeout=10)
        except ray.exceptions.RayError:  # the actor is gone (or stuck): its lines with it
            answering[0] = False
            return
        for line in lines:
            log(line)

    try:
        while not ray.wait([ref], timeout=0.5)[0]:
            forward()
        summary = ray.get(ref)
        forward()
        return summary
    except KeyboardInterrupt:
        with contextlib.suppress(Exception):
            actor.stop.remote()
            ray.wait([ref], timeout=STOP_GRACE_SECONDS)  # the step in progress ends and is saved
            forward()
        raise
    except ray.exceptions.RayTaskError as exc:
        cause = getattr(exc, "cause", None)
        if isinstance(cause, training.TrainError):
            raise TrainingFailed(f"training: {str(cause).splitlines()[0]}") from None
        raise TrainingFailed(f"training on the Ray worker failed: {cause_text(exc)}") from None
    except (ray.exceptions.RuntimeEnvSetupError, ray.exceptions.ActorUnschedulableError) as exc:
        raise TrainingFailed(f"training: Ray cannot start the worker: {cause_text(exc)}") from None
    except ray.exceptions.RayActorError as exc:
        if getattr(exc, "actor_init_failed", False):
            raise TrainingFailed(f"training: the Ray worker could not start: {cause_text(exc)}") from None
        log(f"the training worker died: {type(exc).__name__}")
        return None
    except ray.exceptions.RayError as exc:
        log(f"the training worker died: {type(exc).__name__}")
        return None
