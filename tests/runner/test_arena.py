"""The arena: schedules, the share and its interval, the early stop, the games log, the players."""
import json
import re
import signal
import time
from collections import Counter
from pathlib import Path

import numpy as np
import pytest
import tarnex

from tarnex_zero import arena
from tarnex_zero.arena import stats as arena_stats
from tarnex_zero.arena.games import GameOutcome
from tarnex_zero.arena.players import PlayerError, ArenaPlayer, parse_player
from tarnex_zero.networks import UniformEvaluator
from tarnex_zero.play import native
from runner_helpers import cli, start_cli

RANDOM, GREEDY = ArenaPlayer("random"), ArenaPlayer("greedy")


# --- schedules -----------------------------------------------------------------------------------------------


def test_a_match_cycle_puts_each_side_alone_in_every_seat():
    cycle = [arena.match_seats(i) for i in range(arena.CYCLE)]
    alone = Counter()
    for seats in cycle:
        counts = Counter(seats)
        assert sorted(counts.values()) == [1, 3]
        (lone,) = [p for p, n in counts.items() if n == 1]
        alone[(lone, seats.index(lone))] += 1
    assert alone == Counter({(p, s): 1 for p in (0, 1) for s in range(4)})
    assert [arena.match_seats(i + 5 * arena.CYCLE) for i in range(arena.CYCLE)] == cycle


@pytest.mark.parametrize("players", [4, 5, 6])
def test_a_league_round_seats_every_group_in_every_seat(players):
    round_ = arena.league_schedule(players)
    assert all(len(set(seats)) == 4 for seats in round_)
    per_seat = Counter((p, s) for seats in round_ for s, p in enumerate(seats))
    assert len(set(per_seat.values())) == 1 and len(per_seat) == 4 * players
    groups = Counter(frozenset(seats) for seats in round_)
    assert len(groups) == len(list(__import__("itertools").combinations(range(players), 4)))


def test_a_league_needs_four_players():
    with pytest.raises(arena.ArenaError):
        arena.league_schedule(3)


# --- the statistics ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("p, df, expected", [(0.975, 1, 12.7062), (0.975, 10, 2.2281), (0.995, 30, 2.7500),
                                             (0.99375, 24, 2.7002), (0.975, 100000, 1.9600)])
def test_t_quantile_matches_the_tables(p, df, expected):
    assert arena_stats.t_quantile(p, df) == pytest.approx(expected, abs=2e-4)


def _cycles(rng, n, a_alone, b_alone):
    """Cycle values of a designed match: the lone player wins with the given probabilities."""
    a = rng.random((n, 4)) < a_alone
    b = rng.random((n, 4)) < b_alone
    return (a.sum(axis=1) + (1 - b).sum(axis=1) / 3) / 8


def test_equal_players_stop_at_most_five_percent_of_the_time_over_all_looks():
    rng = np.random.default_rng(7)
    cycles = 25
    stopped = 0
    runs = 2000
    for _ in range(runs):
        x = _cycles(rng, cycles, 0.25, 0.25)
        if any(arena_stats.clear_of(arena_stats.interval(x[:n])) for n in arena_stats.look_points(cycles)):
            stopped += 1
    assert stopped / runs <= 0.05 + 3 * np.sqrt(0.05 * 0.95 / runs)


def test_a_clearly_stronger_player_is_found_and_its_interval_covers_its_share():
    rng = np.random.default_rng(3)
    true_share = (4 * 0.6 + 4 * (1 - 0.05) / 3) / 8
    found, covered, runs = 0, 0, 300
    for _ in range(runs):
        x = _cycles(rng, 25, 0.6, 0.05)
        low, high = arena_stats.interval(x)
        found += low > 0.25
        covered += low <= true_share <= high
    assert found == runs and covered / runs >= 0.95


@pytest.mark.parametrize("cycles, holds_equal_share", [(2, True), (3, True), (12, False)])
def test_identical_cycles_give_an_interval_of_positive_width(cycles, holds_equal_share):
    # A short match whose cycles all came out alike is weak evidence, not certainty.
    low, high = arena_stats.interval([2 / 3] * cycles)
    assert low < 2 / 3 < high
    assert (low <= 0.25) == holds_equal_share


