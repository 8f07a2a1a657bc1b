"""Training records: atomic per-game files, their reader and the training arrays built from them."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pytest

tarnex = pytest.importorskip("tarnex")

from tarnex_zero.records import (  # noqa: E402
    FORMAT_VERSION,
    RecordError,
    RootStats,
    completed_games,
    completed_metadata,
    load_records,
    read_record,
    record_path,
    value_targets,
    write_record,
)

META = {"settings": {"sims_per_move": 2}, "network": {"name": "uniform", "checksum": "ab"}, "id": 3}


def random_game(seed):
    """A finished game by random legal picks, with a made-up visit distribution over the legal cells."""
    rng = np.random.default_rng(seed)
    game = tarnex.Game()
    history, policies = [], []
    while game.current_player is not None:
        legal = game.legal_tiles()
        weights = rng.random(len(legal)).astype(np.float32)
        weights /= weights.sum()
        policies.append([(int(c), float(w)) for c, w in zip(legal, weights)])
        cell = int(legal[rng.integers(len(legal))])
        history.append((game.current_player, cell))
        game.apply(cell)
    return history, policies, game.payoff()


@pytest.fixture(scope="module")
def games():
    return [random_game(seed) for seed in range(3)]


def test_record_path():
    assert record_path("runs/x", 7).as_posix() == "runs/x/game-000007.npz"


def test_round_trip(tmp_path, games):
    history, policies, payoff = games[0]
    path = write_record(tmp_path / "out", 12, history, policies, payoff, META)
    assert path == record_path(tmp_path / "out", 12)
    assert sorted(p.name for p in path.parent.iterdir()) == ["game-000012.npz"]

    record = read_record(path)
    assert record.history.dtype == np.int32 and record.history.tolist() == [list(m) for m in history]
    assert record.policies.shape == (len(history), 400) and record.policies.dtype == np.float32
    for row, entry in zip(record.policies, policies):
        expected = np.zeros(400, np.float32)
        for cell, fraction in entry:
            expected[cell] = fraction
        np.testing.assert_array_equal(row, expected)
    assert record.payoff.dtype == np.float32 and record.payoff.tolist() == payoff
    replayed = tarnex.Game.from_picks(history)
    assert record.scores.dtype == np.int32 and record.scores.tolist() == replayed.score()
    # The payoff is 1.0 shared among the best scores.
    best = record.scores == record.scores.max()
    np.testing.assert_allclose(record.payoff, best / best.sum())
    assert record.metadata == {
        **META, "format_version": FORMAT_VERSION, "game_index": 12, "moves": len(history),
    }


def made_up_roots(history, policies, seed=0):
    """Search roots that fit a game of ``random_game``: priors over its legal cells, values where it visited."""
    rng = np.random.default_rng(seed)
    moves = len(history)
    priors = np.zeros((moves, 400), np.float32)
    q_values = np.full((moves, 400), np.nan, np.float32)
    for move, entry in enumerate(policies):
        cells = [cell for cell, _ in entry]
        priors[move, cells] = rng.dirichlet(np.ones(len(cells)))
        q_values[move, cells[: 1 + move % 3]] = rng.random(min(len(cells), 1 + move % 3))
    return RootStats(rng.random(moves).astype(np.float32), np.full(moves, 8, np.int32), priors, q_values)


def test_search_roots_round_trip_and_are_optional(tmp_path, games):
    history, policies, payoff = games[0]
    roots = made_up_roots(history, policies)
    read = read_record(write_record(tmp_path, 0, history, policies, payoff, META, roots)).roots
    for key, array in roots.arrays().items():
        np.testing.assert_array_equal(getattr(read, key), array)  # NaN where the made-up search did not visit
        assert getattr(read, key).dtype == array.dtype
    assert read_record(write_record(tmp_path, 1, history, policies, payoff, META)).roots is None


def _members(path):
    import zipfile

    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def test_a_record_holds_the_arrays_numpy_writes_and_one_numpy_wrote_still_reads(tmp_path, games):
    history, policies, payoff = games[1]
    roots = made_up_roots(history, policies, seed=4)
    roots.full_search = np.arange(len(history)) % 3 > 0
    path = write_record(tmp_path / "new", 5, history, policies, payoff, META, roots)
    # The same record as the writer before wrote it: np.savez_compressed of the same arrays.
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files}
    old = record_path(tmp_path / "old", 5)
    old.parent.mkdir()
    np.savez_compressed(old, **arrays)
    assert _members(path) == _members(old), "every member holds the bytes np.save gives its array"
    new_record, old_record = read_record(path, index=5), read_record(old, index=5)
    for key in ("history", "policies", "payoff", "scores"):
        np.testing.assert_array_equal(getattr(new_record, key), getattr(old_record, key))
    for key in (*roots.arrays(), "full_search"):
        np.testing.assert_array_equal(getattr(new_record.roots, key), getattr(old_record.roots, key))
    assert new_record.metadata == old_record.metadata


@pytest.mark.parametrize("array", [
    np.array("métadonnées ☃"), np.float64(2.5), np.zeros((0, 400), np.float32), np.array([True, False, True]),
    np.arange(12, dtype=">i8").reshape(3, 4), np.arange(7, dtype=np.uint16), np.array("x" * 20000),
], ids=["unicode-0d", "scalar", "empty", "bool", "big-endian", "uint16", "long-text"])
@pytest.mark.parametrize("level", [0, 1, 9])
def test_the_compiled_archive_is_what_numpy_saves(array, level):
    import io
    import zipfile

    from tarnex_zero._native import npz_archive

    data = npz_archive([("a", np.require(array, requirements="C")), ("b", np.arange(3, dtype=np.int32))], level)
    expected = io.BytesIO()
    np.save(expected, array)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.namelist() == ["a.npy", "b.npy"] and archive.testzip() is None
        assert archive.read("a.npy") == expected.getvalue()
    with np.load(io.BytesIO(data)) as loaded:
        assert loaded["a"].dtype == array.dtype and loaded["a"].shape == np.shape(array)
        np.testing.assert_array_equal(loaded["a"], array)


def test_the_compiled_archive_refuses_what_it_cannot_hold():
    from tarnex_zero._native import npz_archive

    with pytest.raises(ValueError, match="level"):
        npz_archive([("a", np.zeros(2))], 10)
    with pytest.raises(ValueError, match="distinct"):
        npz_archive([("a", np.zeros(2)), ("a", np.ones(2))], 6)
    with pytest.raises(ValueError, match="non-empty"):
        npz_archive([("", np.zeros(2))], 6)
    with pytest.raises((ValueError, BufferError)):
        npz_archive([("a", np.zeros((4, 4))[:, ::2])], 6)


@pytest.mark.parametrize("spoil", [
    lambda p: _rewrite(p, priors=None),                                  # three of the four arrays
    lambda p: _rewrite(p, q_values=np.zeros((3, 400), np.float32)),      # not one row per move
    lambda p: _rewrite(p, root_visits=np.zeros(1, np.float64)),         # wrong type
], ids=["partial", "short", "dtype"])
def test_malformed_search_roots_are_refused(tmp_path, games, spoil):
    history, policies, payoff = games[1]
    path = write_record(tmp_path, 0, history, policies, payoff, META, made_up_roots(history, policies))
    spoil(path)
    with pytest.raises(RecordError, match="malformed search roots"):
        read_record(path)
    with pytest.raises(RecordError, match="root_values must be"):
        write_record(tmp_path, 1, history, policies, payoff, META,
                     RootStats(np.zeros(2, np.float32), *list(made_up_roots(history, policies).arrays().values())[1:]))


def test_module_game_round_trip(tmp_path, capfd):
    """A game exactly as generate_game_data returns it is written and read back."""
    module = pytest.importorskip("tarnex_self_play")

    class Server:
        def put(self, request):
            pass

        def recv(self):
            return ([0.0] * 400, [0.25] * 4)

    config = types.SimpleNamespace(sims_per_move=3, sample_moves=30, c_base=19652.0, c_init=1.25,
                                   dirichlet_alpha=0.3, exploration_fraction=0.25)
    history, policies, payoff = module.generate_game_data(0, config, Server(), Server())
    record = read_record(write_record(tmp_path, 0, history, policies, payoff, META))
    assert record.history.tolist() == [list(m) for m in history]
    np.testing.assert_allclose(record.policies.sum(axis=1), 1.0, rtol=1e-5)
    assert record.payoff.tolist() == list(payoff)
    assert f"score: {record.scores.tolist()}" in capfd.readouterr().out


def test_unvisited_policies_stay_nan(tmp_path, games):
    history, policies, payoff = games[1]
    policies = [[(cell, float("nan")) for cell, _ in entry] for entry in policies]
    write_record(tmp_path, 0, history, policies, payoff, META)
    data = load_records(tmp_path)
    assert np.isnan(data.policies).any(axis=1).all()
    assert not data.policy_valid.any()


def _drop_last_move(h, p, pay):
    return h[:-1], p[:-1], pay


def _wrong_player(h, p, pay):
    return [((h[0][0] + 1) % 4, h[0][1])] + h[1:], p, pay


def _illegal_cell(h, p, pay):
    return [(0, 399)] + h[1:], p, pay


def _wrong_payoff(h, p, pay):
    return h, p, [0.25, 0.25, 0.25, 0.25] if pay != [0.25] * 4 else [1.0, 0.0, 0.0, 0.0]


def _policy_count(h, p, pay):
    return h, p[:-1], pay


def _policy_cell(h, p, pay):
    return h, [[(400, 1.0)]] + p[1:], pay


@pytest.mark.parametrize(
    "spoil, message",
    [
        (_drop_last_move, "not over"),
        (_wrong_player, "is to move"),
        (_illegal_cell, "cell 399 .* refused: Invalid move"),
        (_wrong_payoff, "differs from the replay"),
        (_policy_count, "policies for"),
        (_policy_cell, "out of range"),
    ],
)
def test_inconsistent_game_is_refused_and_writes_nothing(tmp_path, games, spoil, message):
    with pytest.raises(RecordError, match=message):
        write_record(tmp_path, 0, *spoil(*games[0]), META)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_leaves_old_record_and_no_temporary(tmp_path, games, monkeypatch):
    write_record(tmp_path, 0, *games[0], META)
    before = record_path(tmp_path, 0).read_bytes()

    def interrupted(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        write_record(tmp_path, 0, *games[1], META)
    assert [p.name for p in tmp_path.iterdir()] == ["game-000000.npz"]
    assert record_path(tmp_path, 0).read_bytes() == before


@pytest.mark.parametrize("umask", [0o022, 0o027])
def test_record_files_follow_the_umask(tmp_path, games, umask):
    """A record is as readable as any other file its user writes (not the 0600 of a temporary file)."""
    old = os.umask(umask)
    try:
        path = write_record(tmp_path, 0, *games[0], META)
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


def _dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_temporaries_are_not_records(tmp_path, games):
    write_record(tmp_path, 0, *games[0], META)
    good = record_path(tmp_path, 0).read_bytes()
    dead = tmp_path / f".game-000001.npz.{_dead_pid()}.abc123.tmp"
    dead.write_bytes(good)
    live = tmp_path / f".game-000002.npz.{os.getppid()}.xyz789.tmp"
    live.write_bytes(good[:100])
    assert completed_games(tmp_path) == {0}
    assert not dead.exists()  # its writer is gone
    assert live.exists()  # its writer may still be writing
    assert load_records(tmp_path).game_index.tolist() == [0]


def _truncate(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def _empty(path):
    path.write_bytes(b"")


def _flip_bytes(path):
    data = bytearray(path.read_bytes())
    middle = len(data) // 2
    data[middle:middle + 64] = bytes(b ^ 0xFF for b in data[middle:middle + 64])
    path.write_bytes(bytes(data))


def _rewrite(path, **changes):
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files}
    for key, value in changes.items():
        if value is None:
            del arrays[key]
        else:
            arrays[key] = value
    np.savez_compressed(path, **arrays)


def _future_version(path):
    with np.load(path) as data:
        meta = json.loads(str(data["metadata"][()]))
    meta["format_version"] = FORMAT_VERSION + 1
    _rewrite(path, metadata=np.array(json.dumps(meta)))


@pytest.mark.parametrize(
    "spoil",
    [
        _truncate,
        _empty,
        _flip_bytes,
        lambda p: _rewrite(p, scores=None),
        lambda p: _rewrite(p, policies=np.zeros((3, 400), np.float32)),
        lambda p: _rewrite(p, history=np.zeros((5, 2), np.int64)),
        lambda p: _rewrite(p, metadata=np.array("{not json")),
        _future_version,
    ],
    ids=["truncated", "empty", "flipped", "no-scores", "short-policies", "history-dtype",
         "bad-json", "future-version"],
)
def test_corrupt_record_is_not_counted(tmp_path, games, spoil):
    for index in range(2):
        write_record(tmp_path, index, *games[index], META)
    spoil(record_path(tmp_path, 1))
    assert completed_games(tmp_path) == {0}
    with pytest.raises(RecordError):
        read_record(record_path(tmp_path, 1))
    data = load_records(tmp_path)
    assert data.game_index.tolist() == [0]
    assert data.skipped == [record_path(tmp_path, 1)]


def _declaring(path, key, dtype, shape):
    """Replaces array ``key`` of a record by one whose .npy header declares ``dtype`` and ``shape``
    over a few bytes of data (what a crafted file can say without being large)."""
    import io
    import zipfile
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    member = io.BytesIO()
    np.lib.format.write_array_header_1_0(member, {"descr": dtype if isinstance(dtype, str) else np.dtype(dtype).str, "fortran_order": False,
                                                  "shape": shape})
    members[f"{key}.npy"] = member.getvalue() + bytes(64)
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def _metadata_change(**changes):
    def spoil(path):
        with np.load(path) as data:
            meta = json.loads(str(data["metadata"][()]))
        meta.update(changes)
        _rewrite(path, metadata=np.array(json.dumps(meta)))
    return spoil


def _replayed_wrong(path):
    """The same arrays with the second move on the first one's cell: every shape and type right, the game not."""
    with np.load(path) as data:
        history = data["history"].copy()
    history[1, 1] = history[0, 1]
    _rewrite(path, history=history)


