"""The loop: generations end to end with tiny settings, and resuming after a stop anywhere."""
import json
import os
import signal
import time
from pathlib import Path

import pytest

pytest.importorskip("torch")
pytest.importorskip("tarnex_zero.training")  # the trainer
pytest.importorskip("tarnex_zero.play.native")  # the arena's games with a network per seat
from runner_helpers import check_record, cli, start_cli  # noqa: E402
from tarnex_zero import loop as loop_module  # noqa: E402
from tarnex_zero.cli import build_parser  # noqa: E402
from tarnex_zero.cli.loop import settings_from  # noqa: E402
from tarnex_zero.loop import LoopError, LoopSettings  # noqa: E402

TINY = ["--games", "2", "--sims", "2", "--blocks", "1", "--channels", "8", "--steps", "3", "--batch-size", "32",
        "--window-min", "200", "--gate-games", "8", "--anchor-games", "8", "--in-flight", "4", "--threads", "2",
        "--no-progress"]


def _loop(out, generations, *extra):
    return ["loop", "--out", out, "--generations", str(generations), *TINY, *extra]


def _state(out: Path) -> dict | None:
    try:
        return json.loads((out / loop_module.STATE_NAME).read_text())
    except (OSError, ValueError):
        return None


def _check_finished_loop(out: Path, generations: int, first_games: int = 2, gated: bool = True) -> dict:
    state = _state(out)
    assert state["generation"] == generations + 1 and state["stage"] == "selfplay"
    assert [h["generation"] for h in state["history"]] == list(range(1, generations + 1))
    for g in range(1, generations + 1):
        folder = loop_module.gen_dir(out, g)
        games = first_games if g == 1 else 2
        records = sorted((folder / "records").glob("game-*.npz"))
        assert [p.name for p in records] == [f"game-{i:06d}.npz" for i in range(games)]
        for path in records:
            check_record(path)
        assert not list((folder / "records").glob(".game-*"))  # no temporary left behind
        assert (folder / "train" / "checkpoint.pt").is_file()
        entry = json.loads((folder / "generation.json").read_text())
        gate = json.loads((folder / "gate.json").read_text())
        if entry["best_before"] == 0:  # against the uniform network the gate is the uniform anchor
            assert gate["same_as"] == "anchor-uniform.json" and not (folder / "gate.games.jsonl").exists()
        else:
            assert gate["b"]["path"] == str(loop_module.checkpoint_of(out, entry["best_before"]))
        assert entry["accepted"] == (gate["interval"][0] > 0.25 if gated else True)
        for name in ["anchor-greedy", "anchor-uniform"] + (["gate"] if entry["best_before"] else []):
            result = json.loads((folder / f"{name}.json").read_text())
            assert result["interval"][0] <= result["share"] <= result["interval"][1]
            assert result["a"]["path"] == str(folder / "train" / "checkpoint.pt")
            lines = (folder / f"{name}.games.jsonl").read_text().splitlines()[1:]
            indices = [json.loads(line)["index"] for line in lines]
            assert len(indices) == len(set(indices)) == result["games"]
            if name != "gate":  # an anchor is a measurement: every game played, one look, however clear
                assert result["games"] == result["planned_games"] and not result["stopped_early"]
                assert [look["cycles"] for look in result["looks_taken"]] == [result["cycles"]]
        assert entry["generation"] == g and entry["selfplay_games"] == games
    assert (out / "strength.png").stat().st_size > 0
    # The ladder rates every generation and both anchors from the games of those matches.
    ladder = json.loads((out / loop_module.LADDER_NAME).read_text())
    assert {row["player"] for row in ladder["table"]} == {f"gen {g}" for g in range(1, generations + 1)} | {
        "greedy", "uniform@2"}
    counted = sum(json.loads((loop_module.gen_dir(out, m["generation"]) / f"{m['match']}.json").read_text())["games"]
                  for m in ladder["matches"])
    assert ladder["games"] == counted == sum(m["games"] for m in ladder["matches"])
    assert (out / loop_module.LADDER_PICTURE).stat().st_size > 0
    return state


