"""Training: the window, the losses on a fixed set, checkpoints across processes, resuming."""
import dataclasses
import importlib.util
import json
from pathlib import Path
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from runner_helpers import FAST, check_record, cli, record_files

from tarnex_zero import records
from tarnex_zero.networks import features
from tarnex_zero.training import TrainError, TrainSettings, is_validation, load_window, train, window_size

torch = pytest.importorskip("torch")

TINY = dict(blocks=1, channels=8, threads=2, progress=False, plot=False)


@pytest.fixture(scope="module")
def games(tmp_path_factory):
    """Two folders of records: 'old' with 3 games, 'new' with 2. Seeded, so every run trains on the
    same games: the memorising test's first game has one winner (a shared win's values converge far
    more slowly, and a random game is one now and then)."""
    root = tmp_path_factory.mktemp("records")
    for name, count, seed in (("old", 3, 1), ("new", 2, 2)):
        res = cli("selfplay", "--games", count, "--out", root / name, *FAST[:-3], "--sims-per-move", 8,
                  "--game-seed", seed, "--no-progress")
        assert res.returncode == 0, res.stderr
    return root


@pytest.mark.parametrize("total, expected", [(0, 0), (500, 500), (1000, 1000), (4000, 1975), (10**9, 5000)])
def test_window_grows_slower_than_the_data_up_to_its_cap(total, expected):
    assert window_size(total, 1000, 5000, 0.75, 0.4) == expected


def test_window_takes_the_newest_whole_games_and_splits_by_game(games):
    folders = [games / "old", games / "new"]
    lengths = {(f.parent.name, f.name): len(records.read_record(f).history)
               for folder in folders for f in record_files(folder)}
    newest = [(str(games / "new"), f.name) for f in record_files(games / "new")]
    size = sum(lengths[("new", n)] for _, n in newest)
    window = load_window(folders, window_min=size, window_max=size, growth=0.0, validation=0.0)
    assert window.files == newest and len(window) == window.train
    everything = load_window(folders, validation=0.5)
    assert len(everything) == sum(lengths.values()) == everything.total_on_disk
    held = {key for key in lengths if is_validation(games / key[0], key[1], 0.5)}
    assert 0 < len(held) < len(lengths), "the fixture's games all fell on one side"
    # Whole games on each side: the training rows are exactly the positions of the other games.
    assert everything.train == sum(n for key, n in lengths.items() if key not in held)
    assert everything.validation == sum(lengths[key] for key in held)
    again = load_window(folders, validation=0.5)
    np.testing.assert_array_equal(again.planes, everything.planes)


def test_the_window_is_in_the_movers_frame(games):
    """Unpacked window rows are the records' planes turned to the mover's corner, with policies turned
    alike and the payoff in mover-first order."""
    from tarnex_zero.networks.frame import to_mover_frame

    folder = games / "new"
    data = records.load_records(folder, with_planes=True)
    window = load_window([folder], validation=0.0)
    planes = np.unpackbits(window.planes, axis=1).reshape(-1, 5, 20, 20).astype(np.float32)
    players = data.players.astype(np.int64)
    np.testing.assert_array_equal(planes, to_mover_frame(data.planes, players))
    np.testing.assert_allclose(window.policies.astype(np.float32), to_mover_frame(data.policies, players),
                               atol=1e-3)
    payoffs = data.payoffs[data.game]
    for j in range(4):
        np.testing.assert_array_equal(window.values[:, j], payoffs[np.arange(len(players)), (players + j) % 4])
    # The mover's home corner is cell 0 once the mover has a piece down, and the legal cells are
    # exactly where the policy may be above 0.
    assert (planes[:, 1, 0, 0] == 1)[data.move >= 20].all()  # every first piece is down by then
    assert ((window.policies > 0) <= (planes[:, 4].reshape(-1, 400) > 0)).all()