def _link_to_game_0(path):
    path.unlink()
    path.symlink_to(path.with_name("game-000000.npz"))


def _copy_of_game_0(path):
    path.write_bytes(path.with_name("game-000000.npz").read_bytes())


@pytest.mark.parametrize(
    "spoil, reason",
    [
        (lambda p: _declaring(p, "history", np.int32, (2**41, 2)), "malformed history"),
        (lambda p: _declaring(p, "policies", np.float32, (2**41, 400)), "malformed policies"),
        (lambda p: _declaring(p, "history", np.int32, (401, 2)), "at most 400 moves"),
        (lambda p: _declaring(p, "metadata", "<U100000000", ()), "malformed metadata"),
        (lambda p: _declaring(p, "payoff", np.float64, (4,)), "malformed payoff"),
        (_metadata_change(network="uniform"), "network is str"),
        (_metadata_change(settings=[1, 2]), "settings is list"),
        (_metadata_change(network={"name": "uniform", "checksum": "ab", "seed": "7"}), "network seed"),
        (_metadata_change(game_index=10**30), "holds game"),
        (_replayed_wrong, "move 1: cell"),
        (_link_to_game_0, "holds game 0, not game 1"),
        (_copy_of_game_0, "holds game 0, not game 1"),
    ],
    ids=["huge-history", "huge-policies", "too-many-moves", "huge-metadata", "payoff-dtype", "network-a-string",
         "settings-a-list", "seed-a-string", "huge-game-index", "illegal-history", "symlink", "copy"],
)
def test_crafted_record_is_skipped_with_its_reason(tmp_path, games, spoil, reason):
    """A crafted file is left out of resuming and training with one line saying why, before any
    array it declares is allocated; the good record beside it is read."""
    for index in range(2):
        write_record(tmp_path, index, *games[index], META)
    spoil(record_path(tmp_path, 1))
    problems = []
    assert list(completed_metadata(tmp_path, problems)) == [0]
    assert len(problems) == 1 and problems[0].startswith("game-000001.npz: ") and reason in problems[0]
    with pytest.raises(RecordError, match=reason):
        read_record(record_path(tmp_path, 1), index=1)
    data = load_records(tmp_path, with_planes=True)
    assert data.game_index.tolist() == [0] and data.skipped == [record_path(tmp_path, 1)]


