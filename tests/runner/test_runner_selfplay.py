"""End to end: tarnex-zero selfplay with the real module, in both transports."""
import importlib.util
import os
import re

import pytest

from runner_helpers import FAST, check_record, cli, only_complete_records, record_files, summary

TRANSPORTS = ["inproc", "mp"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_short_run_writes_legal_records_and_keeps_module_output_in_the_log(tmp_path, transport):
    out = tmp_path / "run"
    res = cli("selfplay", "--games", 3, "--in-flight", 2, "--transport", transport, "--out", out,
              "--summary-json", tmp_path / "s.json", *FAST)
    assert res.returncode == 0, res.stderr
    assert only_complete_records(out) == {0, 1, 2}
    for path in record_files(out):
        rec = check_record(path)
        meta = rec.metadata
        assert meta["network"]["name"] == "uniform" and len(meta["network"]["checksum"]) == 64
        assert meta["settings"]["sims_per_move"] == 2 and meta["settings"]["c_base"] == 19652.0
        assert meta["id"] in (0, 1) and meta["runner"]["transport"] == transport
        assert meta["module_version"] and meta["started"] <= meta["finished"]
    s = summary(tmp_path / "s.json")
    assert s["finished"] == 3 and s["complete"] and s["failed"] == []
    assert s["evaluations"] > s["moves"] > 0 and 1.0 <= s["mean_batch"] <= 2.0
    assert sum(s["wins_per_seat"]) == pytest.approx(3.0)
    # The module's end-of-game lines went to the run's log, not to the terminal.
    logs = list((out / "logs").glob("*.log"))
    assert len(logs) == 1
    assert logs[0].read_text().count("Game finished with payoff: ") == 3
    assert "Game finished" not in res.stdout + res.stderr
    assert "3 games played this run" in res.stdout and "wins per seat" in res.stdout


def test_a_second_run_plays_only_the_missing_games(tmp_path):
    out = tmp_path / "run"
    assert cli("selfplay", "--games", 2, "--out", out, *FAST).returncode == 0
    before = {p.name: p.stat().st_mtime_ns for p in record_files(out)}
    res = cli("selfplay", "--games", 3, "--out", out, "--summary-json", tmp_path / "s.json", *FAST)
    assert res.returncode == 0, res.stderr
    s = summary(tmp_path / "s.json")
    assert (s["already_done"], s["finished"]) == (2, 1)
    assert only_complete_records(out) == {0, 1, 2}
    assert all(p.stat().st_mtime_ns == before[p.name] for p in record_files(out) if p.name in before)
    res = cli("selfplay", "--games", 3, "--out", out, *FAST)
    assert res.returncode == 0 and "already in" in res.stderr


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="PyTorch is not installed")
def test_the_residual_network_serves_a_run(tmp_path):
    out = tmp_path / "run"
    res = cli("selfplay", "--games", 1, "--network", "resnet", "--sims-per-move", 1, "--seed", 3,
              "--no-progress", "--out", out)
    assert res.returncode == 0, res.stderr
    (path,) = record_files(out)
    assert check_record(path).metadata["network"]["name"] == "resnet"


@pytest.mark.parametrize(
    "args, words",
    [
        (["--games", "0"], "--games"),
        (["--in-flight", "0"], "--in-flight"),
        (["--batch-size", "0"], "--batch-size"),
        (["--sims-per-move", "0"], "--sims-per-move"),
        (["--sample-moves", "-1"], "--sample-moves"),
        (["--c-base", "0"], "--c-base"),
        (["--c-init", "nan"], "--c-init"),
        (["--dirichlet-alpha", "0"], "--dirichlet-alpha"),
        (["--exploration-fraction", "1.5"], "--exploration-fraction"),
        (["--batch-wait-ms", "-1"], "--batch-wait-ms"),
        (["--games", "two"], "--games"),
        (["--network", "big"], "--network"),
        (["--transport", "tcp"], "--transport"),
        (["--checkpoint", "/nonexistent/net.pt"], "--checkpoint"),
        (["--network", "uniform", "--checkpoint", __file__], "checkpoint"),
        # Above 0 as a double but 0 once narrowed to the module's 32-bit float.
        (["--dirichlet-alpha", "1e-46"], "--dirichlet-alpha"),
        (["--c-base", "1e-46"], "--c-base"),
        (["--seed", str(2**64)], "--seed"),
        (["--network", "uniform", "--out", f"{__file__}/run"], "--out"),
        (["--network", "uniform", "--summary-json", f"{__file__}/s.json"], "--summary-json"),
        (["--network", "uniform", "--summary-json", os.path.dirname(__file__)], "--summary-json"),
        (["--network", "uniform", "--out", ""], "--out"),  # would be the current folder
        (["--network", "uniform", "--out", " "], "--out"),
        (["--network-threads", "0"], "--network-threads"),
        (["--network", "uniform", "--transport", "inproc", "--first-play", "parent"], "needs --transport native"),
        (["--network", "uniform", "--transport", "inproc", "--root", "gumbel"], "needs --transport native"),
        (["--network", "uniform", "--transport", "mp", "--playout-cap", "0.5"], "needs --transport native"),
        (["--network", "uniform", "--gumbel-k", "0"], "--gumbel-k"),
    ],
)
def test_bad_settings_are_refused_with_one_line_before_anything_starts(tmp_path, args, words):
    out = tmp_path / "run"
    res = cli("selfplay", "--out", out, "--no-progress", *args, timeout=60)
    assert res.returncode == 2
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and words in lines[0] and "error" in lines[0], res.stderr
    assert not out.exists()