def test_look_points_end_at_the_whole_match():
    assert arena_stats.look_points(25) == [7, 13, 19, 25]
    assert arena_stats.look_points(2) == [2]
    assert arena_stats.look_points(8, looks=2) == [4, 8]


# --- matches -------------------------------------------------------------------------------------------------


def _check_outcomes(result):
    for o in result.outcomes:
        assert sum(o.payoff) == pytest.approx(1.0)
        assert o.seats == arena.match_seats(o.index)
    d = result.as_dict()
    assert d["a_wins"] + d["b_wins"] == pytest.approx(result.games)
    assert sum(s["a_alone_games"] + s["b_alone_games"] for s in d["seats"]) == result.games
    alone_wins = sum(s["a_alone_wins"] for s in d["seats"])
    assert alone_wins == pytest.approx(d["a_alone_share"] * result.games / 2)
    values = arena.cycle_values({o.index: o for o in result.outcomes}, result.cycles)
    assert result.share == pytest.approx(np.mean(values))


def _tied_play(players, games, *, on_outcome, **kwargs):
    """Every game a three-way tie of seats 0, 1 and 2 (a third of a win each)."""
    for index, seats in games:
        on_outcome(GameOutcome(index, tuple(seats), (1 / 3, 1 / 3, 1 / 3, 0.0), (50, 50, 50, 40), 300))


def test_wins_by_seat_are_counts_with_two_decimals_at_most():
    result = arena.run_match(RANDOM, GREEDY, games=16, early_stop=False, play=_tied_play)
    (line,) = [line for line in result.lines() if "wins by seat" in line]
    assert line.endswith("seat 0 0.67/2 | 0.67/2, seat 1 0.67/2 | 0.67/2, seat 2 0.67/2 | 0.67/2, seat 3 0/2 | 0/2")
    assert result.as_dict()["seats"][0]["a_alone_wins"] == pytest.approx(2 / 3)  # the JSON keeps the exact value


@pytest.mark.parametrize("wins, text", [(3.0, "3"), (2.5, "2.5"), (10 / 3, "3.33"), (0.0, "0"), (-0.0, "0"),
                                        (1 / 3 + 1 / 3 + 1 / 3, "1"), (11.999, "12"), (0.25, "0.25")])
def test_wins_text(wins, text):
    from tarnex_zero.base.output import wins_text

    assert wins_text(wins) == text


def test_off_a_terminal_the_status_is_written_at_each_tenth_of_the_games():
    import io

    stream = io.StringIO()  # not a terminal, like a log file or a pipe
    arena.run_match(RANDOM, GREEDY, games=80, early_stop=False, play=_tied_play, status=arena.StatusLine(stream))
    lines = stream.getvalue().splitlines()
    assert "\r" not in stream.getvalue()
    counts = [int(line.split("games ")[1].split("/")[0]) for line in lines]
    assert set(range(0, 81, 8)) <= set(counts)  # the start, then every tenth up to the end
    assert len(lines) <= 11 + arena_stats.DEFAULT_LOOKS  # and no line per game


@pytest.mark.parametrize("with_log", [True, False])
def test_a_stop_says_how_many_finished_games_were_kept(tmp_path, with_log):
    from tarnex_zero.cli.arena import kept_text

    def stopping_play(players, games, *, on_outcome, **kwargs):
        _tied_play(players, games[:5], on_outcome=on_outcome)
        raise KeyboardInterrupt

    log = tmp_path / "games.jsonl" if with_log else None
    with pytest.raises(arena.ArenaStopped) as stop:
        arena.run_match(RANDOM, GREEDY, games=16, log_path=log, play=stopping_play)
    assert (stop.value.finished, stop.value.log_path) == (5, log)
    if with_log:
        assert len(log.read_text().splitlines()) == 1 + 5
        assert kept_text(stop.value) == f"; 5 finished games kept in {log} (the same command continues)"
    else:
        assert kept_text(stop.value) == "; 5 finished games not kept (--games-log FILE keeps them)"
    with pytest.raises(arena.ArenaStopped):
        arena.run_league([RANDOM, GREEDY, ArenaPlayer("uniform", 2), ArenaPlayer("uniform", 3)], games=8,
                         play=stopping_play)