def test_a_loop_runs_its_generations_and_a_larger_count_goes_on(tmp_path):
    """Generation 1 plays --first-games uniform games, the later ones --games."""
    out = tmp_path / "loop"
    done = cli(*_loop(out, 1, "--first-games", "3"), timeout=300)
    assert done.returncode == 0, done.stderr
    _check_finished_loop(out, 1, first_games=3)
    assert "vs uniform" in done.stdout
    again = cli(*_loop(out, 1, "--first-games", "3"), timeout=300)
    assert again.returncode == 0 and "all 1 generations" in again.stderr
    further = cli(*_loop(out, 2, "--first-games", "3"), timeout=300)
    assert further.returncode == 0, further.stderr
    state = _check_finished_loop(out, 2, first_games=3)
    # the trained network runs on: generation 2's training started from generation 1's candidate
    import torch

    saved = torch.load(loop_module.gen_dir(out, 2) / "train" / "checkpoint.pt", weights_only=True)
    assert saved["training"]["settings"]["init"] == str(loop_module.checkpoint_of(out, 1))
    assert saved["training"]["settings"]["data"] == [str(loop_module.gen_dir(out, g) / "records") for g in (1, 2)]
    assert state["history"][1]["best_before"] == (1 if state["history"][0]["accepted"] else 0)
    assert state["best"] == max([0] + [h["generation"] for h in state["history"] if h["accepted"]])


def test_a_loop_with_a_gumbel_root_and_a_playout_cap_trains_on_improved_full_searches(tmp_path):
    from tarnex_zero import records

    out = tmp_path / "loop"
    done = cli(*_loop(out, 1, "--root", "gumbel", "--gumbel-k", "4", "--playout-cap", "0.5", "--fast-sims", "1",
                      "--games", "3"), timeout=300)
    assert done.returncode == 0, done.stderr
    _check_finished_loop(out, 1, first_games=3)
    state = _state(out)
    assert (state["settings"]["root"], state["settings"]["policy_target"]) == ("gumbel", "improved")
    played = [records.read_record(p) for p in sorted((loop_module.gen_dir(out, 1) / "records").glob("game-*.npz"))]
    full = [g.roots.full for g in played]
    assert all(f.any() and not f.all() for f in full)
    assert all((g.roots.root_visits == (2 * f + ~f)).all() for g, f in zip(played, full))
    import torch

    saved = torch.load(loop_module.gen_dir(out, 1) / "train" / "checkpoint.pt", weights_only=True)
    assert saved["training"]["settings"]["policy_target"] == "improved"


def _settings(*args):
    return settings_from(build_parser().parse_args([str(a) for a in args]))


def _folder_of(out, generation=1, **changes):
    """A loop folder made with the TINY settings (and ``changes``), at ``generation``."""
    out.mkdir(exist_ok=True)
    fixed = {**_settings(*_loop(out.parent / "not-made", 1)).fixed(), **changes}
    (out / loop_module.STATE_NAME).write_text(json.dumps(
        loop_module.LoopState(settings=fixed, generation=generation).as_dict()))
    return fixed


def test_a_loop_with_other_settings_is_refused_naming_every_difference(tmp_path):
    out = tmp_path / "loop"
    _folder_of(out, sims=99, blocks=2)
    done = cli(*_loop(out, 1, "--no-gate"))
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert line == (f"tarnex-zero loop: error: {str(out)!r} holds a loop with --blocks 2, a gate, --sims 99, not "
                    "--blocks 1, --no-gate, --sims 2: leave those options out to continue it with its own settings, "
                    "or use another --out")


