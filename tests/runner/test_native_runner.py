"""Native games: legal records, reproducible seeds, a network per seat, failures and stops without a hang."""
import collections
import hashlib
import sys
import threading
import time

import numpy as np
import pytest
import tarnex

from runner_helpers import FAST, check_record, cli, only_complete_records, record_files, summary
from tarnex_zero.networks import UniformEvaluator
from tarnex_zero.play import FinishedGame, NetworkFailed, SearchSettings, StoppedGame, native
from tarnex_zero.play.driver import GameOrder, play_all

FEW = SearchSettings(sims_per_move=3)


class RuleNetwork:
    """Deterministic and row by row: the reply depends on the planes only (and on the offset)."""

    name, checksum = "rule", "2" * 64

    def __init__(self, offset=0.0, fail_after=None):
        self.offset = offset
        self.fail_after = fail_after
        self.batches = 0
        self.received = collections.Counter()
        self.players = {}  # planes -> the players to move sent with them
        self.rows = 0
        self.lock = threading.Lock()

    def evaluate(self, planes, players=None):
        self.batches += 1
        if self.fail_after is not None and self.batches > self.fail_after:
            raise RuntimeError("the network exploded")
        flat = np.asarray(planes, np.float32).reshape(len(planes), 5, 400)
        assert players is not None and players.shape == (len(flat),), "native requests carry the player to move"
        with self.lock:
            self.rows += len(flat)
            for row, player in zip(flat, players.tolist()):
                key = np.packbits(row.astype(bool)).tobytes()
                self.received[key] += 1
                self.players.setdefault(key, set()).add(player)
        cells = np.arange(400, dtype=np.float32)
        logits = np.sin(cells * (1.0 + self.offset) + flat[:, 1, :] * 3.0 + flat[:, 0, :]) * 2.0
        own = flat[:, 1, :].sum(axis=1, keepdims=True)
        values = np.concatenate([own + 1, own + 2 + self.offset, own + 3, own + 4], axis=1)
        return logits.astype(np.float32), (values / values.sum(axis=1, keepdims=True)).astype(np.float32)


def key_of(planes):
    return np.packbits(np.asarray(planes, np.float32).reshape(5, 400).astype(bool)).tobytes()


def arrays(games):
    return [(g.index, g.history.tobytes(), g.policies.tobytes(), g.payoff.tobytes(), g.scores.tobytes()) for g in games]


def check_game(game):
    """Replays a native game in tarnex: legal moves by the player to move, visits only on legal cells, policy
    rows that sum to 1, payoff and scores as the engine's."""
    replay = tarnex.Game()
    assert game.history.dtype == np.int32 and game.policies.shape == (len(game.history), 400)
    for move, (player, cell) in enumerate(game.history.tolist()):
        assert replay.current_player == player
        legal = set(replay.legal_tiles())
        assert cell in legal
        row = game.policies[move]
        assert set(np.flatnonzero(row).tolist()) <= legal
        assert abs(float(row.sum()) - 1.0) < 1e-5
        replay.apply(cell)
    assert replay.over
    assert game.scores.tolist() == list(replay.score())
    assert game.payoff.tolist() == list(replay.payoff())


def test_native_runs_write_records_that_replay_legally(tmp_path):
    out = tmp_path / "run"
    res = cli("selfplay", "--games", 3, "--in-flight", 2, "--threads", 2, "--transport", "native", "--out", out,
              "--summary-json", tmp_path / "s.json", *FAST)
    assert res.returncode == 0, res.stderr
    assert only_complete_records(out) == {0, 1, 2}
    for path in record_files(out):
        check_record(path)
    s = summary(tmp_path / "s.json")
    assert s["transport"] == "native" and s["finished"] == 3 and s["complete"]
    assert s["evaluations"] == s["network_evaluations"] + s["cache_hits"] > s["moves"] > 0


def test_games_follow_the_rules_with_a_network_that_has_preferences():
    games = native.play_games([RuleNetwork()], [(0, 0, 0, 0)] * 3, FEW, threads=2, in_flight=3, game_seed=1)
    assert [g.index for g in games] == [0, 1, 2]
    for g in games:
        check_game(g)