def test_help_explains_every_setting():
    res = cli("selfplay", "--help", timeout=60)
    assert res.returncode == 0
    for option in ["--games", "--in-flight", "--sims-per-move", "--sample-moves", "--c-base", "--c-init",
                   "--dirichlet-alpha", "--exploration-fraction", "--network", "--batch-size", "--out",
                   "--transport", "--device", "--checkpoint", "--network-threads", "--allow-mixed"]:
        assert option in res.stdout
    assert "19652" in res.stdout and "800" in res.stdout
    # Each option states its default once, and options without one say none.
    blocks = res.stdout.split("\n  --")
    for block in blocks[1:]:
        assert block.count("(default:") <= 1, block
        assert "(default: None)" not in block and "(default: False)" not in block, block


def test_a_folder_another_run_is_writing_to_is_refused(tmp_path):
    import fcntl

    out = tmp_path / "run"
    out.mkdir()
    with open(out / ".selfplay.lock", "w") as held:  # what a running selfplay holds
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        res = cli("selfplay", "--games", 1, "--out", out, *FAST, timeout=60)
        assert res.returncode == 2
        assert "another selfplay run is writing to" in res.stderr
        assert record_files(out) == []
    # Once the other run is gone the folder is free again.
    assert cli("selfplay", "--games", 1, "--out", out, *FAST).returncode == 0
    assert only_complete_records(out) == {0}


def test_the_selfplay_summary_prints_split_wins_with_two_decimals(tmp_path):
    from tarnex_zero.selfplay import RunSummary

    summary = RunSummary(out=tmp_path, log_path=tmp_path / "log", requested=3, already_done=0, transport="native",
                         network="uniform", finished=3, wins=[1 / 3 + 1, 1 / 3 + 0.5, 1 / 3 + 0.5, 0.0])
    assert "  wins per seat (shared wins split): 1.33  0.83  0.83  0" in summary.lines()


def test_a_folder_holding_more_records_than_asked_says_so(tmp_path):
    out = tmp_path / "run"
    assert cli("selfplay", "--games", 3, "--out", out, *FAST).returncode == 0
    res = cli("selfplay", "--games", 2, "--out", out, "--summary-json", tmp_path / "s.json", *FAST)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [f"selfplay done: nothing to play, {out} already holds 3 records (--games 2)"]
    assert f"all 2 games are already in {out}, which holds 3 records: nothing to play" in res.stderr
    assert summary(tmp_path / "s.json")["records_in_folder"] == 3
    (out / "game-000000.npz").unlink()
    res = cli("selfplay", "--games", 2, "--out", out, *FAST)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == (f"selfplay done: 1 game played this run, 2 of 2 in {out} "
                                          "(it holds 3 records in all)")


def test_a_finished_run_leaves_only_its_games_and_says_how_to_look_at_them(tmp_path):
    out = tmp_path / "run"
    res = cli("selfplay", "--games", 2, "--out", out, *FAST)
    assert res.returncode == 0, res.stderr
    assert not (out / ".selfplay.lock").exists()
    assert sorted(p.name for p in out.iterdir()) == ["game-000000.npz", "game-000001.npz", "logs"]
    assert re.search(r"network busy \d+\.\d\d cores on average\)$", res.stdout.splitlines()[3]), res.stdout
    assert res.stdout.splitlines()[-1] == (f"  to look at the games: tarnex-zero show {out} --html "
                                           f"{out / 'pages' / 'index.html'} (or --serve)")
    shown = cli("show", out, "--html", out / "pages" / "index.html")  # the line's command works
    assert shown.returncode == 0 and (out / "pages" / "index.html").is_file(), shown.stderr

