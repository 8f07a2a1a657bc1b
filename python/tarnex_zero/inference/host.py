"""One thread for every call into the network: building it and each evaluation.

PyTorch's CPU kernels run on an OpenMP thread pool, and GNU OpenMP keeps one
pool per thread that calls into it. A network built on one thread (the main
thread: initialising weights and folding batch norms already run parallel
kernels) and evaluated on another (an inference server's thread) therefore
owns two pools. Once the threads of all pools outnumber the CPUs the process
may use, GNU OpenMP stops spin-waiting between parallel regions, and every
layer of every batch then pays for sleeping and waking its threads: with 8
network threads on a 9-CPU set that made the residual network 3 to 5 times
slower, while on all 15 CPUs the two pools still fitted. With every call on
one thread there is one pool, whatever the CPU set.

``NetworkHost`` is that thread; ``hosted_evaluator`` builds a network on it
and returns an evaluator whose ``evaluate`` runs there (called from the host
thread itself it runs directly). Networks without PyTorch are returned as they
are: ``uniform`` (NumPy only) and ``onnx`` (ONNX Runtime keeps a thread pool of its
own per session, not OpenMP's, so the calling thread does not matter).

``host_evaluators`` serves a list of ready evaluators from one shared host (those
that need one), for callers that are handed networks built elsewhere.
"""
from __future__ import annotations

import functools
import queue
import threading
from typing import Any, Callable

__all__ = ["NetworkHost", "HostedEvaluator", "hosted_evaluator", "host_evaluators", "needs_host", "release"]

# Evaluator names whose evaluation does not run on PyTorch's OpenMP pool.
_NO_HOST = ("uniform", "onnx")


def needs_host(evaluator) -> bool:
    """True for an evaluator that runs PyTorch kernels and is not already served from a host."""
    return not isinstance(evaluator, HostedEvaluator) and getattr(evaluator, "name", None) not in _NO_HOST


class NetworkHost:
    """A daemon thread that runs the calls given to ``call`` one at a time, in order."""

    def __init__(self, name: str = "network"):
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
        self._closed = False
        self._thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self._thread.start()

    @property
    def ident(self) -> int | None:
        return self._thread.ident

    def call(self, fn: Callable[..., Any], *args, **kwargs) -> Any:
        """fn(*args, **kwargs) on the host thread; returns what it returns or raises what it raises."""
        if threading.get_ident() == self._thread.ident:
            return fn(*args, **kwargs)
        if self._closed or not self._thread.is_alive():
            raise RuntimeError("the network thread has ended")
        done = threading.Lock()
        done.acquire()
        box: list = []
        self._jobs.put((fn, args, kwargs, box, done))
        done.acquire()  # released by the host once box holds the outcome
        ok, value = box[0]
        if ok:
            return value
        raise value

    def close(self, wait: float | None = None) -> None:
        """Ends the thread after the calls already given; later calls raise RuntimeError.

        wait: seconds to wait at most for the thread to end (not when called on the thread itself)."""
        if not self._closed:
            self._closed = True
            self._jobs.put(None)
        if wait is not None and threading.get_ident() != self._thread.ident:
            self._thread.join(wait)

    def _loop(self) -> None:
        while (job := self._jobs.get()) is not None:
            fn, args, kwargs, box, done = job
            try:
                box.append((True, fn(*args, **kwargs)))
            except BaseException as exc:  # handed to the caller, whatever it is
                box.append((False, exc))
            finally:
                done.release()
            del job, fn, args, kwargs, box, done


class HostedEvaluator:
    """An evaluator whose ``evaluate`` runs on a ``NetworkHost``; every other attribute is the network's."""

    def __init__(self, evaluator, host: NetworkHost, owns_host: bool = False):
        self.__dict__["_evaluator"] = evaluator
        self.__dict__["_host"] = host
        self.__dict__["_owns_host"] = owns_host

    @property
    def unwrapped(self):
        return self._evaluator

    @property
    def host(self) -> NetworkHost:
        return self._host

    @property
    def evaluate(self):
        """The network's evaluate, run on the host. Its signature is the network's own
        (inspect.signature follows __wrapped__): a caller that asks whether it takes the players to
        move gets the network's answer, not that of a wrapper taking anything."""
        real, host = self._evaluator.evaluate, self._host

        @functools.wraps(real)
        def evaluate(*args, **kwargs):
            return host.call(real, *args, **kwargs)

        return evaluate

    def close(self) -> None:
        """Ends the host thread when it was made for this network alone (a shared one stays)."""
        if self._owns_host:
            self._host.close()

    def __getattr__(self, name: str):
        return getattr(self._evaluator, name)

    def __repr__(self) -> str:
        return f"HostedEvaluator({self._evaluator!r})"


def hosted_evaluator(make: Callable[[], Any], host: NetworkHost | None = None):
    """make() run on a (new) NetworkHost; the result served from it, or as it is when it needs no host.

    A network named ``uniform`` (NumPy only) or ``onnx`` (ONNX Runtime) is returned
    unwrapped and a host made here is closed again.
    """
    own = host is None
    host = host or NetworkHost()
    try:
        evaluator = host.call(make)
    except BaseException:
        if own:
            host.close()
        raise
    if not needs_host(evaluator):
        if own:
            host.close()
        return evaluator
    return HostedEvaluator(evaluator, host, owns_host=own)


def release(evaluator) -> None:
    """Lets a network go: ends the host thread that was made for it alone (see ``hosted_evaluator``)."""
    if isinstance(evaluator, HostedEvaluator):
        evaluator.close()


def host_evaluators(evaluators, host: NetworkHost) -> list:
    """The evaluators, each PyTorch one not yet hosted served from ``host``; the others as they are.

    A network built on another thread keeps that thread's pool too, but the evaluations of
    every network given here then share one pool instead of one per inference thread."""
    return [HostedEvaluator(ev, host) if needs_host(ev) else ev for ev in evaluators]
