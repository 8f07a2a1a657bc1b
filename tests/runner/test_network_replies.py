"""What a network answers: a reply with NaN or an infinity (or logits too far apart for a softmax, or
a value no payoff is near) fails that network, naming it, on every way games are played and in the
search of one position; an evaluator is called the way it
is written (evaluate(planes) or evaluate(planes, players)), served from a host thread or not."""

import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from runner_helpers import FAST, cli, only_complete_records
from tarnex_zero.inference.host import HostedEvaluator, NetworkHost
from tarnex_zero.inference.transport import Transport
from tarnex_zero.play import GameOrder, NetworkFailed, SearchSettings, play_all
from tarnex_zero.play.native import NativeDriver, play_games

SEARCH = SearchSettings(sims_per_move=4)


class Odd:
    """Answers zero logits and equal values, except for the numbers `fill` puts in."""

    name, checksum = "odd", "0dd" * 20

    def __init__(self, fill):
        self.fill = fill
        self.batches = 0

    def evaluate(self, planes):
        self.batches += 1
        logits = np.zeros((len(planes), 400), np.float32)
        values = np.full((len(planes), 4), 0.25, np.float32)
        self.fill(logits, values)
        return logits, values


class OddInMoverFrame(Odd):
    """Odd as a network in the mover's frame that offers its bare run, as an ONNX network does: its
    batches come turned and its replies are turned back and checked in C++."""

    def mover_frame_run(self, requests):
        return self.evaluate(requests)


def at(where, column, number):
    def fill(logits, values):
        (logits if where == "logits" else values)[:, column] = number
    return fill


def spread(logits, values):
    logits[:, ::2], logits[:, 1::2] = 3e38, -3e38


UNUSABLE = [
    (at("logits", 7, np.nan), "answered NaN among its logits"),
    (at("logits", 7, np.inf), "answered +inf among its logits"),
    (at("logits", 7, -np.inf), "answered -inf among its logits"),
    (spread, "answered logits from -3e+38 to 3e+38, beyond what a softmax over them can hold"),
    (at("values", 2, np.nan), "answered NaN among its values"),
    (at("values", 0, np.inf), "answered +inf among its values"),
    (at("values", 3, -np.inf), "answered -inf among its values"),
    (at("values", 1, 2.5e36), "answered the value 2.5e+36, beyond +-100 for a payoff in [0, 1]"),
    (at("values", 0, -101.0), "answered the value -101, beyond +-100 for a payoff in [0, 1]"),
]


@pytest.mark.parametrize("network", [Odd, OddInMoverFrame])
@pytest.mark.parametrize("cache_mb", [0, 1])
@pytest.mark.parametrize("fill, message", UNUSABLE)
def test_an_unusable_reply_fails_the_network_naming_it(fill, message, cache_mb, network):
    with pytest.raises(NetworkFailed, match=re.escape("a network failed: ValueError: the network odd 0dd0dd0dd0dd "
                                                      + message + " (row 0 of a batch of ")):
        play_games([network(fill)], [(0, 0, 0, 0)] * 2, SEARCH, threads=2, cache_mb=cache_mb, game_seed=1)


def test_large_logits_a_softmax_holds_are_a_network_s_own_business():
    # One cell at 3e38 and the rest at 0 (or every cell at -3e38) is a sure pick, not an overflow.
    for fill in (at("logits", slice(None, None, 3), 3e38), at("logits", slice(None), -3e38)):
        game, = play_games([Odd(fill)], [(0, 0, 0, 0)], SEARCH, threads=1, cache_mb=0, game_seed=1)
        assert game.moves > 0 and np.isfinite(game.policies).all() and np.isfinite(game.roots.priors).all()


def test_an_unusable_network_in_a_match_is_named_and_the_other_is_not():
    good, bad = Odd(lambda logits, values: None), Odd(at("values", 1, np.nan))
    bad.name = "the-bad-one"
    with pytest.raises(NetworkFailed, match="the network the-bad-one 0dd0dd0dd0dd answered NaN among its values"):
        play_games([good, bad], [(0, 1, 0, 1), (1, 0, 1, 0)], SEARCH, threads=2, cache_mb=0, game_seed=1)


class Replies:
    """Answers reply(batch size), through evaluate or, in the mover's frame, its bare run."""

    name, checksum = "hostile", "ba5" * 20

    def __init__(self, reply, bare=False):
        self.reply = reply
        if bare:
            self.mover_frame_run = self.evaluate

    def evaluate(self, planes):
        return self.reply(len(planes))


