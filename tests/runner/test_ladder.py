"""The ladder: one rating table from the matches of a loop's generations."""
import json

import pytest

pytest.importorskip("tarnex_zero.play.native")  # the arena's native games
from tarnex_zero import arena, loop  # noqa: E402
from tarnex_zero.arena import ArenaPlayer  # noqa: E402
from tarnex_zero.base.files import write_json  # noqa: E402

RANDOM, GREEDY, UNIFORM = ArenaPlayer("random"), ArenaPlayer("greedy"), ArenaPlayer("uniform", 2)


@pytest.fixture(scope="module")
def matches(tmp_path_factory):
    """A loop folder's matches, played for real: generation 1's anchors (its gate a copy of the uniform
    anchor, as the loop writes it while the best is the uniform network) and generation 2's gate."""
    out = tmp_path_factory.mktemp("loop")

    def match(g, name, a, b):
        stem = out / f"gen-{g:04d}" / name
        stem.parent.mkdir(parents=True, exist_ok=True)
        result = arena.run_match(a, b, games=16, looks=1, early_stop=False, seed=g, threads=2, in_flight=4,
                                 log_path=stem.with_suffix(".games.jsonl"))
        arena.write_json(result, stem.with_suffix(".json"))

    match(1, "anchor-greedy", RANDOM, GREEDY)
    match(1, "anchor-uniform", RANDOM, UNIFORM)
    write_json(out / "gen-0001" / "gate.json", {**json.loads((out / "gen-0001" / "anchor-uniform.json").read_text()),
                                                "same_as": "anchor-uniform.json"})
    match(2, "gate", GREEDY, UNIFORM)
    return out


@pytest.mark.parametrize("generations, games, seats", [
    ([1], 32, {"random": 64, "greedy": 32, "uniform@2": 32}),
    ([1, 2], 48, {"random": 64, "greedy": 64, "uniform@2": 64}),
])
def test_every_counted_game_is_rated_once(matches, generations, games, seats):
    table = loop.write_ladder(matches, generations)
    assert table["games"] == games
    # A game counts one seat for each of its seats a player holds; the copied gate adds none.
    assert {row["player"]: row["games"] for row in table["table"]} == seats
    assert json.loads((matches / loop.LADDER_NAME).read_text()) == json.loads(json.dumps(table))
    assert (matches / loop.LADDER_PICTURE).stat().st_size > 0


def test_the_table_is_best_first_and_greedy_leads_random(matches):
    table = loop.ladder(matches, [1, 2])["table"]
    ordinals = [row["ordinal"] for row in table]
    assert ordinals == sorted(ordinals, reverse=True)
    names = [row["player"] for row in table]
    assert names[0] == "greedy" and names.index("greedy") < names.index("random")
    assert table[0]["setup"]["kind"] == "greedy"


def test_a_loops_networks_are_named_by_their_generation(tmp_path):
    """A checkpoint of the loop's folder is its generation; the matches need not be read twice."""
    stem = tmp_path / "gen-0003" / "anchor-greedy"
    stem.parent.mkdir(parents=True)
    result = arena.run_match(RANDOM, GREEDY, games=8, looks=1, early_stop=False, threads=2, in_flight=4,
                             log_path=stem.with_suffix(".games.jsonl"))
    data = result.as_dict()
    data["a"] = {"kind": "checkpoint", "sims": 2, "path": str(tmp_path / "gen-0003" / "train" / "checkpoint.pt"),
                 "label": "x@2"}
    write_json(stem.with_suffix(".json"), data)
    table = loop.ladder(tmp_path, [3])
    assert {row["player"] for row in table["table"]} == {"gen 3", "greedy"}
    assert table["matches"] == [{"generation": 3, "match": "anchor-greedy", "a": "gen 3", "b": "greedy", "games": 8}]