def test_a_continued_loop_takes_its_folders_settings_and_may_grow(tmp_path):
    out = tmp_path / "loop"
    fixed = _folder_of(out, sims=7, gate=False, policy_target="improved", policy_head="conv", global_pool=True)
    assert _settings("loop", "--out", out, "--generations", 2).fixed() == fixed  # nothing to retype
    with pytest.raises(LoopError, match="holds a loop with --global-pool, not --no-global-pool"):
        _settings("loop", "--out", out, "--no-global-pool")
    assert _settings("loop", "--out", out, "--sims", 7, "--no-gate").fixed() == fixed  # the same, given again
    grown = _settings("loop", "--out", out, "--games", 5, "--steps", 9, "--window-max", 10**6)
    assert grown.fixed() == {**fixed, "games": 5, "steps": 9, "window_max": 10**6}
    with pytest.raises(LoopError, match=r"holds a loop with --games 2, --sims 7, not --games 1, --sims 32 "
                                        r"\(--games may grow, not shrink\): leave those options out"):
        _settings("loop", "--out", out, "--games", 1, "--sims", 32)
    # a new folder takes the defaults
    assert _settings("loop", "--out", tmp_path / "new").fixed() == LoopSettings(out=tmp_path / "new").fixed()
    # the grown settings are the folder's from then on
    _folder_of(out, generation=2, sims=7)
    done = cli("loop", "--out", out, "--generations", 1, "--games", 3, "--no-progress")
    assert done.returncode == 0 and "all 1 generations" in done.stderr, done.stderr
    assert _state(out)["settings"]["games"] == 3
    assert _settings("loop", "--out", out).games == 3


def _wait_for(predicate, proc, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.01)
    return False


def _records(out, g):
    return len(list((loop_module.gen_dir(out, g) / "records").glob("game-*.npz")))


STOPS = {
    # between stages: the state has just moved on to training
    "between stages": lambda out: (_state(out) or {}).get("stage") == "train",
    # in self-play or just after it: a first game is written (the two games of a
    # generation can land within one poll of each other, so "exactly one" may never be seen)
    "mid self-play": lambda out: _records(out, 1) >= 1,
    # in the middle of an arena match: some of its games are in the log
    "mid arena": lambda out: loop_module.count_lines(loop_module.gen_dir(out, 1) / "anchor-greedy.games.jsonl") >= 2,
}


@pytest.mark.parametrize("where, how", [("between stages", signal.SIGKILL), ("mid self-play", signal.SIGINT),
                                        ("mid arena", signal.SIGKILL), ("mid self-play", signal.SIGTERM),
                                        ("mid arena", signal.SIGTERM)])
def test_a_stopped_loop_continues_to_the_same_end(tmp_path, where, how):
    out = tmp_path / "loop"
    proc = start_cli(*_loop(out, 1))
    reached = _wait_for(lambda: STOPS[where](out), proc)
    os.killpg(proc.pid, how)
    _, err = proc.communicate(timeout=60)
    assert reached, f"the loop ended before the stop point {where!r}"
    if how != signal.SIGKILL:  # a stop that the loop sees: its status and line name the signal
        assert proc.returncode == 128 + how, err
        name = "Ctrl-C" if how == signal.SIGINT else "SIGTERM"
        assert f"tarnex-zero loop: stopped by {name}; the same command continues" in err
    done = cli(*_loop(out, 1), timeout=300)
    assert done.returncode == 0, done.stderr
    _check_finished_loop(out, 1)