def _numbers(key, change):
    """Rewrites one array of a record through ``change`` (a copy of the array -> the array to store)."""
    def spoil(path):
        with np.load(path) as data:
            array = data[key].copy()
        _rewrite(path, **{key: np.asarray(change(array), dtype=array.dtype)})
    return spoil


def _at(row, column, number):
    def change(array):
        array[(row, column) if array.ndim == 2 else row] = number
        return array
    return change


@pytest.mark.parametrize("spoil, reason", [
    (_numbers("policies", lambda a: a * np.float32(1e30)), "is no visit fraction"),
    (_numbers("policies", lambda a: -a), "is no visit fraction"),
    (_numbers("policies", _at(2, 5, np.inf)), "inf at move 2, cell 5 is no visit fraction"),
    (_numbers("policies", _at(3, 7, np.nan)), "nan at move 3, cell 7 is no visit fraction"),
    (_numbers("policies", lambda a: a * np.float32(0.5)), "move 0 sum to 0.5, not 1"),
    (_numbers("priors", _at(1, 0, np.nan)), "priors: nan at move 1, cell 0 is no probability"),
    (_numbers("priors", lambda a: np.minimum(a * np.float32(3), 1)), "priors: the priors of move 0 sum beyond 1"),
    (_numbers("priors", _at(0, 0, -0.5)), "priors: -0.5 at move 0, cell 0 is no probability"),
    (_numbers("q_values", _at(4, 9, np.inf)), "q_values: inf at move 4, cell 9 is beyond +-100"),
    (_numbers("q_values", _at(4, 9, -1e30)), "q_values: -1e+30 at move 4, cell 9 is beyond +-100"),
    (_numbers("root_values", _at(6, 0, 1e30)), "root_values: 1e+30 at move 6 is beyond +-100"),
    (_numbers("root_values", _at(6, 0, -np.inf)), "root_values: -inf at move 6 is beyond +-100"),
    (_numbers("root_visits", _at(5, 0, -8)), "root_visits: -8 at move 5 is negative"),
    (_numbers("policies", _at(2, slice(None), np.nan)), "policies: no visit fractions at move 2, whose root had 8 visits"),
], ids=["policies-1e30", "policies-negative", "policies-inf", "policies-part-nan", "policies-half", "prior-nan",
        "priors-tripled", "prior-negative", "q-inf", "q-huge", "root-value-huge", "root-value-inf",
        "root-visits-negative", "policies-nan-after-visits"])