def test_two_identical_players_share_near_a_quarter():
    result = arena.run_match(RANDOM, RANDOM, games=160, early_stop=False, seed=11)
    _check_outcomes(result)
    assert result.games == 160 and not result.stopped_early
    low, high = result.interval
    assert low < 0.25 < high and result.verdict == 0
    assert abs(result.share - 0.25) < 0.06


@pytest.mark.parametrize("a, b, verdict", [(GREEDY, RANDOM, 1), (RANDOM, GREEDY, -1)])
def test_a_match_stops_early_once_the_interval_is_clear(a, b, verdict):
    result = arena.run_match(a, b, games=200, seed=1)
    _check_outcomes(result)
    assert result.stopped_early and result.verdict == verdict
    assert result.games < 200 and result.games % arena.CYCLE == 0
    low, high = result.interval
    assert (low > 0.25) if verdict > 0 else (high < 0.25)


def test_without_early_stop_every_game_is_played():
    result = arena.run_match(RANDOM, GREEDY, games=17, early_stop=False, seed=1)
    assert result.games == 24 and result.planned_games == 24 and not result.stopped_early
    assert [look["cycles"] for look in result.looks_taken] == [3]


# --- the games log -------------------------------------------------------------------------------------------


def test_a_stopped_match_continues_from_its_log_and_ends_as_an_unstopped_one(tmp_path):
    log = tmp_path / "games.jsonl"
    whole = arena.run_match(RANDOM, RANDOM, games=48, early_stop=False, seed=5)

    calls = []

    def stop_after_ten(players, games, on_outcome, **kw):
        from tarnex_zero.arena.games import play_games

        def take(o):
            calls.append(o.index)
            on_outcome(o)
            if len(calls) == 10:
                raise KeyboardInterrupt

        play_games(players, games, on_outcome=take, **kw)

    with pytest.raises(KeyboardInterrupt):
        arena.run_match(RANDOM, RANDOM, games=48, early_stop=False, seed=5, log_path=log, play=stop_after_ten)
    # a line torn by a stop in the middle of a write
    with open(log, "ab") as handle:
        handle.write(b'{"index": 10, "seats": [0, 1')
    replayed = []

    def counting(players, games, on_outcome, **kw):
        from tarnex_zero.arena.games import play_games

        replayed.extend(i for i, _ in games)
        play_games(players, games, on_outcome=on_outcome, **kw)

    resumed = arena.run_match(RANDOM, RANDOM, games=48, early_stop=False, seed=5, log_path=log, play=counting)
    # Exactly the games the log does not hold are played again (games end in any order).
    assert len(calls) == 10 and sorted(replayed) == sorted(set(range(48)) - set(calls))
    assert [o.as_dict() for o in resumed.outcomes] == [o.as_dict() for o in whole.outcomes]
    assert resumed.share == whole.share and resumed.interval == whole.interval
    lines = log.read_text().splitlines()
    assert len(lines) == 1 + 48 and sorted(json.loads(line)["index"] for line in lines[1:]) == list(range(48))


def test_a_log_of_another_match_is_refused(tmp_path):
    log = tmp_path / "games.jsonl"
    arena.run_match(RANDOM, GREEDY, games=8, seed=5, log_path=log)
    with pytest.raises(arena.ArenaError, match="another arena"):
        arena.run_match(GREEDY, RANDOM, games=8, seed=5, log_path=log)


def test_the_cli_continues_after_a_signal(tmp_path):
    def args(log, out):
        return ["arena", "greedy", "random", "--games", "24", "--no-early-stop", "--games-log", log,
                "--json", out, "--no-progress", "--seed", "3"]

    log, out = tmp_path / "games.jsonl", tmp_path / "result.json"
    proc = start_cli(*args(log, out))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not log.exists() or len(log.read_text().splitlines()) < 4):
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "continues" in err
    kept = len(log.read_text().splitlines()) - 1
    assert 3 <= kept < 24
    assert err.strip().splitlines()[-1] == (f"tarnex-zero arena: stopped by Ctrl-C; {kept} finished games kept in "
                                            f"{log} (the same command continues)")
    done = cli(*args(log, out))
    assert done.returncode == 0, done.stderr
    result = json.loads(out.read_text())
    assert result["games"] == 24 and len(result["interval"]) == 2
    fresh = cli(*args(tmp_path / "other.jsonl", tmp_path / "r2.json"))
    assert fresh.returncode == 0
    assert json.loads((tmp_path / "r2.json").read_text())["share"] == result["share"]


