"""What serving a network did: the one figures object every way of playing games reports."""
from __future__ import annotations

from dataclasses import asdict, dataclass, fields

__all__ = ["NetworkFigures"]


@dataclass(frozen=True)
class NetworkFigures:
    """evaluations: requests the games made; network_evaluations: rows the network evaluated;
    cache_hits: requests answered by a cache (or by an identical row of the same batch); served:
    requests that reached an inference server (native games answer some from the cache before
    that); batches: batches the servers ran; network_seconds: time in the network; moves: moves
    played so far, where the games count them as they go (None elsewhere)."""

    evaluations: int = 0
    network_evaluations: int = 0
    cache_hits: int = 0
    served: int = 0
    batches: int = 0
    network_seconds: float = 0.0
    moves: int | None = None

    def __add__(self, other: "NetworkFigures") -> "NetworkFigures":
        def add(a, b):
            return b if a is None else a if b is None else a + b

        return NetworkFigures(**{f.name: add(getattr(self, f.name), getattr(other, f.name)) for f in fields(self)})

    def as_dict(self) -> dict:
        return asdict(self)

    @classmethod
    def total(cls, parts) -> "NetworkFigures":
        """The sum of several servers' or workers' figures."""
        out = cls()
        for part in parts:
            out = out + part
        return out