@pytest.mark.parametrize("other", [
    dict(cache_mb=0),                      # the cache never changes a result
    dict(threads=1, in_flight=1),          # nor do the threads and the games in flight
    dict(threads=3, in_flight=4, cache_mb=1),
])
def test_the_same_game_seed_gives_the_same_records(other):
    base = dict(threads=2, in_flight=2)
    seats = [(0, 0, 0, 0)] * 4
    first = native.play_games([RuleNetwork()], seats, FEW, game_seed=11, **base)
    again = native.play_games([RuleNetwork()], seats, FEW, game_seed=11, **{**base, **other})
    assert arrays(first) == arrays(again)
    different = native.play_games([RuleNetwork()], seats[:1], FEW, game_seed=12, **base)
    assert arrays(different)[0][1:] != arrays(first)[0][1:]


def test_the_cli_game_seed_reproduces_a_run(tmp_path):
    runs = []
    for name in ("a", "b"):
        out = tmp_path / name
        res = cli("selfplay", "--games", 2, "--in-flight", 2, "--game-seed", 7, "--out", out, *FAST)
        assert res.returncode == 0, res.stderr
        runs.append([np.load(p)["policies"].tobytes() + np.load(p)["history"].tobytes() for p in record_files(out)])
    assert runs[0] == runs[1]


def test_each_seat_is_searched_with_its_own_network():
    # Four networks that answer differently; game 0 maps seats to networks 2, 0, 3, 1, game 1 gives every
    # seat network 1. With one simulation a search asks for its root and one leaf.
    nets = [RuleNetwork(offset=k) for k in range(4)]
    seats = [(2, 0, 3, 1), (1, 1, 1, 1)]
    config = SearchSettings(sims_per_move=1)
    games = native.play_games(nets, seats, config, threads=2, in_flight=2, game_seed=3, cache_mb=0)
    expected_requests = [0, 0, 0, 0]
    roots = [collections.Counter() for _ in nets]
    root_players = [{} for _ in nets]
    for game, seat_nets in zip(games, seats):
        check_game(game)
        replay = tarnex.Game()
        for player, cell in game.history.tolist():
            k = seat_nets[player]
            expected_requests[k] += 2
            key = key_of(replay.planes())
            roots[k][key] += 1
            root_players[k].setdefault(key, set()).add(player)
            replay.apply(cell)
    for k, net in enumerate(nets):
        # Every root of a seat's move went to that seat's network, and so did every leaf of its searches
        # (the last search's leaf may be the final position, which needs no network).
        missing = roots[k] - net.received
        assert not missing, f"network {k} did not get {sum(missing.values())} roots of its seats"
        for key, movers in root_players[k].items():
            assert movers <= net.players[key], "the player to move came with the planes"
        assert expected_requests[k] - 2 <= net.rows <= expected_requests[k], (k, net.rows, expected_requests)
    # With a cache per network the games are the same: no seat ever got another network's reply.
    cached = native.play_games([RuleNetwork(offset=k) for k in range(4)], seats, config, threads=1, in_flight=1,
                               game_seed=3, cache_mb=8)
    assert arrays(cached) == arrays(games)


def test_play_games_refuses_bad_seats():
    with pytest.raises(ValueError, match="seats"):
        native.play_games([RuleNetwork()], [(0, 0, 0, 1)], FEW)
    with pytest.raises(ValueError, match="seats"):
        native.play_games([RuleNetwork()], [(0, 0, 0)], FEW)
    assert native.play_games([RuleNetwork()], [], FEW) == []


@pytest.mark.parametrize("in_flight", [1, 4])
def test_a_failing_network_wakes_every_game(in_flight):
    nets = [RuleNetwork(), RuleNetwork(fail_after=30)]
    start = time.monotonic()
    with pytest.raises(NetworkFailed, match="the network exploded"):
        native.play_games(nets, [(0, 1, 0, 1)] * 6, FEW, threads=2, in_flight=in_flight, timeout=60)
    assert time.monotonic() - start < 30