def test_the_training_only_targets_are_the_final_board_and_scores_seen_by_each_mover(games):
    """Ownership rows turned back to the board are the final owners relabelled from each mover
    (1 the mover, 2 next, 3 opposite, 4 previous, 0 empty); scores are the final ones, mover first."""
    from tarnex_zero.networks.frame import from_mover_frame
    from tarnex_zero.training import SCORE_SCALE

    folder = games / "new"
    window = load_window([folder], validation=0.0)
    start = 0
    for path in record_files(folder):
        history = records.read_record(path).history
        final = records.replay(history)
        owner = (np.frombuffer(final.board.cells, dtype=np.uint8) & 0x0F).astype(np.int64) - 1
        rows = np.arange(start, start + len(history))
        movers = history[:, 0].astype(np.int64)
        back = from_mover_frame(window.ownership[window.ownership_row[rows]], movers).astype(np.int64)
        want = np.where(owner[None] < 0, 0, 1 + (owner[None] - movers[:, None]) % 4)
        np.testing.assert_array_equal(back, want)
        # In its own frame every mover's home corner, cell 0, ends up the mover's.
        assert (window.ownership[window.ownership_row[rows], 0] == 1).all()
        score = np.asarray(final.score(), dtype=np.float32)
        for j in range(4):
            np.testing.assert_allclose(window.scores[rows, j] * SCORE_SCALE, score[(movers + j) % 4])
        start += len(history)
    assert start == len(window)


@pytest.mark.parametrize("input_format", [1, 2])
def test_training_nearly_memorises_a_small_fixed_set(games, tmp_path, input_format):
    """A real check that planes, masks and targets line up: on one game the policy loss comes down
    to the targets' own entropy and the values to the payoff, and the evaluator built from the
    checkpoint answers the recorded positions (as the native games send them) with the recorded targets."""
    folder = games / "old"
    settings = TrainSettings(data=[folder], out=tmp_path / "t", batch_size=32, steps=160, reuse=1e6, lr=0.01,
                             schedule="constant", weight_decay=0.0, validation=0.0, onnx=False,
                             input_format=input_format, **TINY)
    one = tmp_path / "one"
    one.mkdir()
    first = record_files(folder)[0]
    (one / first.name).write_bytes(first.read_bytes())
    summary = train(dataclasses.replace(settings, data=[one]), echo=lambda line: None)
    last = summary.last_train
    assert summary.steps == 160 and not summary.interrupted
    assert last["policy_loss"] - last["policy_target_entropy"] < 0.2, last
    payoff = records.read_record(first).payoff
    payoff_entropy = -sum(z * np.log(z) for z in payoff if z > 0)  # ln 2 for a shared win
    assert last["value_loss"] - payoff_entropy < 0.05, last
    # The training-only heads learn the one final board and the scores as well.
    # (at the start: ln 5 = 1.61 and about 1 in tens of squares; one cell-by-cell map per mover is
    # not quite learnt in 160 steps)
    assert last["ownership_loss"] < 1.2 and last["score_loss"] < 0.1, last

    from tarnex_zero.networks import make_evaluator

    evaluator = make_evaluator("resnet", checkpoint=summary.checkpoint, threads=2)
    assert evaluator.input_format == input_format
    data = records.load_records(one, with_planes=True)
    history = records.read_record(first).history
    requests = data.planes if input_format == 1 else features.position_features(history[:, 1], input_format)
    logits, values = evaluator.evaluate(requests, history[:, 0])
    assert np.abs(values - data.values).mean() < 0.03
    legal = features.legal_cells(requests) > 0
    targets = data.policies.astype(np.float64)
    assert not (targets * ~legal).any()
    # The evaluator's policy over the legal cells fits the targets nearly as well as the trainer saw
    # it fit them: the cross-entropy over every recorded position is within a few tenths of a nat
    # of the targets' own entropy (a wrong frame, mask or cell order costs several nats). The
    # favourite cell itself is no bound to test: visit fractions of an 8-simulation search tie
    # or nearly tie in many positions, and which of two near-equals wins moves with the last bits
    # of the processor's float kernels.
    z = np.where(legal, logits.astype(np.float64), -np.inf)
    z -= z.max(axis=1, keepdims=True)
    log_policy = np.where(legal, z - np.log(np.exp(z).sum(axis=1, keepdims=True)), 0.0)
    cross_entropy = -(targets * log_policy).sum(axis=1).mean()
    entropy = -(targets * np.log(np.where(targets > 0, targets, 1.0))).sum(axis=1).mean()
    assert cross_entropy - entropy < 0.35, (cross_entropy, entropy)
    # and the target mass of the network's favourite is most of the largest target's mass
    chosen = np.where(legal, logits, -np.inf).argmax(axis=1)
    rows = np.arange(len(chosen))
    assert (targets[rows, chosen] / targets.max(axis=1)).mean() > 0.8