def test_the_loop_keeps_its_best_network_at_one_path_and_serves_int8_when_asked(tmp_path):
    """Every promotion replaces DIR/best whole; the arena and selfplay take it as a checkpoint; with
    --int8 --precision int8 the generations export and play their int8 networks."""
    pytest.importorskip("onnxruntime")
    out = tmp_path / "loop"
    done = cli(*_loop(out, 2, "--no-gate", "--int8", "--precision", "int8"), timeout=400)
    assert done.returncode == 0, done.stderr
    best = out / "best"
    assert best.is_symlink() and os.readlink(best) == "best-gen-0002"
    assert not (out / "best-gen-0001").exists() and not list(out.glob(".best*"))
    about = json.loads((best / "best.json").read_text())
    assert about["generation"] == 2 and about["anchors"]["greedy"]["games"] > 0
    from tarnex_zero.networks.default import sha256_of

    train = loop_module.gen_dir(out, 2) / "train"
    assert sorted(about["files"]) == ["checkpoint.int8.onnx", "checkpoint.onnx", "checkpoint.pt"]
    for name, digest in about["files"].items():
        assert sha256_of(best / name) == sha256_of(train / name) == digest
    # int8 served: generation 2's games were played by generation 1's int8 network, its anchors by its own.
    meta = check_record(next((loop_module.gen_dir(out, 2) / "records").glob("game-*.npz"))).metadata
    assert meta["network"]["checksum"].endswith("-int8")
    anchor = json.loads((loop_module.gen_dir(out, 2) / "anchor-greedy.json").read_text())
    assert anchor["a"]["path"] == str(train / "checkpoint.int8.onnx")
    # A loop stopped between its state and the link puts the link right when it goes on.
    best.unlink()
    again = cli(*_loop(out, 2, "--no-gate", "--int8", "--precision", "int8"))
    assert again.returncode == 0 and os.readlink(best) == "best-gen-0002", again.stderr
    # The stable path is a checkpoint for every command that takes one.
    arena = cli("arena", best / "checkpoint.pt", "greedy", "--games", 8, "--sims", 2, "--no-progress")
    assert arena.returncode == 0 and "share" in arena.stdout, arena.stderr
    play = cli("selfplay", "--games", 1, "--out", tmp_path / "r", "--checkpoint", best / "checkpoint.pt",
               "--sims-per-move", 2, "--no-progress")
    assert play.returncode == 0, play.stderr


@pytest.mark.parametrize("high", [0.55, 0.93, 1.0])
def test_the_strength_picture_shows_every_interval_whole(tmp_path, high):
    def result(share, low, top):
        return {"share": share, "interval": [low, top], "games": 16}

    history = [{"generation": 1, "accepted": True, "gate": result(0.3, 0.1, 0.5),
                "anchors": {"uniform": result(0.5, 0.3, high), "greedy": result(0.1, 0.0, 0.2)}},
               {"generation": 2, "accepted": False, "gate": result(0.2, 0.0, 0.45),
                "anchors": {"uniform": result(0.4, 0.2, 0.6), "greedy": result(0.15, 0.05, 0.25)}}]
    fig = loop_module.plot_strength(history, tmp_path / "strength.png")
    low, top = fig.axes[0].get_ylim()
    assert low <= 0.0 and top >= high and top <= 1.05
    assert top >= 0.7  # the scale stays put while every interval fits in it
    assert (tmp_path / "strength.png").stat().st_size > 0


def test_unreadable_records_stop_the_loop_with_an_option_it_has_and_that_option_goes_on(tmp_path):
    out = tmp_path / "loop"
    done = cli(*_loop(out, 1), timeout=300)
    assert done.returncode == 0, done.stderr
    broken = loop_module.gen_dir(out, 1) / "records" / "game-000001.npz"
    broken.write_bytes(b"not a record")
    refused = cli(*_loop(out, 2), timeout=300)
    errors = [line for line in refused.stderr.splitlines() if ": error: " in line]
    assert refused.returncode == 1 and errors == [
        "tarnex-zero loop: error: training: 1 of 4 record files are unreadable (game-000001.npz: unreadable: not an "
        ".npz archive), more than a share of 0.1; --max-unreadable 1 trains on the others"], refused.stderr
    assert "--max-unreadable" in cli("loop", "--help").stdout
    # The option the line names continues the loop (a continued loop may change it).
    further = cli(*_loop(out, 2, "--max-unreadable", "1"), timeout=300)
    assert further.returncode == 0, further.stderr
    assert _state(out)["generation"] == 3
    assert cli(*_loop(tmp_path / "other", 1, "--max-unreadable", "2")).stderr.strip() == (
        "tarnex-zero loop: error: --max-unreadable must be from 0 to 1, not 2.0")