class SwitchWatcher(RuleNetwork):
    """Notes the interpreter's switch interval whenever it is asked."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.intervals = set()

    def evaluate(self, planes, players=None):
        self.intervals.add(sys.getswitchinterval())
        return super().evaluate(planes, players)


@pytest.mark.parametrize("fail_after", [None, 5])
def test_native_games_hand_the_interpreter_lock_on_quickly_and_put_the_interval_back(fail_after):
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.004)
    try:
        net = SwitchWatcher(fail_after=fail_after)
        try:
            native.play_games([net], [(0, 0, 0, 0)] * 2, FEW, threads=2, in_flight=2, timeout=60)
        except NetworkFailed:
            assert fail_after is not None
        assert net.intervals and all(i == pytest.approx(native.SWITCH_INTERVAL) for i in net.intervals)
        assert sys.getswitchinterval() == pytest.approx(0.004)  # the interval it found, also after a failure
    finally:
        sys.setswitchinterval(before)


def uniform_pair():
    return [UniformEvaluator()]


def rule_pair():
    return [RuleNetwork()]


def two_networks():
    return [RuleNetwork(), RuleNetwork(offset=1.0)]


@pytest.mark.parametrize("networks, seats", [
    (rule_pair, [(0, 0, 0, 0)] * 7),                     # served by a Python server per pipeline
    (uniform_pair, [(0, 0, 0, 0)] * 7),                  # answered on the pipelines themselves
    (two_networks, [(0, 1, 0, 1), (1, 1, 0, 0), (0, "greedy", 1, "random")] * 2),  # an arena's mixed seats
])
def test_a_seeded_run_plays_the_same_records_on_any_number_of_pipelines(networks, seats):
    runs = {}
    for pipelines in (1, 2, 5):
        games = native.play_games(networks(), seats, FEW, game_seed=23, threads=pipelines, in_flight=len(seats),
                                  cache_mb=1)
        runs[pipelines] = [(*a, g.roots.root_values.tobytes(), g.roots.root_visits.tobytes(), g.roots.priors.tobytes(),
                            g.roots.q_values.tobytes()) for a, g in zip(arrays(games), games)]
        for g in games:
            check_game(g)
    assert runs[1] == runs[2] == runs[5]
    assert len({a[1] for a in runs[1]}) > 1, "the games differ from each other"


class ServedUniform:
    """The uniform network's replies from a Python server, through the cache (the driver knows only
    UniformEvaluator as the network the pipelines answer themselves)."""

    name, checksum = "served-uniform", UniformEvaluator.checksum

    def __init__(self):
        self.rows = 0
        self.lock = threading.Lock()

    def evaluate(self, planes, players=None):
        with self.lock:
            self.rows += len(planes)
        return UniformEvaluator().evaluate(planes)


def test_the_uniform_network_answered_on_the_pipelines_without_the_cache_plays_the_records_it_served():
    settings = SearchSettings(sims_per_move=8, root="gumbel", gumbel_k=4)
    orders = [GameOrder(i, (0, 0, 0, 0), native.game_seed(41, i)) for i in range(6)]
    served = ServedUniform()
    runs = {}
    for name, network in (("direct", UniformEvaluator()), ("served", served)):
        driver = native.NativeDriver([network], settings, in_flight=3, threads=2, cache_mb=16)
        games = play_all(driver, orders)
        runs[name] = (search_digest(games), [g.scores.tolist() for g in games], driver.figures())
    (direct, direct_scores, figures), (through, served_scores, cached) = runs["direct"], runs["served"]
    assert direct == through and direct_scores == served_scores
    assert figures.cache_hits == 0 and figures.network_evaluations == figures.evaluations > 0
    assert cached.cache_hits > 0 and served.rows == cached.network_evaluations < cached.evaluations
    assert cached.evaluations == figures.evaluations


@pytest.mark.parametrize("networks", [rule_pair, uniform_pair])
@pytest.mark.parametrize("pipelines", [1, 3])
def test_a_stop_mid_run_wakes_every_pipeline_and_keeps_finished_games_whole(networks, pipelines):
    run = native.NativeDriver(networks(), FEW, in_flight=6, threads=pipelines)
    assert run.pipelines == pipelines
    try:
        run.start([(i, (0, 0, 0, 0), None) for i in range(40)])
        deadline = time.monotonic() + 60
        ended = []
        while run.figures().moves < 500 and time.monotonic() < deadline:
            item = run.next_result(0.005)
            if item is not None:
                ended.append(item)
        run.stop("stopped by the test")
        while not run.done and time.monotonic() < deadline:
            item = run.next_result(0.05)
            if item is not None:
                ended.append(item)
        assert run.done, "a pipeline did not wake"
    finally:
        run.close()
    stopped = [g for g in ended if isinstance(g, StoppedGame)]
    # Every game in flight at the stop (at most the six seats) ends, stopped; the games not begun are dropped.
    assert 0 < len(stopped) <= 6 and all(g.message == "stopped by the test" for g in stopped)
    assert len({g.index for g in ended}) == len(ended) < 40
    for g in ended:
        if isinstance(g, FinishedGame):
            check_game(g)


def test_a_run_stopped_mid_game_ends_every_game_thread():
    run = native.NativeDriver([RuleNetwork()], FEW, in_flight=3, threads=2)
    try:
        run.start([(i, (0, 0, 0, 0), None) for i in range(6)])
        deadline = time.monotonic() + 30
        while run.figures().moves < 30 and time.monotonic() < deadline:
            time.sleep(0.005)
        run.stop("stopped by the test")
        ended = []
        while not run.done and time.monotonic() < deadline:
            item = run.next_result(0.05)
            if item is not None:
                ended.append(item)
        assert run.done, "a game thread did not wake"
    finally:
        run.close()
    stopped = [g for g in ended if isinstance(g, StoppedGame)]
    assert stopped and all(g.message == "stopped by the test" for g in stopped)
    for g in ended:
        if isinstance(g, FinishedGame):
            check_game(g)  # a game that finished before the stop is whole


def _order(index, seed=5):
    return (index, (0, 0, 0, 0), native.game_seed(seed, index))


def _take_until(run, count, deadline, into):
    while len(into) < count and time.monotonic() < deadline:
        item = run.next_result(0.05)
        if item is not None:
            into.append(item)


def test_a_run_takes_games_while_it_plays_and_ends_only_after_its_last_order():
    run = native.NativeDriver([RuleNetwork()], FEW, in_flight=3, threads=2)
    ended = []
    deadline = time.monotonic() + 60
    try:
        run.start([_order(i) for i in range(2)], more=True)
        # Added while the first games are still being played, and from another thread.
        while run.figures().moves < 10 and time.monotonic() < deadline:
            time.sleep(0.002)
        adder = threading.Thread(target=run.add, args=([_order(i) for i in range(2, 5)],))
        adder.start()
        adder.join()
        _take_until(run, 5, deadline, ended)
        time.sleep(0.2)  # every game it holds has ended: the run waits for more
        assert len(ended) == 5 and not run.done
        run.add([_order(7)])  # an idle run wakes for a late game
        run.end_orders()
        while not run.done and time.monotonic() < deadline:
            item = run.next_result(0.05)
            if item is not None:
                ended.append(item)
        assert run.done
    finally:
        run.close()
    assert all(isinstance(g, FinishedGame) for g in ended)
    assert sorted(g.index for g in ended) == [0, 1, 2, 3, 4, 7]  # each exactly once
    ended.sort(key=lambda g: g.index)
    # The same games as one run given them all at once: adding changes no game.
    whole = native.play_games([RuleNetwork()], [(0, 0, 0, 0)] * 6, FEW, indices=[0, 1, 2, 3, 4, 7], game_seed=5,
                              threads=2, in_flight=3)
    assert arrays(ended) == arrays(whole)


@pytest.mark.parametrize("when, message", [
    ("before start", "once it has started"),
    ("after the last order", "its orders have ended"),
    ("after stop", r"was stopped \(stopped by the test\)"),
    ("after close", "was stopped"),
    ("to a run of a final list", "its orders have ended"),
])
def test_a_run_refuses_games_it_cannot_play(when, message):
    run = native.NativeDriver([RuleNetwork()], FEW, in_flight=2, threads=2)
    try:
        if when != "before start":
            run.start([_order(0)], more=when != "to a run of a final list")
        if when == "after the last order":
            run.end_orders()
        elif when == "after stop":
            run.stop("stopped by the test")
        elif when == "after close":
            run.close()
        with pytest.raises(RuntimeError, match=message):
            run.add([_order(1)])
        if when in ("after the last order", "to a run of a final list"):
            ended, deadline = [], time.monotonic() + 30
            while not run.done and time.monotonic() < deadline:
                item = run.next_result(0.05)
                if item is not None:
                    ended.append(item.index)
            assert run.done and ended == [0]  # the refused game was not played
    finally:
        run.close()


def test_an_interrupt_inside_play_games_stops_the_threads_first():
    def interrupt(game):
        raise KeyboardInterrupt

    before = threading.active_count()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        native.play_games([RuleNetwork()], [(0, 0, 0, 0)] * 5, FEW, threads=2, in_flight=2, on_game=interrupt)
    assert time.monotonic() - start < 30
    assert threading.active_count() <= before, "an inference thread was left running"


def _softmax_over(logits, cells):
    chosen = logits[cells].astype(np.float64)
    weights = np.exp(chosen - chosen.max())
    return weights / weights.sum()


def test_each_move_keeps_its_search_root():
    # The network's own judgement of every root (priors before the noise, its value for the mover) and what
    # the search found below each child; a search-free seat's moves have none.
    net = RuleNetwork()
    sims = 6
    games = native.play_games([net], [(0, 0, 0, 0), (0, "greedy", 0, 0)], SearchSettings(sims_per_move=sims),
                              threads=2, in_flight=2, game_seed=4)
    for game, seats in zip(games, [(0, 0, 0, 0), (0, "greedy", 0, 0)]):
        roots = game.roots
        replay = tarnex.Game()
        for move, (player, cell) in enumerate(game.history.tolist()):
            if seats[player] == "greedy":
                assert np.isnan(roots.root_values[move]) and roots.root_visits[move] == 0
                assert not roots.priors[move].any() and np.isnan(roots.q_values[move]).all()
                replay.apply(cell)
                continue
            legal = sorted(replay.legal_tiles())
            logits, values = net.evaluate(np.asarray(replay.planes(), np.float32).reshape(1, 5, 20, 20),
                                          np.array([player]))
            assert np.allclose(roots.priors[move][legal], _softmax_over(logits[0], legal), atol=1e-6)
            assert np.count_nonzero(roots.priors[move]) == len(legal)
            # The reply lists player (k - p) mod 4 at k, so the mover's own value is at 2p mod 4.
            assert roots.root_values[move] == pytest.approx(values[0, (2 * player) % 4])
            assert roots.root_visits[move] == sims
            visited = np.isfinite(roots.q_values[move])
            assert (visited == (game.policies[move] > 0)).all()
            assert ((roots.q_values[move][visited] >= 0) & (roots.q_values[move][visited] <= 1)).all()
            replay.apply(cell)


def test_first_play_at_the_parent_value_spreads_the_search_over_more_children():
    # With an unvisited child at 0 (a loss) a search keeps to the first children it tried; at the mean value
    # of their siblings it tries more of them. The setting travels to the native search with the others.
    def children_visited(first_play):
        settings = SearchSettings(sims_per_move=16, first_play=first_play, exploration_fraction=0.0)
        games = native.play_games([RuleNetwork()], [(0, 0, 0, 0)] * 2, settings, threads=2, in_flight=2,
                                  game_seed=8)
        rows = np.concatenate([g.policies for g in games])
        many = (rows > 0).sum(axis=1)[np.isfinite(rows).all(axis=1) & ((np.concatenate(
            [g.roots.priors for g in games]) > 0).sum(axis=1) >= 16)]
        return many.mean()

    assert children_visited("parent") > 1.5 * children_visited("loss")
    with pytest.raises(ValueError, match="first.play"):
        native.play_games([RuleNetwork()], [(0, 0, 0, 0)], SearchSettings(first_play="x"))


def search_digest(games):
    h = hashlib.sha256()
    for g in games:
        for a in (g.history, g.policies, g.payoff, g.roots.root_values, g.roots.root_visits, g.roots.priors,
                  g.roots.q_values):
            h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


@pytest.mark.parametrize("first_play, digest", [("loss", "efb922a2a938b5b8"), ("parent", "13a5bfce957ade9d")])
def test_seeded_games_with_the_default_search_options_keep_their_records(first_play, digest):
    # The fingerprint of these games before the Gumbel root and the playout cap existed: their defaults
    # (a PUCT root, every move fully searched, nothing drawn for either) leave every record as it was.
    # The uniform network is answered in the pipelines, whatever the input the others are sent.
    settings = SearchSettings(sims_per_move=8, first_play=first_play)
    games = native.play_games([UniformEvaluator()], [(0, 0, 0, 0)] * 2, settings, game_seed=5, threads=1)
    assert search_digest(games) == digest
    assert all(g.roots.full_search.all() for g in games)


@pytest.mark.parametrize("k, sims", [(1, 8), (4, 16), (16, 16)])
def test_a_gumbel_root_spends_its_simulations_on_at_most_k_children(k, sims):
    settings = SearchSettings(sims_per_move=sims, root="gumbel", gumbel_k=k, sample_moves=10)
    (game,) = native.play_games([RuleNetwork()], [(0, 0, 0, 0)], settings, game_seed=2, threads=1)
    check_game(game)
    visits = np.rint(game.policies * game.roots.root_visits[:, None])
    legal = (game.roots.priors > 0).sum(axis=1)
    assert (game.roots.root_visits == sims).all() and (visits.sum(axis=1) == sims).all()
    assert ((visits > 0).sum(axis=1) <= np.minimum(k, legal)).all()
    # The move played is one of the most visited sampled children.
    played = visits[np.arange(len(visits)), game.history[:, 1]]
    assert (played == visits.max(axis=1)).all()
    with pytest.raises(ValueError, match="root"):
        native.play_games([RuleNetwork()], [(0, 0, 0, 0)], SearchSettings(root="x"))