def test_bfloat16_steps_follow_the_float32_ones_of_the_same_seed(games, tmp_path):
    """The bfloat16 path runs the network in bfloat16 (its losses are not float32's to the bit) yet
    keeps float32 weights and the losses of the same batches within bfloat16's rounding."""
    settings = TrainSettings(data=[games / "old"], out=tmp_path / "f32", batch_size=32, steps=20, log_every=1,
                             validate_every=10, validation=0.5, onnx=False, **{**TINY, "blocks": 2},
                             policy_head="conv", global_pool=True)
    logged = {}
    for precision in ("float32", "bfloat16"):
        out = tmp_path / precision
        summary = train(dataclasses.replace(settings, out=out, precision=precision), echo=lambda line: None)
        assert summary.complete and summary.steps == 20
        logged[precision] = [(e["kind"], e["step"], e["loss"]) for e in map(json.loads, (out / "metrics.jsonl")
                                                                                .read_text().splitlines())]
        state = torch.load(out / "checkpoint.pt", weights_only=True)["state_dict"]
        assert {t.dtype for t in state.values() if t.is_floating_point()} == {torch.float32}
    pairs = list(zip(logged["float32"], logged["bfloat16"]))
    assert [a[:2] for a, _ in pairs] == [b[:2] for _, b in pairs] and len(pairs) == 23
    gaps = [abs(a[2] - b[2]) for a, b in pairs]
    assert 0 < max(gaps) < 0.05, gaps


# The network options of train and loop, and what they leave in the checkpoint: its hyper-parameters
# and its input format.
LEVERS = {
    "dense": ([], {"input_format": 2}),
    "format-1": (["--input-format", 1], {}),
    "conv-policy": (["--policy-head", "conv"], {"policy_head": "conv", "policy_channels": 16, "input_format": 2}),
    "global-pool": (["--blocks", 2, "--global-pool"], {"blocks": 2, "global_pool_blocks": [1],
                                                       "global_pool_channels": 2, "input_format": 2}),
    "both": (["--policy-head", "conv", "--global-pool"], {"policy_head": "conv", "policy_channels": 16,
                                                          "global_pool_blocks": [0], "global_pool_channels": 2,
                                                          "input_format": 2}),
}