ZEROS, QUARTER = np.zeros((1, 400), np.float32), np.full((1, 4), 0.25, np.float32)
HOSTILE = [
    (lambda n: (np.full((n, 400), np.nan, np.float32), np.full((n, 4), np.nan, np.float32)),
     "answered NaN among its logits (row 0 of a batch of 1)"),
    (lambda n: (ZEROS, QUARTER * 1e37),
     "answered the value 2.5e+36, beyond +-100 for a payoff in [0, 1] (row 0 of a batch of 1)"),
    (lambda n: None, "replied a NoneType, not a pair (logits, values)"),
    (lambda n: (ZEROS, QUARTER, QUARTER), "replied a tuple of 3, not a pair (logits, values)"),
    (lambda n: ("many", QUARTER), "replied logits that are not numbers (a str)"),
    (lambda n: (ZEROS, QUARTER + 1j), "replied values that are not numbers (a ndarray)"),
    (lambda n: (ZEROS, np.full((1, 3), 0.25)),
     "returned logits (1, 400) and values (1, 3) for a batch of 1; expected (1, 400) and (1, 4)"),
]


@pytest.mark.parametrize("reply, message", HOSTILE)
def test_a_bare_run_s_reply_is_checked_as_every_reply(reply, message):
    with pytest.raises(NetworkFailed, match=re.escape(f"a network failed: ValueError: the network hostile "
                                                      f"ba5ba5ba5ba5 {message}")):
        play_games([Replies(reply, bare=True)], [(0, 0, 0, 0)], SEARCH, threads=1, cache_mb=0, game_seed=1)


def test_a_bare_run_s_flat_rows_for_one_position_are_as_good_as_a_batch_of_one():
    games = play_games([Replies(lambda n: (ZEROS[0], QUARTER[0]), bare=True)], [(0, 0, 0, 0)], SEARCH, threads=1,
                       in_flight=1, cache_mb=0, game_seed=1)
    assert games[0].moves > 0


def test_the_search_of_one_position_checks_replies_as_the_games_do():
    from tarnex_zero.play.native import search_position

    for reply, message in HOSTILE:
        with pytest.raises(RuntimeError) as info:
            search_position([], SEARCH, Replies(reply), seed=1)
        assert str(info.value) == ("the network failed on this position: ValueError: the network hostile "
                                   f"ba5ba5ba5ba5 {message}")
    # A reply of flat rows (400,) and (4,) for the one position is as good as (1, 400) and (1, 4).
    found = search_position([], SEARCH, Replies(lambda n: (ZEROS[0], QUARTER[0])), seed=1)
    assert found.value == 0.25 and found.root_visits == SEARCH.sims_per_move


HUGE_SCRIPT = """
import sys
import numpy as np
from tarnex_zero.networks import make_evaluator
from tarnex_zero.play import SearchSettings
from tarnex_zero.selfplay import RunFailed, RunSettings, run_selfplay

uniform = make_evaluator("uniform")

class Huge:
    name, checksum = "huge", "1e37" * 16
    def evaluate(self, planes):
        logits, values = uniform.evaluate(planes)
        return logits * np.float32(1e37), values * np.float32(1e37)

settings = RunSettings(games=2, in_flight=2, transport=sys.argv[1], out=sys.argv[2], progress=False,
                       search=SearchSettings(sims_per_move=4))
try:
    run_selfplay(settings, evaluator=Huge())
except RunFailed as exc:
    print("RunFailed:", exc)
    sys.exit(1)
print("no failure")
"""


