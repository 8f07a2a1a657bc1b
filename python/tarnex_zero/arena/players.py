"""The arena's players: what plays a seat, and the two players without a search.

A player is given on the command line as one word:

* ``random``: picks a uniformly random cell among the legal ones, pick by pick;
* ``greedy``: at the start of its turn lays the largest piece that fits; among
  the placements of that size, the one that leaves its frontier (the cells
  where its next piece may start, ``Board.corners``) largest; among those, the
  one that takes the most cells out of the opponents' frontiers; remaining ties
  broken uniformly at random (so games against it are not all the same);
* ``uniform``: the tree search with the uniform network (equal priors, equal
  values), at the match's simulations per move;
* a checkpoint file: the tree search with that network. ``.onnx`` files and
  checkpoints with an ONNX file beside them are served by ONNX Runtime when
  it is installed, others by PyTorch;
* ``default``: the tree search with the network that comes with the package.

With precision ``int8`` every network player but ``uniform`` plays its checkpoint's int8 export
(``*.int8.onnx``). Any network player may carry its own simulation count after an ``@``:
``uniform@16``, ``runs/loop/best/checkpoint.pt@32``, ``default@16``.

The search-free players play their seats of native games (the C++ players of
runner/src/search_free_players).
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

from ..networks import DEFAULT_NETWORK, int8_beside, shipped_checkpoint

SEARCH_FREE = ("random", "greedy")
_SIMS_SUFFIX = re.compile(r"^(?P<name>.+)@(?P<sims>\d+)$")


class PlayerError(ValueError):
    """A player that cannot be used; the text is one line."""


@dataclass(frozen=True)
class ArenaPlayer:
    """One player: ``kind`` is ``random``, ``greedy``, ``uniform`` or ``checkpoint``."""

    kind: str
    sims: int | None = None  # simulations per move for a searching player
    path: str | None = None  # the checkpoint of a ``checkpoint`` player
    name: str | None = None  # its name when it is not its path (the package's network: ``default``)

    @property
    def searches(self) -> bool:
        return self.kind not in SEARCH_FREE

    @property
    def label(self) -> str:
        """The player as the command line names it (simulations included)."""
        if not self.searches:
            return self.kind
        base = (self.name or self.path) if self.kind == "checkpoint" else self.kind
        return f"{base}@{self.sims}"

    def as_dict(self) -> dict:
        return {"kind": self.kind, "sims": self.sims, "path": self.path, "label": self.label,
                **({"name": self.name} if self.name else {})}


def parse_player(text: str, default_sims: int, precision: str = "float") -> ArenaPlayer:
    """``random``, ``greedy``, ``uniform[@S]``, ``default[@S]`` or ``CHECKPOINT[@S]``; PlayerError
    otherwise. With precision ``int8`` a network player's path is its int8 file."""
    text = str(text).strip()
    if not text:
        raise PlayerError("a player name is empty")
    if text in SEARCH_FREE:
        return ArenaPlayer(text)
    sims = default_sims
    match = _SIMS_SUFFIX.match(text)
    if match and not Path(text).exists():
        text, sims = match.group("name"), int(match.group("sims"))
        if text in SEARCH_FREE:
            raise PlayerError(f"{text} does not search, so it takes no simulation count")
    if sims < 1:
        raise PlayerError(f"player {text!r}: the simulations per move must be at least 1, not {sims}")
    if text == "uniform":
        return ArenaPlayer("uniform", sims)
    name = None
    if text == DEFAULT_NETWORK and not Path(text).exists():
        shipped = shipped_checkpoint()
        if shipped is None:
            raise PlayerError("player 'default': this installation has no default network (the package was "
                              "built without one)")
        text, name = str(shipped), DEFAULT_NETWORK if precision == "float" else f"{DEFAULT_NETWORK}-{precision}"
    path = Path(text)
    if not path.is_file():
        raise PlayerError(f"player {text!r} is neither random, greedy, uniform, default nor a checkpoint file")
    if precision == "int8":
        path = int8_beside(path)
        if not path.is_file():
            raise PlayerError(f"player {text!r} has no int8 network {str(path)!r} (train with --int8 to export one)")
    return ArenaPlayer("checkpoint", sims, str(path), name)


# ---------------------------------------------------------------------------
# Search-free play
# ---------------------------------------------------------------------------
_VARIANT_SQUARES: dict[tuple[int, int], tuple[int, ...]] = {}


_SIZES: list[int] = []