def _anchor_games(out: Path, g: int, name: str) -> list[dict]:
    lines = (loop_module.gen_dir(out, g) / f"anchor-{name}.games.jsonl").read_text().splitlines()[1:]
    return sorted((json.loads(line) for line in lines), key=lambda game: game["index"])


def test_the_anchors_beside_the_next_self_play_play_the_games_they_play_alone(tmp_path):
    """With --no-gate generation 1's anchors run beside generation 2's self-play; with a gate they
    decide its promotion and run alone. Same seed, same candidate: the same games, the same results."""
    alone, beside = tmp_path / "alone", tmp_path / "beside"
    for out, extra in ((alone, ()), (beside, ("--no-gate",))):
        done = cli(*_loop(out, 2, *extra), timeout=300)
        assert done.returncode == 0, done.stderr
    assert not _state(alone)["history"][0].get("beside") and _state(beside)["history"][0]["beside"]
    assert not _state(beside)["history"][1].get("beside")  # the last generation's take every core
    for name in ("greedy", "uniform"):
        assert _anchor_games(alone, 1, name) == _anchor_games(beside, 1, name)
        results = [json.loads((loop_module.gen_dir(out, 1) / f"anchor-{name}.json").read_text()) for out in
                   (alone, beside)]
        assert [(r["share"], r["interval"], r["games"]) for r in results] == [(results[0]["share"],
                                                                               results[0]["interval"], 8)] * 2
    _check_finished_loop(beside, 2, gated=False)
    # the matches' threads count in the process's CPU time, so the CPU use is told over their cores too
    ran, plain = (json.loads((loop_module.gen_dir(out, 2) / "selfplay.json").read_text()) for out in (beside, alone))
    assert not plain["matches_beside"]
    assert ran["cores"] == (len(os.sched_getaffinity(0)) if ran["matches_beside"] else plain["cores"])
    timings = json.loads((loop_module.gen_dir(beside, 2) / "timings.json").read_text())
    assert {"selfplay", "train", "gate", "anchors", "wall"} <= set(timings)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_a_loop_stopped_while_its_anchors_run_beside_resumes_both(tmp_path, how):
    out = tmp_path / "loop"
    args = _loop(out, 2, "--no-gate", "--anchor-games", "24")

    def both_running() -> bool:  # generation 2 under way, generation 1's anchors part played
        state = _state(out) or {}
        return (state.get("generation") == 2 and [b["generation"] for b in state.get("beside", [])] == [1]
                and loop_module.count_lines(loop_module.gen_dir(out, 1) / "anchor-greedy.games.jsonl") >= 1)

    proc = start_cli(*args)
    reached = _wait_for(both_running, proc)
    os.killpg(proc.pid, how)
    _, err = proc.communicate(timeout=60)
    assert reached, "the loop ended before its anchors ran beside generation 2"
    if how != signal.SIGKILL:
        assert proc.returncode == 128 + how and "stopped by SIGTERM; the same command continues" in err, err
    state = _state(out)
    assert [b["generation"] for b in state["beside"]] == [1] and state["history"] == []
    kept = _anchor_games(out, 1, "greedy")
    done = cli(*args, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "the matches of generation 1 go on beside the next stages" in (out / "loop.log").read_text()
    state = _check_finished_loop(out, 2, gated=False)
    assert state["beside"] == []
    final = {game["index"]: game for game in _anchor_games(out, 1, "greedy")}
    assert all(final[game["index"]] == game for game in kept)  # the games played before the stop stay