@pytest.mark.parametrize("transport", ["native", "inproc", "mp"])
def test_a_huge_but_finite_network_fails_on_every_transport(tmp_path, transport):
    out = tmp_path / "run"
    res = subprocess.run([sys.executable, "-c", HUGE_SCRIPT, transport, str(out)], capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert ("RunFailed: the inference server failed: ValueError: the network huge 1e371e371e37 answered the value "
            "2.5e+36, beyond +-100 for a payoff in [0, 1] (row 0 of a batch of ") in res.stdout, res.stdout
    assert only_complete_records(out) == set()


# -- where replies are copied into the exchange ------------------------------------------------

def _planes():
    return [[0.0] * 400 for _ in range(5)]


@pytest.mark.parametrize("where, number", [("logits", np.nan), ("logits", np.inf), ("values", -np.inf),
                                           ("values", np.nan)])
def test_the_transport_refuses_unusable_replies_and_delivers_none_of_the_batch(where, number):
    transport = Transport(2)
    pipes = [transport.pipe(i) for i in range(2)]
    for i in range(2):
        transport.put((i, _planes()))
    ids, _, generations = transport.next_batch(2, 0.0, 1.0)
    logits, values = np.zeros((2, 400), np.float32), np.full((2, 4), 0.25, np.float32)
    (logits if where == "logits" else values)[1, 3] = number
    with pytest.raises(ValueError, match=f"replies must be finite: the {where} of row 1 hold"):
        transport.send_replies(ids, logits, values, generations)
    assert transport.queued == 0
    (logits if where == "logits" else values)[1, 3] = 0.0 if where == "logits" else 0.25
    transport.send_replies(ids, logits, values, generations)  # the same rows, now good, are delivered
    for pipe in pipes:
        got_logits, got_values = pipe.recv()
        assert np.isfinite(got_logits).all() and (got_values == 0.25).all()
        pipe.close()
    transport.close("done")


@pytest.mark.parametrize("where", ["logits", "values"])
def test_the_native_source_refuses_unusable_replies(where):
    driver = NativeDriver([Odd(lambda logits, values: None)], SEARCH, in_flight=1, threads=1, cache_mb=0)
    source = driver._runner.source(0)  # the servers are not started: this test serves the batch itself
    try:
        driver._runner.start([(0, (0, 0, 0, 0), 1)], False)
        ids, _, generations, _ = source.next_batch(1, 0.0, 10.0)
        assert len(ids) == 1
        logits, values = np.zeros((1, 400), np.float32), np.full((1, 4), 0.25, np.float32)
        (logits if where == "logits" else values)[0, 1] = np.nan
        with pytest.raises(ValueError, match=f"replies must be finite: the {where} of row 0 hold NaN"):
            source.send_replies(ids, logits, values, generations)
    finally:
        driver.close()


# -- the commands, with a checkpoint that answers NaN ---------------------------------------------

@pytest.fixture(scope="module")
def nan_checkpoint(tmp_path_factory):
    """A network whose weights are finite (a checkpoint of NaN weights is never written or loaded)
    but so large that its layers overflow: it answers NaN."""
    torch = pytest.importorskip("torch")
    from tarnex_zero.networks import make_evaluator, save_checkpoint

    evaluator = make_evaluator("resnet", blocks=1, channels=8, seed=1, threads=1)
    with torch.no_grad():
        for p in evaluator.model.parameters():
            p.fill_(1e30)
    evaluator.refresh()
    path = tmp_path_factory.mktemp("nan") / "nan.pt"
    save_checkpoint(evaluator, path)
    return path


@pytest.mark.parametrize("transport", ["native", "inproc", "mp"])
def test_selfplay_with_a_nan_network_fails_with_one_line_naming_it(nan_checkpoint, tmp_path, transport):
    out = tmp_path / "run"
    res = cli("selfplay", "--checkpoint", nan_checkpoint, "--games", 2, "--in-flight", 2, "--transport", transport,
              "--out", out, *FAST[2:])
    assert res.returncode == 1, res.stderr
    errors = [line for line in res.stderr.splitlines() if "error" in line]
    assert errors == [f"tarnex-zero selfplay: error: the inference server failed: ValueError: the network resnet "
                      f"{str(nan_checkpoint)!r} answered NaN among its logits (row 0 of a batch of 1)"], res.stderr
    assert "selfplay failed: 0 games played" in res.stdout
    assert only_complete_records(out) == set()


@pytest.mark.parametrize("players", [["greedy", "NAN"], ["NAN", "uniform@2", "greedy", "random"]])
def test_the_arena_fails_a_nan_network_with_one_line_naming_it(nan_checkpoint, tmp_path, players):
    json_path = tmp_path / "result.json"
    res = cli("arena", *[f"{nan_checkpoint}@2" if p == "NAN" else p for p in players], "--games", 8, "--in-flight",
              4, "--threads", 2, "--no-progress", "--json", json_path)
    assert res.returncode == 1, res.stdout + res.stderr
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        f"tarnex-zero arena: error: a network failed: ValueError: the network resnet {str(nan_checkpoint)!r} "
        "answered NaN among its logits (row 0 of a batch of "), res.stderr
    assert not json_path.exists()  # no share is reported for it


def test_the_loop_fails_a_generation_whose_candidate_answers_nan(nan_checkpoint, tmp_path):
    from tarnex_zero.loop import Loop, LoopSettings

    def train_stage(loop, data, out, init):  # a training that diverged: its checkpoint is NaN throughout
        out.mkdir(parents=True, exist_ok=True)
        (out / "checkpoint.pt").write_bytes(nan_checkpoint.read_bytes())

    settings = LoopSettings(out=tmp_path / "loop", generations=1, games=2, sims=2, gate_games=8, anchor_games=8, in_flight=2,
                            threads=2, progress=False)
    with pytest.raises(Exception, match=r"the network resnet '.*gen-0001/train/checkpoint.pt' answered NaN") as info:
        Loop(settings, train_stage=train_stage, log=lambda line: None).run()
    assert len(str(info.value).splitlines()) == 1