# --- the command line ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("games, words", [(8, "8 games in 1 cycle,"), (16, "16 games in 2 cycles,")])
def test_the_cli_counts_cycles_in_words(games, words):
    done = cli("arena", "greedy", "random", "--games", games, "--no-early-stop", "--no-progress")
    assert done.returncode == 0, done.stderr
    assert words in done.stdout, done.stdout


@pytest.mark.parametrize("games, too_short", [(8, True), (16, True), (40, False)])
def test_an_interval_too_wide_to_say_anything_is_called_so(tmp_path, games, too_short):
    out = tmp_path / "r.json"
    done = cli("arena", "greedy", "random", "--games", games, "--no-early-stop", "--json", out, "--no-progress")
    assert done.returncode == 0, done.stderr
    result = json.loads(out.read_text())
    low, high = result["interval"]
    assert (high - low >= 0.5) == too_short and result["too_short"] == too_short
    said = "the match is too short to tell the players apart" in done.stdout
    assert said == too_short, done.stdout


def test_the_cli_writes_share_and_interval(tmp_path):
    out = tmp_path / "r.json"
    done = cli("arena", "greedy", "random", "--games", "40", "--json", out, "--no-progress")
    assert done.returncode == 0, done.stderr
    result = json.loads(out.read_text())
    low, high = result["interval"]
    assert low <= result["share"] <= high and result["verdict"] == "A stronger"
    assert len(result["seats"]) == 4
    assert "A's share" in done.stdout


@pytest.mark.parametrize("args, text", [
    (["random", "greedy", "random"], "two players"),
    (["random"], "two players"),
    (["random", "no-such-file"], "neither"),
    (["random@4", "greedy"], "no simulation count"),
    (["random", "greedy", "--games", "0"], "--games"),
    (["uniform@2", "uniform@3"], "one simulation count"),
])
def test_the_cli_refuses_bad_players_with_one_line(args, text):
    done = cli("arena", *args, "--no-progress")
    assert done.returncode == 2
    assert text in done.stderr and len(done.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("option", ["--games-log", "--json"])
@pytest.mark.parametrize("place", ["/proc/no-such/out.jsonl", "{file}/out.jsonl", "{tmp}"])
def test_the_cli_refuses_an_output_it_cannot_write_before_the_first_game(tmp_path, option, place):
    """A long match's games and result need somewhere to go: one line and status 2 before anything is
    played or written (the other output is not even started)."""
    (tmp_path / "file").write_text("")
    path = place.format(file=tmp_path / "file", tmp=tmp_path)
    other = {"--games-log": "--json", "--json": "--games-log"}[option]
    done = cli("arena", "greedy", "random", "--games", "8", option, path, other, tmp_path / "other.out",
               "--no-progress")
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert line.startswith(f"tarnex-zero arena: error: {option} {path!r} ") and "Traceback" not in done.stderr
    assert not (tmp_path / "other.out").exists() and done.stdout == ""


def test_a_games_log_that_exists_is_checked_for_appending(tmp_path):
    log = tmp_path / "games.jsonl"
    done = cli("arena", "greedy", "random", "--games", "8", "--games-log", log, "--no-progress")
    assert done.returncode == 0, done.stderr
    arena.ArenaSettings(players=("greedy", "random"), games=8, games_log=log).check()  # continuing it is fine
    with pytest.raises(arena.ArenaError, match="^--games-log '/proc/version' cannot be written: "):
        arena.ArenaSettings(players=("greedy", "random"), games=8, games_log=Path("/proc/version")).check()


@pytest.mark.parametrize("name, command", [
    ("net.pt", ["arena", "{path}", "greedy"]),
    ("net.pt", ["arena", "{path}", "uniform"]),
    ("net.onnx", ["arena", "{path}", "greedy"]),
    ("net.pt", ["selfplay", "--checkpoint", "{path}", "--games", "1", "--out", "{tmp}/run"]),
])
def test_a_damaged_checkpoint_is_bad_input_everywhere(tmp_path, name, command):
    pytest.importorskip("tarnex_zero.play.native")
    if name.endswith(".pt"):
        pytest.importorskip("torch")
    else:
        pytest.importorskip("onnxruntime")
    path = tmp_path / name
    path.write_bytes(np.random.default_rng(0).bytes(3000))
    done = cli(*[part.format(path=path, tmp=tmp_path) for part in command], "--sims", "2", "--no-progress")
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.strip().splitlines()
    assert str(path) in line and ("damaged" in line or "does not load" in line), line


# --- ratings ---------------------------------------------------------------------------------------------------


def test_the_rating_table_orders_players_by_their_results():
    players = [ArenaPlayer("random"), ArenaPlayer("greedy"), ArenaPlayer("uniform", 2), ArenaPlayer("uniform", 4)]
    round_ = arena.league_schedule(4)
    outcomes = []
    for i in range(40):
        seats = round_[i % len(round_)]
        payoff = [0.0] * 4
        payoff[seats.index(3)] = 1.0  # player 3 always wins
        outcomes.append(GameOutcome(i, seats, tuple(payoff), (0, 0, 0, 0), 1))
    table = arena.rate(players, outcomes)
    assert table[0]["player"] == "uniform@4" and table[0]["share"] == 1.0
    assert all(row["sigma"] < 25 / 3 for row in table) and all(row["games"] == 40 for row in table)
    assert table[0]["ordinal"] > max(row["ordinal"] for row in table[1:])


# --- the players ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("text, kind, sims", [("random", "random", None), ("greedy", "greedy", None),
                                              ("uniform", "uniform", 8), ("uniform@3", "uniform", 3)])