def test_a_record_of_numbers_no_search_writes_is_skipped_with_its_reason(tmp_path, games, spoil, reason):
    """Finite nonsense is as unreadable as a broken file: listed, left out, the good records used."""
    for index in range(2):
        history, policies, payoff = games[index]
        write_record(tmp_path, index, history, policies, payoff, META, made_up_roots(history, policies))
    spoil(record_path(tmp_path, 1))
    problems = []
    assert list(completed_metadata(tmp_path, problems)) == [0]
    assert len(problems) == 1 and problems[0].startswith("game-000001.npz: ") and reason in problems[0], problems
    data = load_records(tmp_path)
    assert data.game_index.tolist() == [0] and data.skipped == [record_path(tmp_path, 1)]


def test_rows_a_search_writes_without_visits_are_read(tmp_path, games):
    # NaN throughout a row (a root without a visit), NaN root values and q-values (a search-free
    # seat's move, children never visited) and 0 root visits are what searches write.
    history, policies, payoff = games[0]
    roots = made_up_roots(history, policies)
    roots.root_values[0], roots.root_visits[0], roots.priors[0] = np.nan, 0, 0.0
    path = write_record(tmp_path, 0, history, policies, payoff, META, roots)
    _numbers("policies", _at(0, slice(None), np.nan))(path)
    read = read_record(path)
    assert np.isnan(read.policies[0]).all() and np.isnan(read.roots.root_values[0])