# -- how an evaluator is called -------------------------------------------------------------------

class OneArgument:
    name, checksum = "one", "1" * 64

    def evaluate(self, planes):
        return np.zeros((len(planes), 400), np.float32), np.full((len(planes), 4), 0.25, np.float32)


class WithPlayers:
    name, checksum = "two", "2" * 64

    def __init__(self):
        self.players = []

    def evaluate(self, planes, players):
        self.players.extend(np.asarray(players).tolist())
        return np.zeros((len(planes), 400), np.float32), np.full((len(planes), 4), 0.25, np.float32)


@pytest.mark.parametrize("hosted", [False, True])
@pytest.mark.parametrize("make", [OneArgument, WithPlayers])
def test_play_games_calls_an_evaluator_as_it_is_written(make, hosted):
    evaluator = make()
    host = NetworkHost("test-network") if hosted else None
    try:
        network = HostedEvaluator(evaluator, host) if hosted else evaluator
        games = play_games([network], [(0, 0, 0, 0)] * 2, SEARCH, threads=2, cache_mb=0, game_seed=3)
    finally:
        if host is not None:
            host.close(wait=5.0)
    assert [g.moves > 0 for g in games] == [True, True]
    if make is WithPlayers:  # every player to move came with the planes
        assert set(evaluator.players) == {0, 1, 2, 3}


# -- calls back into the server from inside evaluate --------------------------------------------

class Reentrant:
    """Calls `call(server)` from inside its first evaluate; answers uniformly."""

    name, checksum = "reentrant", "e" * 64

    def __init__(self, call):
        self.call, self.server = call, None

    def evaluate(self, planes):
        call, self.call = self.call, None
        if call is not None:
            call(self.server)
        return np.zeros((len(planes), 400), np.float32), np.full((len(planes), 4), 0.25, np.float32)


class ReentrantInMoverFrame(Reentrant):
    """Reentrant with a bare run in the mover's frame."""

    def mover_frame_run(self, requests):
        return self.evaluate(requests)


REENTRANT = [
    (lambda server: server.set_evaluator(OneArgument()), "set_evaluator was called from inside the network's evaluate"),
    (lambda server: server.serve(np.zeros((1, 5, 20, 20), np.float32)),
     "serve was called from inside the network's evaluate"),
    (lambda server: server.source.next_batch(4, 0.0, 0.5),
     "a batch was taken from the inference server's source from inside the network's evaluate"),
]


@pytest.mark.parametrize("hosted, make", [(False, Reentrant), (True, Reentrant), (False, ReentrantInMoverFrame)],
                         ids=["direct", "hosted", "bare-run"])
@pytest.mark.parametrize("call, message", REENTRANT)
def test_a_call_back_into_the_server_from_inside_evaluate_fails_the_network_instead_of_hanging(call, message, hosted,
                                                                                                make):
    evaluator = make(call)
    host = NetworkHost("test-network") if hosted else None
    try:
        network = HostedEvaluator(evaluator, host) if hosted else evaluator
        # One pipeline, whose one server is the one called back into; batches of 2 of its 4 games, so
        # that requests wait in the source while the network evaluates a batch.
        driver = NativeDriver([network], SEARCH, in_flight=4, threads=1, cache_mb=0, batch_size=2)
        evaluator.server, = driver.servers
        with pytest.raises(NetworkFailed, match=re.escape(message)):
            play_all(driver, [GameOrder(i, seed=i) for i in range(4)], timeout=30)
    finally:
        if host is not None:
            host.close(wait=5.0)


@pytest.mark.parametrize("make_first", [Odd, OddInMoverFrame])
def test_set_evaluator_from_another_thread_still_waits_for_the_batch_and_then_serves(make_first):
    first, second = make_first(lambda logits, values: None), OneArgument()
    driver = NativeDriver([first], SEARCH, in_flight=2, threads=1, cache_mb=0)
    server, = driver.servers

    def swap_once(logits, values):
        if first.batches == 5:
            threading.Thread(target=server.set_evaluator, args=(second,)).start()  # waits for this batch

    first.fill = swap_once
    games = play_all(driver, [GameOrder(i, seed=i) for i in range(2)], timeout=60)
    assert all(g.moves > 0 for g in games) and server.evaluator is second