def test_player_names(text, kind, sims):
    entrant = parse_player(text, 8)
    assert (entrant.kind, entrant.sims) == (kind, sims)


def test_a_checkpoint_player_may_carry_its_simulations(tmp_path):
    path = tmp_path / "net.pt"
    path.write_bytes(b"x")
    assert parse_player(f"{path}@5", 8) == ArenaPlayer("checkpoint", 5, str(path))
    assert parse_player(str(path), 8).label == f"{path}@8"
    with pytest.raises(PlayerError):
        parse_player("uniform@0", 8)


def _cells_of(board, player, placement):
    piece_position, variant, anchor = placement
    piece = tarnex.pieces()[board.pieces(player)[piece_position]]
    return {anchor + s for s in piece.variants[variant].squares}


def _greedy_key(board, player, placement):
    """What greedy maximises: the piece's size, its own frontier after, the opponents' frontiers after (fewest)."""
    cells = _cells_of(board, player, placement)
    after = board.copy()
    for c in cells:
        after.place_tile(c, player)
    return (len(cells), len(after.corners(player)), -sum(len(after.corners(q)) for q in range(4) if q != player))


def test_greedy_lays_the_largest_piece_with_the_best_corners():
    seats = ("greedy", "random", "greedy", "random")
    games = native.play_games([UniformEvaluator()], [seats] * 3, game_seed=2, threads=2, cache_mb=0)
    greedy_turns = 0
    for g in games:
        game, moves = tarnex.Game(), [tuple(int(x) for x in m) for m in g.history]
        i = 0
        while i < len(moves):
            player = moves[i][0]
            board, held = game.board.copy(), len(game.board.pieces(player))
            options = {p for opts in game.placements().values() for p in opts}
            laid = set()
            while i < len(moves) and moves[i][0] == player and len(game.board.pieces(player)) == held:
                game.apply(moves[i][1])  # every pick of the native game is legal here too
                laid.add(moves[i][1])
                i += 1
            if seats[player] == "greedy":
                greedy_turns += 1
                best = max(_greedy_key(board, player, p) for p in options)
                assert any(_cells_of(board, player, p) == laid and _greedy_key(board, player, p) == best
                           for p in options)
        assert game.over and list(game.payoff()) == pytest.approx([float(x) for x in g.payoff])
    assert greedy_turns > 20


