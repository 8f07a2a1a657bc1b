"""Serving a network: the batched inference server, the transports that carry requests to it
(compiled in-process, multiprocessing), the evaluation cache, and the one thread that hosts a
PyTorch network's calls.

Imports only ``base`` and the compiled modules.
"""
from .cache import DEFAULT_CACHE_MB, CachePlan, EvalCache, cache_entries, make_cache
from .figures import NetworkFigures
from .host import HostedEvaluator, NetworkHost, host_evaluators, hosted_evaluator, needs_host, release
from .server import BatchSource, InferenceServer
from .transport import MpBatchSource, Pipe, Transport, TransportClosed, TransportProtocolError

__all__ = [
    "DEFAULT_CACHE_MB", "CachePlan", "EvalCache", "cache_entries", "make_cache",
    "NetworkFigures",
    "HostedEvaluator", "NetworkHost", "host_evaluators", "hosted_evaluator", "needs_host", "release",
    "BatchSource", "InferenceServer",
    "MpBatchSource", "Pipe", "Transport", "TransportClosed", "TransportProtocolError",
]