def test_a_game_index_beyond_any_run_is_not_a_record(tmp_path, games):
    write_record(tmp_path, 0, *games[0], META)
    huge = tmp_path / f"game-{10**30}.npz"
    huge.write_bytes(record_path(tmp_path, 0).read_bytes())
    problems = []
    assert list(completed_metadata(tmp_path, problems)) == [0]
    assert problems == [f"{huge.name}: a game index beyond {2**31 - 1}"]
    assert load_records(tmp_path).game_index.tolist() == [0]


def test_missing_or_empty_folder(tmp_path):
    assert completed_games(tmp_path / "nowhere") == set()
    data = load_records(tmp_path, with_planes=True)
    assert len(data) == 0 and data.policies.shape == (0, 400) and data.planes.shape == (0, 5, 20, 20)
    assert data.values.shape == (0, 4) and data.payoffs.shape == (0, 4)


def test_killed_writer_leaves_only_complete_records(tmp_path, games):
    """A writer killed at an arbitrary moment leaves whole records or none, never a half file."""
    history, policies, payoff = games[0]
    game_file = tmp_path / "game.json"
    game_file.write_text(json.dumps([history, policies, payoff]))
    out = tmp_path / "out"
    script = textwrap.dedent(f"""
        import json, pathlib
        from tarnex_zero.records import write_record
        history, policies, payoff = json.loads(pathlib.Path({str(game_file)!r}).read_text())
        for index in range(100000):
            write_record(pathlib.Path({str(out)!r}), index % 50, history, policies, payoff, {{}})
    """)
    for delay in (0.0, 0.004, 0.009, 0.013, 0.021, 0.031, 0.052, 0.077):
        writer = subprocess.Popen([sys.executable, "-c", script])
        deadline = time.monotonic() + 60
        while not any(out.glob("game-*.npz")) and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(delay)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        files = sorted(out.glob("game-*.npz"))
        assert files, "the writer wrote nothing before it was killed"
        done = completed_games(out)
        assert done == {int(p.name[5:11]) for p in files}
        assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []
    for index in done:
        assert read_record(record_path(out, index)).history.shape == (len(history), 2)