@pytest.mark.parametrize("kind", ["random", "greedy"])
def test_search_free_games_repeat_with_their_seed(kind):
    players = [ArenaPlayer(kind), ArenaPlayer("random")]

    def play(seed):
        outcomes = []
        arena.play_games(players, [(4, (0, 1, 1, 0)), (5, (1, 0, 0, 1))], on_outcome=outcomes.append, seed=seed)
        return sorted(outcomes, key=lambda o: o.index)

    outcome = play(9)
    assert outcome == play(9) and outcome != play(10)
    assert all(sum(o.payoff) == pytest.approx(1.0) and o.moves > 0 for o in outcome)


# --- searching players (native games with a network per seat) ------------------------------------------------


def test_a_searching_player_against_greedy_in_mixed_games():
    pytest.importorskip("tarnex_zero.play.native")
    result = arena.run_match(ArenaPlayer("uniform", 2), GREEDY, games=16, early_stop=False, seed=2)
    _check_outcomes(result)
    assert result.games == 16
    for o in result.outcomes:
        assert 0 < o.moves <= 400 and len(set(o.scores)) >= 1
    # greedy, laying its largest piece with the best corners, beats a search that knows nothing
    assert result.share < 0.15 and result.as_dict()["b_alone_share"] > 0.5


def test_a_rating_table_of_four_players_through_the_cli(tmp_path):
    pytest.importorskip("tarnex_zero.play.native")
    torch = pytest.importorskip("torch")
    from tarnex_zero import networks

    checkpoint = tmp_path / "net.pt"
    networks.save_checkpoint(networks.make_evaluator("resnet", seed=1, blocks=1, channels=8, threads=1), checkpoint)
    out = tmp_path / "table.json"
    done = cli("arena", "random", "greedy", "uniform", str(checkpoint), "--sims", "2", "--games", "8",
               "--json", out, "--no-progress", "--threads", "2")
    assert done.returncode == 0, done.stderr
    table = json.loads(out.read_text())
    assert table["kind"] == "league" and table["games"] == 8
    rows = table["table"]
    assert sorted(r["player"] for r in rows) == sorted(["random", "greedy", "uniform@2", f"{checkpoint}@2"])
    assert all(r["games"] == 8 for r in rows)  # every game seats all four
    assert sum(r["share"] for r in rows) == pytest.approx(1.0)
    assert [r["ordinal"] for r in rows] == sorted((r["ordinal"] for r in rows), reverse=True)
    assert "mu-3s" in done.stdout


# --- a games log read back -----------------------------------------------------------------------------------


def _line_of(game, **changes):
    """The log with the line of ``game`` changed; the game it has to play again."""
    def spoil(lines):
        at = next(n for n, line in enumerate(lines) if n and json.loads(line)["index"] == game)
        lines[at] = json.dumps({**json.loads(lines[at]), **changes})
        return lines, [game]
    return spoil


def _nested(lines):
    game = json.loads(lines[4])["index"]
    lines[4] = "[" * 100_000 + "]" * 100_000  # line 5 of the file
    return lines, [game]


def _twice(lines):
    at = next(n for n, line in enumerate(lines) if n and json.loads(line)["index"] == 4)
    return lines + [lines[at]], [4]


def _nan_payoff(lines):
    at = next(n for n, line in enumerate(lines) if n and json.loads(line)["index"] == 6)
    lines[at] = lines[at].replace('"payoff": [', '"payoff": [NaN, ')
    entry = json.loads(lines[at])
    entry["payoff"] = entry["payoff"][:4]
    lines[at] = json.dumps(entry)
    return lines, [6]