@pytest.mark.parametrize("lever", LEVERS)
def test_a_checkpoint_trained_in_one_process_plays_in_another(games, tmp_path, lever):
    """... with every input format, policy head and pooling: the network it saves loads as it was
    trained, and PyTorch and ONNX Runtime answer alike."""
    options, hparams = LEVERS[lever]
    out = tmp_path / "net"
    res = cli("train", games / "old", games / "new", "--out", out, "--blocks", 1, "--channels", 8, "--steps", 6,
              "--batch-size", 32, "--threads", 2, "--validation", 0.5, "--no-progress", "--summary-json",
              tmp_path / "s.json", *options)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("train done: step 6 of 6")
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["complete"] and summary["steps"] == 6
    lines = [json.loads(line) for line in (out / "metrics.jsonl").read_text().splitlines()]
    assert {"train", "validation"} <= {e["kind"] for e in lines} and lines[-1]["step"] == 6
    assert (out / "curves.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    from tarnex_zero.networks.resnet import read_checkpoint

    _, frame, data = read_checkpoint(out / "checkpoint.pt")
    assert frame == "mover" and data["format_version"] == 3
    assert data["input_format"] == hparams.get("input_format", 1)  # new networks take format 2 unless told
    assert data["hparams"] == {"blocks": 1, "channels": 8, "value_hidden": 64, "head": "pooled", **hparams}
    from tarnex_zero.networks import make_evaluator

    history = records.read_record(record_files(games / "new")[0]).history
    requests = features.position_features(history[:, 1], data["input_format"]).astype(np.float32)
    if data["input_format"] == 1:
        requests = requests.reshape(-1, 5, 20, 20)
    if importlib.util.find_spec("onnxruntime") is not None:
        want_logits, want_values = make_evaluator("resnet", checkpoint=out / "checkpoint.pt",
                                                  threads=2).evaluate(requests, history[:, 0])
        logits, values = make_evaluator("onnx", checkpoint=out / "checkpoint.pt", threads=2).evaluate(requests,
                                                                                                      history[:, 0])
        np.testing.assert_allclose(logits, want_logits, atol=1e-3, rtol=1e-4)
        np.testing.assert_allclose(values, want_values, atol=1e-5, rtol=1e-4)
    for network in ("resnet", "onnx"):
        if network == "onnx":
            pytest.importorskip("onnxruntime")
        played = tmp_path / f"played-{network}"
        res = cli("selfplay", "--games", 1, "--out", played, "--network", network, "--checkpoint",
                  out / "checkpoint.pt", "--sims-per-move", 2, "--no-progress")
        assert res.returncode == 0, res.stderr
        record = check_record(record_files(played)[0])
        assert record.metadata["network"] == {"name": network, "checksum": data["checksum"]}


def _checkpoint_step(path):
    try:
        return torch.load(path, weights_only=True)["training"]["step"]
    except Exception:
        return -1


def test_a_killed_run_continues_where_it_stopped_and_ends_as_an_unbroken_one(games, tmp_path):
    args = [games / "old", "--blocks", 1, "--channels", 8, "--steps", 30, "--batch-size", 32, "--threads", 2,
            "--no-progress", "--no-onnx", "--save-every", 1, "--validate-every", 10, "--log-every", 5]
    whole = cli("train", *args, "--out", tmp_path / "whole")
    assert whole.returncode == 0, whole.stderr
    broken = tmp_path / "broken"
    proc = subprocess.Popen([sys.executable, "-m", "tarnex_zero", "train", *map(str, args), "--out", str(broken)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while _checkpoint_step(broken / "checkpoint.pt") < 10 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    killed_at = _checkpoint_step(broken / "checkpoint.pt")
    assert 10 <= killed_at < 30, "the run finished before it could be killed"
    again = cli("train", *args, "--out", broken)
    assert again.returncode == 0, again.stderr
    assert f"continuing {broken} at step {killed_at} of 30" in again.stderr
    final = {name: torch.load(tmp_path / name / "checkpoint.pt", weights_only=True) for name in ("whole", "broken")}
    assert final["broken"]["training"]["step"] == 30
    assert final["broken"]["checksum"] == final["whole"]["checksum"]
    steps = [json.loads(line)["step"] for line in (broken / "metrics.jsonl").read_text().splitlines()]
    assert steps == [json.loads(line)["step"] for line in (tmp_path / "whole" / "metrics.jsonl").read_text().splitlines()]


@pytest.mark.parametrize("sig, status, head", [(signal.SIGINT, 130, "Ctrl-C"), (signal.SIGTERM, 143, "SIGTERM")])
def test_a_signal_stops_at_the_end_of_a_step_and_keeps_it(games, tmp_path, sig, status, head):
    out = tmp_path / "c"
    proc = subprocess.Popen([sys.executable, "-m", "tarnex_zero", "train", str(games / "old"), "--out", str(out),
                             "--blocks", "1", "--channels", "8", "--steps", "400", "--reuse", "1000",
                             "--batch-size", "16", "--threads", "2", "--no-progress", "--no-onnx"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while _checkpoint_step(out / "checkpoint.pt") < 3 and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == status, stderr
    assert stdout.startswith(f"train stopped by {head}: step ")
    stopped_at = int(stdout.split("step ")[1].split()[0])
    assert _checkpoint_step(out / "checkpoint.pt") == stopped_at
    assert "run the same command again" in stdout


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--steps", "0"], "--steps must be a whole number of at least 1"),
        (["--lr", "-1"], "--lr must be a number above 0"),
        (["--validation", "1.5"], "--validation must be a number at least 0 and below 1"),
        (["--init", "/nonexistent.pt"], "--init '/nonexistent.pt' is not a file"),
    ],
)
def test_bad_settings_are_refused_with_one_line(games, tmp_path, extra, message):
    res = cli("train", games / "old", "--out", tmp_path / "x", *extra)
    assert res.returncode == 2
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarnex-zero train: error: ") and message in lines[0], lines


def test_missing_folder_and_foreign_checkpoint_refused(games, tmp_path):
    with pytest.raises(TrainError, match="does not exist"):
        train(TrainSettings(data=[tmp_path / "nothing"], out=tmp_path / "o", **TINY))
    (tmp_path / "o").mkdir()
    (tmp_path / "o" / "checkpoint.pt").write_bytes(b"junk")
    with pytest.raises(ValueError, match="is not a tarnex-zero-resnet checkpoint") as info:
        train(TrainSettings(data=[games / "old"], out=tmp_path / "o", **TINY))
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("damage", [b"junk", np.random.default_rng(0).bytes(3000), None])
def test_a_damaged_checkpoint_in_out_is_refused_saying_what_to_do(games, tmp_path, damage):
    out = tmp_path / "o"
    if damage is None:  # a checkpoint cut short, as by a full disk
        train(TrainSettings(data=[games / "old"], out=out, steps=1, onnx=False, **TINY))
        whole = (out / "checkpoint.pt").read_bytes()
        (out / "checkpoint.pt").write_bytes(whole[: len(whole) // 2])
    else:
        out.mkdir()
        (out / "checkpoint.pt").write_bytes(damage)
    res = cli("train", games / "old", "--out", out, "--no-progress")
    assert res.returncode == 2, res.stderr
    (line,) = res.stderr.strip().splitlines()
    assert str(out / "checkpoint.pt") in line and line.endswith("remove it to start afresh in --out, or use another "
                                                                 "--out"), line


@pytest.mark.parametrize("settings, line", [
    (dict(validation=0.05), "train: too few games for a validation split (3 games at --validation 0.05 hold none "
                            "out): the metrics and curves show training only"),
    (dict(validation=0.0), None),  # asked for none: nothing to say
])
def test_a_run_without_a_validation_split_says_so(games, tmp_path, settings, line):
    said = []
    train(TrainSettings(data=[games / "old"], out=tmp_path / "o", steps=1, onnx=False, **settings, **TINY),
          echo=said.append)
    lacks = [s for s in said if "validation split" in s]
    assert lacks == ([line] if line else [])


def test_an_improved_target_on_records_without_roots_says_it_falls_back(games, tmp_path):
    inproc = tmp_path / "inproc"
    res = cli("selfplay", "--games", 1, "--out", inproc, *FAST, "--transport", "inproc")
    assert res.returncode == 0, res.stderr
    said = []
    train(TrainSettings(data=[games / "old", inproc], out=tmp_path / "o", steps=1, onnx=False,
                        policy_target="improved", validation=0.0, **TINY), echo=said.append)
    assert ("train: 1 of 4 games have no search roots (records of --transport inproc or mp, or older ones): their "
            "policy target falls back to the visit fractions") in said
    said.clear()
    train(TrainSettings(data=[games / "old"], out=tmp_path / "o2", steps=1, onnx=False, policy_target="improved",
                        **TINY), echo=said.append)
    assert not [s for s in said if "search roots" in s]


def test_a_larger_steps_continues_a_finished_run_and_a_smaller_one_is_refused(games, tmp_path):
    pytest.importorskip("onnx")
    out, said = tmp_path / "t", []
    base = dict(data=[games / "old"], out=out, batch_size=16, validate_every=2, log_every=1, onnx=True, **TINY)
    first = train(TrainSettings(steps=3, **base), echo=said.append)
    assert (first.steps, first.steps_this_run) == (3, 3)
    onnx_before = (out / "checkpoint.onnx").read_bytes()

    said.clear()
    more = train(TrainSettings(steps=6, **base), echo=said.append)
    assert (more.steps, more.steps_this_run, more.resumed_from) == (6, 3, 3) and more.complete
    assert f"train: {out} had finished its 3 steps; it goes on to 6" in said
    assert torch.load(out / "checkpoint.pt", weights_only=True)["training"]["step"] == 6
    assert [json.loads(line)["step"] for line in (out / "metrics.jsonl").read_text().splitlines()
            if json.loads(line)["kind"] == "train"] == [1, 2, 3, 4, 5, 6]
    assert (out / "checkpoint.onnx").read_bytes() != onnx_before  # exported again, from the network of step 6

    said.clear()
    again = train(TrainSettings(steps=6, **base), echo=said.append)
    assert again.steps_this_run == 0 and f"train: {out} has finished its 6 steps" in said
    with pytest.raises(TrainError, match=r"holds a run at step 6, past --steps 4: give at least --steps 6"):
        train(TrainSettings(steps=4, **base))


def test_a_larger_steps_stays_within_the_reuse_cap(games, tmp_path):
    out, said = tmp_path / "t", []
    base = dict(data=[games / "old"], out=out, batch_size=16, reuse=0.1, onnx=False, **TINY)
    window = load_window([games / "old"], validation=0.05)
    bound = max(1, int(0.1 * window.train / 16))
    assert bound >= 3, "the fixture's window is too small for this test"
    train(TrainSettings(steps=bound - 1, **base))
    more = train(TrainSettings(steps=10 * bound, **base), echo=said.append)
    assert (more.steps, more.steps_this_run) == (bound, 1)
    assert any(f"it goes on to {bound} (at most {bound}, so that no position is used more than 0.1 times" in line
               for line in said), said
    said.clear()
    train(TrainSettings(steps=10 * bound, **base), echo=said.append)
    assert f"train: {out} stays at {bound} steps instead of --steps {10 * bound}" in said[0]


def test_the_policy_target_is_checked_and_a_continued_run_keeps_its_own(games, tmp_path):
    with pytest.raises(TrainError, match="--policy-target must be one of visits, improved, not 'best'"):
        train(TrainSettings(data=[games / "old"], out=tmp_path / "x", policy_target="best", **TINY))
    out = tmp_path / "improved"
    train(TrainSettings(data=[games / "old"], out=out, steps=2, policy_target="improved", **TINY))
    with pytest.raises(TrainError, match="policy-target 'improved', not 'visits'"):
        train(TrainSettings(data=[games / "old"], out=out, steps=3, **TINY))
    out = tmp_path / "conv"
    train(TrainSettings(data=[games / "old"], out=out, steps=2, policy_head="conv", onnx=False, **TINY))
    with pytest.raises(TrainError, match="policy-head 'conv', not 'dense'"):
        train(TrainSettings(data=[games / "old"], out=out, steps=3, onnx=False, **TINY))
    # A run saved before the setting existed trained on the visit fractions, and continues so.
    out = tmp_path / "older"
    train(TrainSettings(data=[games / "old"], out=out, steps=2, onnx=False, **TINY))
    data = torch.load(out / "checkpoint.pt", map_location="cpu", weights_only=True)
    del data["training"]["settings"]["policy_target"]
    torch.save(data, out / "checkpoint.pt")
    assert train(TrainSettings(data=[games / "old"], out=out, steps=3, onnx=False, **TINY)).steps == 3


def _folder_of(games, tmp_path, good, bad):
    """A folder with the first ``good`` records of 'old' and ``bad`` files of random bytes named as
    the records after them."""
    folder = tmp_path / f"mixed-{good}-{bad}"
    folder.mkdir()
    for path in record_files(games / "old")[:good]:
        (folder / path.name).write_bytes(path.read_bytes())
    rng = np.random.default_rng(0)
    for index in range(good, good + bad):
        (folder / f"game-{index:06d}.npz").write_bytes(rng.bytes(3000))
    return folder


@pytest.mark.parametrize(
    "good, bad, extra, message",
    [
        (3, 1, [], "1 of 4 record files are unreadable (game-000003.npz: unreadable: not an .npz archive), "
                   "more than a share of 0.1; --max-unreadable 1 trains on the others"),
        (0, 2, ["--max-unreadable", "0.9"], "every record file in"),
        (0, 2, ["--max-unreadable", "1"], "no readable records in"),
    ],
    ids=["share", "a-whole-folder", "nothing-readable"],
)
def test_unreadable_records_refuse_training_beyond_a_share(games, tmp_path, good, bad, extra, message):
    folder = _folder_of(games, tmp_path, good, bad)
    res = cli("train", folder, "--out", tmp_path / "x", *extra, "--no-progress")
    lines = res.stderr.strip().splitlines()
    assert res.returncode == 2 and len(lines) == 1 and message in lines[0], res.stderr
    assert not (tmp_path / "x" / "checkpoint.pt").exists()


def test_training_says_which_records_it_skipped(games, tmp_path):
    """A run that goes on past unreadable records says how many it skipped and why, on its summary
    and in --summary-json; the window takes the readable games (and an older one in place of a
    newer unreadable one)."""
    folder = _folder_of(games, tmp_path, 3, 1)
    res = cli("train", folder, "--out", tmp_path / "x", "--max-unreadable", "0.5", "--blocks", 1, "--channels", 8,
              "--steps", 2, "--batch-size", 16, "--threads", 2, "--no-onnx", "--no-progress",
              "--summary-json", tmp_path / "s.json")
    assert res.returncode == 0, res.stderr
    bad = folder / "game-000003.npz"
    assert f"  1 unreadable record file skipped (first: {bad}: unreadable: not an .npz archive)" in res.stdout
    data = json.loads((tmp_path / "s.json").read_text())
    assert data["skipped"] == [{"file": str(bad), "reason": "unreadable: not an .npz archive"}]
    window = load_window([folder], window_min=1, window_max=1, growth=0.0, validation=0.0)
    assert window.files == [(str(folder), "game-000002.npz")]
    assert [name for _, name in load_window([folder], validation=0.0, max_unreadable=0.5).files] == [
        "game-000000.npz", "game-000001.npz", "game-000002.npz"]


def test_a_link_is_one_game_in_the_window(games, tmp_path):
    """A record reached under two names, in one folder or in two, is trained on once."""
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir(), two.mkdir()
    first = record_files(games / "old")[0]
    (one / first.name).write_bytes(first.read_bytes())
    (one / "game-000001.npz").symlink_to(one / first.name)
    (two / first.name).symlink_to(one / first.name)
    window = load_window([one, two], validation=0.0)
    assert window.files == [(str(one), first.name)]
    assert sorted(Path(f).name for f, _ in window.skipped) == ["game-000000.npz", "game-000001.npz"]


def test_a_record_file_given_for_a_folder_is_named_as_a_file(games, tmp_path):
    record = record_files(games / "old")[0]
    res = cli("train", record, "--out", tmp_path / "x")
    assert res.returncode == 2
    assert res.stderr.strip() == (f"tarnex-zero train: error: {str(record)!r} is a file; give the folder of records "
                                  f"it is in ({str(record.parent)!r}): training takes folders of self-play records")


def test_a_run_removes_the_temporaries_of_its_killed_checkpoint_writes(games, tmp_path):
    """A kill in the middle of writing the checkpoint leaves its temporary file (named after the
    writing process); the next run in the folder removes those whose writer is gone, and only those."""
    out = tmp_path / "t"
    out.mkdir()
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    dead = out / f".checkpoint.pt.{child.pid}.k2x9q0ab.tmp"
    dead.write_bytes(bytes(100_000))
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        live = out / f".checkpoint.pt.{sleeper.pid}.m3y8r1cd.tmp"
        live.write_bytes(b"being written")
        train(TrainSettings(data=[games / "new"], out=out, steps=1, batch_size=16, onnx=False, **TINY),
              echo=lambda line: None)
        assert not dead.exists() and live.exists()
        assert (out / "checkpoint.pt").is_file()
    finally:
        sleeper.kill()
        sleeper.wait()


def test_a_short_run_logs_its_first_step_and_its_curves_show_every_point(games, tmp_path):
    """Three steps at the default --log-every and --validate-every: the metrics start at step 1, and
    the curves mark each of the few points on whole-numbered steps."""
    out = tmp_path / "short"
    train(TrainSettings(data=[games / "old", games / "new"], out=out, steps=3, batch_size=16, validation=0.5,
                        onnx=False, **TINY))
    entries = [json.loads(line) for line in (out / "metrics.jsonl").read_text().splitlines()]
    assert [(e["step"], e["kind"]) for e in entries] == [(1, "train"), (1, "validation"), (3, "train"),
                                                         (3, "validation")]
    from tarnex_zero.training import curves_figure

    for shown in (entries, entries[:2]):  # and a run of one logged step
        fig = curves_figure(shown)
        for ax in fig.axes:
            assert {line.get_label() for line in ax.get_lines()} == {"train", "validation"}
            for line in ax.get_lines():
                assert line.get_marker() not in (None, "None", "", " "), (ax.get_title(), line.get_label())
            ticks = [t for t in ax.get_xticks() if ax.get_xlim()[0] <= t <= ax.get_xlim()[1]]
            assert ticks and all(float(t).is_integer() for t in ticks), ticks


# -- numbers that are not numbers ---------------------------------------------------------------

def _spoilt_copy(games, tmp_path):
    """The records of 'old' with the policies of the last one scaled by 1e30 (finite, and no visit
    fractions): a loss over them is NaN."""
    folder = tmp_path / "spoilt"
    folder.mkdir()
    files = record_files(games / "old")
    for path in files:
        (folder / path.name).write_bytes(path.read_bytes())
    last = folder / files[-1].name
    with np.load(last) as data:
        arrays = {key: data[key] for key in data.files}
    arrays["policies"] = arrays["policies"] * np.float32(1e30)
    np.savez_compressed(last, **arrays)
    return folder, last


@pytest.mark.parametrize("validation", ["0", "0.5"])
def test_a_record_of_nonsense_is_skipped_and_training_goes_on_with_the_others(games, tmp_path, validation):
    folder, bad = _spoilt_copy(games, tmp_path)
    base = ["train", folder, "--out", tmp_path / "x", "--blocks", 1, "--channels", 8, "--steps", 3, "--batch-size",
            16, "--threads", 2, "--no-onnx", "--no-progress", "--validation", validation]
    refused = cli(*base)
    assert refused.returncode == 2 and f"1 of 3 record files are unreadable ({bad.name}: policies: " in refused.stderr
    res = cli(*base, "--max-unreadable", "0.5")
    assert res.returncode == 0, res.stderr
    assert f"1 unreadable record file skipped (first: {bad}: policies: " in res.stdout
    from tarnex_zero.networks.resnet import read_checkpoint, non_finite_tensors

    assert non_finite_tensors(read_checkpoint(tmp_path / "x" / "checkpoint.pt")[2]["state_dict"]) == []


@pytest.fixture(scope="module")
def overflowing(tmp_path_factory):
    """A checkpoint of finite weights so large that every loss over them is NaN."""
    from tarnex_zero.networks import make_evaluator, save_checkpoint

    evaluator = make_evaluator("resnet", blocks=1, channels=8, seed=1, threads=1)
    with torch.no_grad():
        for p in evaluator.model.parameters():
            p.fill_(1e30)
    path = tmp_path_factory.mktemp("overflowing") / "huge.pt"
    save_checkpoint(evaluator, path)
    return path


@pytest.mark.parametrize("validation", ["0", "0.5"])
def test_training_stops_at_the_first_loss_that_is_not_finite_with_one_line(games, tmp_path, overflowing, validation):
    out = tmp_path / "x"
    res = cli("train", games / "old", "--out", out, "--init", overflowing, "--steps", 3, "--batch-size", 16,
              "--threads", 2, "--no-progress", "--validation", validation, "--summary-json", tmp_path / "s.json")
    assert res.returncode == 1 and "Traceback" not in res.stderr, res.stderr
    errors = [line for line in res.stderr.splitlines() if "error" in line]
    assert errors == ["tarnex-zero train: error: the loss of step 1 is nan: training stopped there (the checkpoint "
                      "holds step 0)"], res.stderr
    assert res.stdout.startswith("train failed: step 0 of 3") and "run the same command again" not in res.stdout
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["diverged"] and not summary["complete"]
    assert not (out / "checkpoint.onnx").exists()
    assert [json.loads(line) for line in (out / "metrics.jsonl").read_text().splitlines()] == []


def test_a_checkpoint_of_weights_that_are_not_finite_is_never_written_nor_loaded(games, tmp_path):
    from tarnex_zero.networks import make_evaluator, save_checkpoint
    from tarnex_zero.networks.resnet import checkpoint_dict

    evaluator = make_evaluator("resnet", blocks=1, channels=8, seed=1, threads=1)
    with torch.no_grad():
        next(evaluator.model.parameters()).view(-1)[0] = float("inf")
    with pytest.raises(ValueError, match=r"the network's weights are not finite \(1 tensor, first: .*\): no checkpoint "
                                         r"written to '.*never.pt'"):
        save_checkpoint(evaluator, tmp_path / "never.pt")
    assert not (tmp_path / "never.pt").exists()
    crafted = tmp_path / "crafted.pt"  # as another program could have written it
    torch.save(checkpoint_dict(evaluator.model), crafted)
    message = f"checkpoint {str(crafted)!r} holds 1 tensor with NaN or infinite numbers"
    for args in (["selfplay", "--checkpoint", crafted, "--games", 1, "--out", tmp_path / "p", "--no-progress"],
                 ["train", games / "old", "--out", tmp_path / "t", "--init", crafted, "--no-progress"]):
        res = cli(*args)
        lines = res.stderr.strip().splitlines()
        assert res.returncode == 2 and len(lines) == 1 and message in lines[0], res.stderr
    assert not (tmp_path / "t" / "checkpoint.pt").exists()


@pytest.mark.parametrize("newest", [None, 1], ids=["every-game", "newest-position"])
def test_worker_processes_read_the_window_the_serial_read_does(games, tmp_path, monkeypatch, newest):
    """Many record files are read by worker processes: the same window, the same skipped files,
    the same stop once the window is full."""
    from tarnex_zero.training import window as window_module

    folders = [games / "new", _folder_of(games, tmp_path, 3, 1)]
    cap = {} if newest is None else {"window_min": newest, "window_max": newest, "growth": 0.0}
    serial = load_window(folders, validation=0.3, policy_target="improved", **cap)
    monkeypatch.setattr(window_module, "_PARALLEL_FROM", 1)
    monkeypatch.setattr(window_module, "_CHUNK", 2)
    parallel = load_window(folders, validation=0.3, policy_target="improved", **cap)
    for field in dataclasses.fields(serial):
        mine, theirs = getattr(parallel, field.name), getattr(serial, field.name)
        if isinstance(mine, np.ndarray):
            np.testing.assert_array_equal(mine, theirs, err_msg=field.name)
        else:
            assert mine == theirs, field.name
    assert serial.skipped and len(serial.files) == (5 if newest is None else 1)