def test_load_records_concatenates_games(tmp_path, games):
    for index, game in zip((4, 0, 9), games):
        write_record(tmp_path, index, *game, META)
    data = load_records(tmp_path)
    order = [1, 0, 2]  # index order: 0, 4, 9
    assert data.game_index.tolist() == [0, 4, 9]
    assert [p.name for p in data.files] == ["game-000000.npz", "game-000004.npz", "game-000009.npz"]
    lengths = [len(games[i][0]) for i in order]
    assert len(data) == sum(lengths)
    assert data.game.tolist() == sum(([g] * n for g, n in enumerate(lengths)), [])
    assert data.move.tolist() == sum((list(range(n)) for n in lengths), [])
    assert data.history.tolist() == sum(([list(m) for m in games[i][0]] for i in order), [])
    assert data.players.tolist() == data.history[:, 0].tolist()
    assert data.payoffs.tolist() == [games[i][2] for i in order]
    assert data.policy_valid.all() and data.planes is None
    np.testing.assert_allclose(data.policies.sum(axis=1), 1.0, rtol=1e-5)


@pytest.mark.parametrize(
    "player, expected",
    # The evaluation exchange turns reply values V into values by player R with
    # R[a] = V[(a + p) mod 4]: for V = [0.1, 0.2, 0.3, 0.4] and p = 0..3 it gives
    # these R; the target for R must be that V again.
    [(0, [0.1, 0.2, 0.3, 0.4]), (1, [0.2, 0.3, 0.4, 0.1]),
     (2, [0.3, 0.4, 0.1, 0.2]), (3, [0.4, 0.1, 0.2, 0.3])],
)
def test_value_targets_are_in_reply_order(player, expected):
    target = value_targets(np.array([player]), np.array([expected], np.float32))
    np.testing.assert_allclose(target[0], [0.1, 0.2, 0.3, 0.4])


def test_planes_and_targets_match_a_replay(tmp_path, games):
    for index, game in enumerate(games[:2]):
        write_record(tmp_path, index, *game, META)
    data = load_records(tmp_path, with_planes=True)
    assert data.planes.shape == (len(data), 5, 20, 20) and data.planes.dtype == np.float32
    row = 0
    for history, policies, payoff in games[:2]:
        game = tarnex.Game()
        for (player, cell), entry in zip(history, policies):
            assert data.players[row] == player == game.current_player
            np.testing.assert_array_equal(data.planes[row].reshape(5, 400), game.planes())
            legal = data.planes[row, 4].reshape(400)
            assert legal[cell] == 1.0  # the move played was a legal cell
            assert (data.policies[row][legal == 0.0] == 0.0).all()
            # The player to move sits in plane 1: their squares so far.
            own = [c for p, c in history[: data.move[row]] if p == player]
            assert sorted(np.flatnonzero(data.planes[row, 1].reshape(400)).tolist()) == sorted(own)
            expected = [payoff[(k - player) % 4] for k in range(4)]
            np.testing.assert_array_equal(data.values[row], np.float32(expected))
            game.apply(cell)
            row += 1
    assert row == len(data)


def test_a_resumed_run_names_a_crafted_record_and_plays_that_game_again(tmp_path):
    from runner_helpers import FAST, cli, only_complete_records

    out = tmp_path / "run"
    assert cli("selfplay", "--games", 2, "--out", out, *FAST).returncode == 0
    _declaring(record_path(out, 1), "history", np.int32, (2**41, 2))
    again = cli("selfplay", "--games", 3, "--out", out, *FAST)
    assert again.returncode == 0, again.stderr
    assert "selfplay: skipped game-000001.npz: malformed history: <i4 (2199023255552, 2)" in again.stderr
    assert "2 games to play (1 already in" in again.stderr
    assert only_complete_records(out) == {0, 1, 2}