@pytest.mark.parametrize("spoil, reason", [
    (_nested, "line 5: nested beyond any outcome"),
    (_line_of(2, seats=[9, 9, 9, 9]), "game 2 has seats [9, 9, 9, 9], not [1, 1, 0, 1]"),
    (_line_of(2, seats=[1, 0, 1, 1]), "game 2 has seats [1, 0, 1, 1], not [1, 1, 0, 1]"),
    (_nan_payoff, "game 6 has payoff [nan, "),
    (_line_of(5, payoff=[1, 1, 1, 0]), "game 5 has payoff [1, 1, 1, 0]: not four finite shares"),
    (_line_of(5, payoff=[1.5, -0.5, 0, 0]), "game 5 has payoff [1.5, -0.5, 0, 0]: not four finite shares"),
    (_line_of(5, payoff=[1e309, 0, 0, 0]), "game 5 has payoff [inf, 0, 0, 0]"),
    (_twice, ("dropped 2 lines that no game of this arena gives (first: line ", ": game 4 is there more than once")),
    (_line_of(7, index=900), "game index 900 is not one of the 16 games planned"),
    (_line_of(7, index="7"), "game index '7' is not one of the 16 games planned"),
    (_line_of(7, scores=[1, 2]), "game 7 has scores [1, 2], not four whole numbers"),
    (_line_of(7, moves=True), "game 7 has True moves"),
], ids=["nested", "seats-beyond-the-players", "seats-of-another-game", "nan-payoff", "payoff-of-three-winners",
        "negative-payoff", "infinite-payoff", "repeated-index", "index-beyond-the-match", "index-a-string",
        "two-scores", "moves-a-bool"])
def test_a_games_log_line_no_game_of_the_arena_gives_is_dropped_and_its_game_played_again(tmp_path, spoil, reason):
    log = tmp_path / "games.jsonl"
    whole = arena.run_match(GREEDY, RANDOM, games=16, early_stop=False, seed=5, log_path=log)
    lines, spoilt = spoil(log.read_text().splitlines())
    log.write_text("\n".join(lines) + "\n")
    replayed, notes = [], []

    def counting(players, games, on_outcome, **kw):
        from tarnex_zero.arena.games import play_games

        replayed.extend(i for i, _ in games)
        play_games(players, games, on_outcome=on_outcome, **kw)

    resumed = arena.run_match(GREEDY, RANDOM, games=16, early_stop=False, seed=5, log_path=log, play=counting,
                              note=notes.append)
    reasons = reason if isinstance(reason, tuple) else (reason,)
    assert len(notes) == 1 and notes[0].startswith(f"games log {str(log)!r}: dropped "), notes
    assert all(part in notes[0] for part in reasons), notes
    assert notes[0].endswith("; those games are played again")
    assert sorted(replayed) == spoilt
    assert [o.as_dict() for o in resumed.outcomes] == [o.as_dict() for o in whole.outcomes]
    assert resumed.share == whole.share
    # The log is whole again: read once more, nothing is dropped and nothing played.
    again = arena.run_match(GREEDY, RANDOM, games=16, early_stop=False, seed=5, log_path=log,
                            play=lambda players, games, **k: games and pytest.fail(f"played {games}"),
                            note=notes.append)
    assert len(notes) == 1 and again.share == whole.share


def test_the_cli_says_which_lines_of_its_log_it_dropped_and_refuses_a_header_nested_too_deep(tmp_path):
    log = tmp_path / "games.jsonl"
    args = ["arena", "greedy", "random", "--games", "8", "--no-early-stop", "--games-log", log, "--no-progress"]
    done = cli(*args)
    assert done.returncode == 0, done.stderr
    lines = log.read_text().splitlines()
    entry = json.loads(lines[1])
    lines[1] = json.dumps({**entry, "payoff": [float("nan")] * 4})
    log.write_text("\n".join(lines) + "\n")
    again = cli(*args)
    assert again.returncode == 0 and "nan" not in again.stdout, again.stdout
    assert again.stderr.strip().splitlines() == [
        f"tarnex-zero arena: games log {str(log)!r}: dropped 1 line that no game of this arena gives (first: line 2: "
        f"game {entry['index']} has payoff [nan, nan, nan, nan]: not four finite shares of at least 0 summing to 1); "
        "those games are played again"]
    # The same result as before the damage (the match's wall time aside).
    assert re.sub(r"[0-9.]+ s\b", "T s", again.stdout) == re.sub(r"[0-9.]+ s\b", "T s", done.stdout)
    log.write_text("[" * 100_000 + "]" * 100_000 + "\n")
    refused = cli(*args)
    assert refused.returncode == 2 and refused.stderr.strip() == (
        f"tarnex-zero arena: error: games log {str(log)!r} does not start with an arena header")
