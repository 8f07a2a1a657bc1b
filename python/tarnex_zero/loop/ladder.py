"""The ladder: one openskill rating table of every generation's network and the two anchors,
from the arena games the loop has played (each generation's gate and anchor matches).

The matches tie the players together: every candidate meets greedy and the uniform network, and
(in its gate) the best network before it, so the Plackett-Luce ratings of all of them come out on
one scale. Games are taken generation by generation, each match in the order the loop plays them
and its games by index; a game counts once (a gate that is the uniform anchor's match is not read
twice) and only the games its match counted (a match stopped early may have logged a few more).

``DIR/ladder.json`` holds the table (best first) and ``DIR/ladder.png`` draws it beside
``strength.png``: each generation's rating with its uncertainty, the anchors' as bands.
"""
from __future__ import annotations

import json
from pathlib import Path
from typing import Sequence

from ..arena.games import GameOutcome
from ..arena.match import CYCLE, match_seats, outcome_from_line, rate
from ..base import plotting
from ..base.files import write_json

__all__ = ["LADDER_NAME", "LADDER_PICTURE", "MATCHES", "ladder", "write_ladder", "plot_ladder"]

LADDER_NAME = "ladder.json"
LADDER_PICTURE = "ladder.png"
# A generation's matches, in the order the loop plays them.
MATCHES = ("gate", "anchor-greedy", "anchor-uniform")


class _Entrant:
    """A ladder's player as the rating table takes it: its name and the setup of its matches."""

    def __init__(self, label: str, setup: dict):
        self.label, self._setup = label, setup

    def as_dict(self) -> dict:
        return self._setup


def _name(player: dict, out: Path) -> str:
    """A match player's name in the ladder: ``gen N`` for a network of the loop, else its label."""
    path = player.get("path")
    if path:
        parts = Path(path).parts
        for part in parts:
            if part.startswith("gen-") and part[4:].isdigit():
                return f"gen {int(part[4:])}"
    return str(player["label"])


def _match_games(stem: Path) -> tuple[dict, list[GameOutcome]] | None:
    """A finished match's result and the outcomes it counted (None if it is not there or is a copy)."""
    try:
        result = json.loads(stem.with_suffix(".json").read_text())
    except (OSError, ValueError):
        return None
    if result.get("same_as") or result.get("kind") != "match":
        return None
    counted = int(result.get("cycles", 0)) * CYCLE
    outcomes = {}
    try:
        lines = stem.with_suffix(".games.jsonl").read_text().splitlines()[1:]
    except OSError:
        return None
    for line in lines:
        try:
            outcome = outcome_from_line(line, planned=counted, seats_of=match_seats)
        except ValueError:
            continue  # not a game of this match (the match itself left it out when it read its log)
        if outcome.index < counted:
            outcomes[outcome.index] = outcome
    return result, [outcomes[i] for i in sorted(outcomes)]


def ladder(out: Path, generations: Sequence[int]) -> dict:
    """The rating table of the loop in ``out`` over the given generations' matches."""
    out = Path(out)
    names: list[str] = []
    setups: dict[str, dict] = {}
    games: list[GameOutcome] = []
    matches = []
    for g in generations:
        for match in MATCHES:
            found = _match_games(out / f"gen-{g:04d}" / match)
            if found is None:
                continue
            result, outcomes = found
            ids = []
            for side in ("a", "b"):
                name = _name(result[side], out)
                if name not in setups:
                    names.append(name)
                    setups[name] = result[side]
                ids.append(names.index(name))
            for o in outcomes:  # seats name the match's players (0: A, 1: B): renumber them as the ladder's
                games.append(GameOutcome(len(games), tuple(ids[s] for s in o.seats), o.payoff, o.scores, o.moves))
            matches.append({"generation": g, "match": match, "a": names[ids[0]], "b": names[ids[1]],
                            "games": len(outcomes)})
    if len(names) < 2:
        return {"kind": "ladder", "games": 0, "matches": matches, "table": []}
    table = rate([_Entrant(name, setups[name]) for name in names], games)
    return {"kind": "ladder", "games": len(games),
            "rating_model": "openskill PlackettLuce (ranks by payoff; ordinal = mu - 3 sigma)",
            "matches": matches, "table": table}


def write_ladder(out: Path, generations: Sequence[int]) -> dict:
    """Rewrites ``out/ladder.json`` and ``out/ladder.png``; returns the table."""
    table = ladder(out, generations)
    write_json(Path(out) / LADDER_NAME, table)
    if table["table"]:
        plot_ladder(table, Path(out) / LADDER_PICTURE)
    return table


def plot_ladder(table: dict, png: Path) -> None:
    """Each generation's rating (mu, with +-2 sigma) by generation; the anchors' ratings as bands."""
    rows = table["table"]
    gens = sorted((int(r["player"].split()[1]), r) for r in rows if r["player"].startswith("gen "))
    anchors = [r for r in rows if not r["player"].startswith("gen ")]
    with plotting.style():
        fig, ax = plotting.figure(width=7.0, height=4.2, title="ladder: openskill ratings",
                                  xlabel="generation", ylabel="rating mu, +-2 sigma")
        for row, colour in zip(anchors, plotting.SERIES_COLOURS[1:]):
            ax.axhspan(row["mu"] - 2 * row["sigma"], row["mu"] + 2 * row["sigma"], color=colour, alpha=0.18, lw=0)
            ax.axhline(row["mu"], color=colour, linestyle="--", linewidth=1, label=f"{row['player']} (anchor)")
        if gens:
            xs = [g for g, _ in gens]
            ax.errorbar(xs, [r["mu"] for _, r in gens], yerr=[2 * r["sigma"] for _, r in gens], marker="o",
                        color=plotting.SERIES_COLOURS[0], capsize=3, label="generation's network")
            ax.set_xticks(xs)
        ax.legend(loc="upper left")
        plotting.save(fig, png)
