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
  it is installed, others by PyTorch.

Any network player may carry its own simulation count after an ``@``:
``uniform@16``, ``runs/loop/gen-0003/model.pt@32``.

The search-free players play their seats of native games (the C++ players of
runner/src/search_free_players).
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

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

    @property
    def searches(self) -> bool:
        return self.kind not in SEARCH_FREE

    @property
    def label(self) -> str:
        """The player as the command line names it (simulations included)."""
        if not self.searches:
            return self.kind
        base = self.path if self.kind == "checkpoint" else self.kind
        return f"{base}@{self.sims}"

    def as_dict(self) -> dict:
        return {"kind": self.kind, "sims": self.sims, "path": self.path, "label": self.label}


def parse_player(text: str, default_sims: int) -> ArenaPlayer:
    """``random``, ``greedy``, ``uniform[@S]`` or ``CHECKPOINT[@S]``; PlayerError otherwise."""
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
    path = Path(text)
    if not path.is_file():
        raise PlayerError(f"player {text!r} is neither random, greedy, uniform nor a checkpoint file")
    return ArenaPlayer("checkpoint", sims, str(path))


# ---------------------------------------------------------------------------
# Search-free play
# ---------------------------------------------------------------------------
_VARIANT_SQUARES: dict[tuple[int, int], tuple[int, ...]] = {}


_SIZES: list[int] = []
