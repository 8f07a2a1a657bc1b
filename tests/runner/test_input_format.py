"""Input format 2: the native games' requests, the training window and the engine agree on what a
network of format 2 sees; the paths that send only the five planes refuse such a network; and the
games of a format-1 network are the ones they always were."""
import hashlib

import numpy as np
import pytest
import tarnex

from runner_helpers import cli, record_files
from tarnex_zero import _native, records
from tarnex_zero.networks import features as F
from tarnex_zero.play import native
from tarnex_zero.play.settings import SearchSettings
from tarnex_zero.training.window import load_window

CELLS = 400
BOARD = F.RICH_PLANES * CELLS


class Recording:
    """A deterministic network of an input format (exact float32 sums of counts) that keeps every
    request and player it is sent, in the board's orientation."""

    name = "recording"
    checksum = "recording"

    def __init__(self, input_format: int):
        self.input_format = input_format
        self.sent: list[tuple[np.ndarray, np.ndarray]] = []

    def evaluate(self, planes, player=None):
        x = F.check_requests(planes, self.input_format)
        five = F.five_planes(x).reshape(len(x), 5, CELLS)
        self.sent.append((x.copy(), np.asarray(player).copy()))
        logits = 0.5 * five[:, 1] + 0.25 * five[:, 4] - 0.125 * five[:, 2]
        if self.input_format == F.FORMAT_RICH:  # so that the searches depend on the extra planes too
            logits = logits + 0.25 * x[:, 6 * CELLS:7 * CELLS]
        counts = five[:, :4].sum(axis=2) + 1.0
        return logits.astype(np.float32), (counts / counts.sum(axis=1, keepdims=True)).astype(np.float32)


def _piece_ends(history) -> np.ndarray:
    """Per move: its pick puts its player's piece down (the engine's piece lists tell)."""
    game, ends = tarnex.Game(), []
    for player, cell in np.asarray(history).tolist():
        held = len(game.board.pieces(player))
        game.apply(int(cell))
        ends.append(len(game.board.pieces(player)) < held)
    return np.asarray(ends)


def _rows_of(kind: str, history) -> list[int]:
    """Positions (before move m) of a kind: the start, mid-piece, just after a player was dropped,
    the last one of the game."""
    ends = _piece_ends(history)
    players = np.asarray(history)[:, 0]
    if kind == "start":
        return [0]
    if kind == "mid-piece":
        return [m for m in range(1, len(history)) if not ends[m - 1]][:40]
    if kind == "after a drop":  # the turn passed over a seat that is out (or the turn went back to its player)
        return [m for m in range(1, len(history)) if ends[m - 1] and players[m] != (players[m - 1] + 1) % 4]
    return [len(history) - 1]


KINDS = ["start", "mid-piece", "after a drop", "the game's end"]


@pytest.fixture(scope="module")
def played(tmp_path_factory):
    """Seeded native games of a format-2 network (one with a greedy seat), no cache (every request
    reaches the network), written as records and read back as a format-2 training window."""
    net = Recording(F.FORMAT_RICH)
    games = native.play_games([net], [[0, 0, 0, 0], [0, "greedy", 0, 0]], SearchSettings(sims_per_move=12),
                              game_seed=5, threads=2, in_flight=2, cache_mb=0)
    out = tmp_path_factory.mktemp("records")
    for g in games:
        records.write_record(out, g.index, g.history, g.policies, g.payoff, {}, roots=g.roots)
    window = load_window([out], window_min=10**6, validation=0, input_format=F.FORMAT_RICH)
    starts, offset = {}, 0
    for _, name in window.files:
        index = int(records.RECORD_NAME.fullmatch(name).group(1))
        starts[index] = offset
        offset += len(games[index].history)
    sent = {}
    for requests, players in net.sent:
        turned = F.to_network_frame(requests, players, F.FORMAT_RICH)
        for row, original in zip(turned, requests):
            sent[row.astype(np.uint8).tobytes()] = original
    return games, window, starts, sent


@pytest.mark.parametrize("kind", KINDS)
def test_the_native_requests_are_what_training_builds_from_the_record(played, kind):
    games, window, starts, sent = played
    checked = 0
    for g in games:
        rows = _rows_of(kind, g.history)
        replayed = F.position_features(g.history[:, 1], F.FORMAT_RICH)
        for m in rows:
            if g.roots.root_visits[m] == 0:  # a greedy seat's move: no search asked the network
                continue
            trained = F.unpack(window.planes[starts[g.index] + m][None], F.FORMAT_RICH)[0]
            assert trained.astype(np.uint8).tobytes() in sent, (kind, g.index, m)
            # ... and that is the record's position replayed through the builder, turned to the mover
            turned = F.to_network_frame(replayed[m:m + 1], [g.history[m, 0]], F.FORMAT_RICH)[0]
            assert np.array_equal(trained, turned)
            in_progress = replayed[m, 5 * CELLS:6 * CELLS].sum()
            if kind != "the game's end":  # the table holds what it says: a piece in progress or none
                assert (in_progress > 0) == (kind == "mid-piece")
            checked += 1
    assert checked > 0


def _forbidden(cells: np.ndarray, player: int) -> np.ndarray:
    """Covered, or edge-adjacent to one of player's squares: (400,) bool, computed from the cells."""
    occupant = (cells & 0x0F).astype(np.int64) - 1
    own = (occupant == player).reshape(20, 20)
    near = own.copy()
    near[1:] |= own[:-1]
    near[:-1] |= own[1:]
    near[:, 1:] |= own[:, :-1]
    near[:, :-1] |= own[:, 1:]
    return (occupant >= 0) | near.reshape(-1)


@pytest.mark.parametrize("kind", KINDS)
def test_the_features_are_the_engines_own_lists(played, kind):
    """Pieces left (mover first) are the board's piece lists, the corners its frontier sets, the piece
    in progress the picks since the turn began, the forbidden cells those covered or beside the
    mover's squares."""
    games = played[0]
    for g in games:
        history = g.history
        rows = _rows_of(kind, history)
        replayed = F.position_features(history[:, 1], F.FORMAT_RICH)
        ends = _piece_ends(history)
        for m in rows:
            game = tarnex.Game.from_picks([int(c) for c in history[:m, 1]])
            p = game.current_player
            assert p == history[m, 0]
            x = replayed[m]
            for j in range(4):
                held = np.zeros(21, np.uint8)
                held[game.board.pieces((p + j) % 4)] = 1
                assert np.array_equal(x[BOARD + 21 * j:BOARD + 21 * (j + 1)], held)
                corners = np.zeros(CELLS, np.uint8)
                corners[list(game.board.corners((p + j) % 4))] = 1
                assert np.array_equal(x[(6 + j) * CELLS:(7 + j) * CELLS], corners)
            turn_start = m
            while turn_start > 0 and not ends[turn_start - 1]:
                turn_start -= 1
            picked = np.zeros(CELLS, np.uint8)
            picked[history[turn_start:m, 1]] = 1
            assert np.array_equal(x[5 * CELLS:6 * CELLS], picked)
            forbidden = _forbidden(np.frombuffer(game.board.cells, np.uint8), p)
            assert np.array_equal(x[10 * CELLS:11 * CELLS], forbidden.astype(np.uint8))


def _shift(mask: np.ndarray, dr: int, dc: int) -> np.ndarray:
    """mask (20, 20) moved by (dr, dc), cells moved off the board dropped."""
    out = np.zeros_like(mask)
    out[max(dr, 0):20 + min(dr, 0), max(dc, 0):20 + min(dc, 0)] = mask[max(-dr, 0):20 + min(-dr, 0),
                                                                     max(-dc, 0):20 + min(-dc, 0)]
    return out


SIZES = np.array([piece.size for piece in tarnex.pieces()])
HOME = {0: 0, 1: 19, 2: 399, 3: 380}


@pytest.mark.parametrize("kind, sims", [("start", 64), ("mid-piece", 64), ("after a drop", 200)])
def test_the_requests_deep_in_a_search_agree_with_their_own_planes(played, kind, sims):
    """Every request a search sends (the positions of its tree, not only the root) holds what its
    own five planes say: the piece in progress among the mover's squares, each player's corners
    (between turns) and the mover's forbidden cells as the squares make them, and pieces left
    whose squares add up with those on the board to a player's 89."""
    g = played[0][1]
    root = _rows_of(kind, g.history)[0]
    picks = [int(c) for c in g.history[:root, 1]]
    net = Recording(F.FORMAT_RICH)
    native.search_position(picks, SearchSettings(sims_per_move=sims), net, noise=True, seed=4)
    assert len(net.sent) > sims // 4
    for x, player in net.sent:
        x, p = x[0], int(player[0])
        five = x[:5 * CELLS].reshape(5, 20, 20) > 0
        picked = x[5 * CELLS:6 * CELLS].reshape(20, 20) > 0
        assert not (picked & ~five[1]).any()
        for j in range(4):
            own = five[(j + 1) % 4]  # plane 1 is the mover's, plane 2 the next player's, ...
            near = own | _shift(own, 1, 0) | _shift(own, -1, 0) | _shift(own, 0, 1) | _shift(own, 0, -1)
            diagonal = _shift(own, 1, 1) | _shift(own, 1, -1) | _shift(own, -1, 1) | _shift(own, -1, -1)
            empty = ~five[:4].any(axis=0)
            corners = diagonal & ~near & empty
            if not own.any():
                corners.reshape(-1)[HOME[(p + j) % 4]] = empty.reshape(-1)[HOME[(p + j) % 4]]
            if not picked.any():  # (the engine's frontier of a turn in progress is its own)
                assert np.array_equal(
                    x[(6 + j) * CELLS:(7 + j) * CELLS].reshape(20, 20) > 0, corners), (p, j)
            held = x[BOARD + 21 * j:BOARD + 21 * (j + 1)] > 0
            laid = own.sum() - (picked.sum() if j == 0 else 0)
            assert SIZES[held].sum() + laid == tarnex.SQUARES_PER_PLAYER, (p, j)
            if j == 0:
                assert np.array_equal(x[10 * CELLS:11 * CELLS].reshape(20, 20) > 0, near | ~empty)


@pytest.fixture(scope="module")
def rich_checkpoint(tmp_path_factory):
    from tarnex_zero.networks import resnet

    path = tmp_path_factory.mktemp("net") / "rich.pt"
    resnet.save(resnet.build(seed=3, blocks=1, channels=8, threads=1, input_format=F.FORMAT_RICH), path)
    return path


@pytest.mark.parametrize("transport", ["inproc", "mp"])
def test_a_format_2_network_is_refused_where_only_five_planes_are_sent(rich_checkpoint, tmp_path, transport):
    res = cli("selfplay", "--games", 1, "--out", tmp_path / "out", "--network", "resnet", "--checkpoint",
              rich_checkpoint, "--transport", transport, "--sims-per-move", 2, "--no-progress")
    assert res.returncode != 0
    lines = res.stderr.strip().splitlines()
    assert len(lines) == 1 and "input format 2" in lines[0] and "--transport native" in lines[0], res.stderr
    assert not (tmp_path / "out").exists() or not record_files(tmp_path / "out")


def test_a_format_2_network_plays_on_the_native_transport(rich_checkpoint, tmp_path):
    res = cli("selfplay", "--games", 1, "--out", tmp_path / "out", "--network", "resnet", "--checkpoint",
              rich_checkpoint, "--sims-per-move", 4, "--no-progress")
    assert res.returncode == 0, res.stderr
    assert len(record_files(tmp_path / "out")) == 1


class Counting:
    """A deterministic five-plane network: exact float32 arithmetic on counts."""

    name = "counting"
    checksum = "counting"

    def evaluate(self, planes, player=None):
        p = np.asarray(planes, dtype=np.float32).reshape(-1, 5, CELLS)
        logits = 0.5 * p[:, 1] + 0.25 * p[:, 4] - 0.125 * p[:, 2]
        counts = p[:, :4].sum(axis=2) + 1.0
        return logits.astype(np.float32), (counts / counts.sum(axis=1, keepdims=True)).astype(np.float32)


# The digest of these seeded games as the native games played them before input formats existed.
FORMAT_1_DIGEST = "468eb9d43ecaac7aab810e0a5d263c66f5bdff6bc864691b2d3c9b8ba0ebc213"


def test_the_seeded_games_of_a_format_1_network_are_unchanged():
    games = native.play_games([Counting()], [[0, 0, 0, 0]] * 3, SearchSettings(sims_per_move=24), game_seed=7,
                              threads=2, in_flight=3)
    digest = hashlib.sha256()
    for g in games:
        for a in (g.history, g.policies, g.payoff, g.roots.root_values, g.roots.root_visits, g.roots.priors,
                  g.roots.q_values):
            digest.update(np.ascontiguousarray(a).tobytes())
    assert digest.hexdigest() == FORMAT_1_DIGEST


def test_networks_saved_before_the_input_formats_take_format_1(tmp_path):
    """A checkpoint of version 2 (no input format in it) and an ONNX file without the format in its
    metadata, as every network saved before the formats: both are format 1 and play as such."""
    pytest.importorskip("onnxruntime")
    onnx = pytest.importorskip("onnx")
    torch = pytest.importorskip("torch")
    from tarnex_zero.networks import make_evaluator, resnet
    from tarnex_zero.networks.onnx_export import export_checkpoint

    old = tmp_path / "old.pt"
    data = resnet.checkpoint_dict(resnet.ResNet(blocks=1, channels=8))
    del data["input_format"]
    data["format_version"] = 2
    torch.save(data, old)
    model, _, _ = resnet.read_checkpoint(old)
    assert model.input_format == F.FORMAT_PLANES
    exported = onnx.load(str(export_checkpoint(old)))
    kept = [p for p in exported.metadata_props if p.key != "input_format"]
    assert len(kept) < len(exported.metadata_props)
    del exported.metadata_props[:]
    exported.metadata_props.extend(kept)
    onnx.save(exported, str(tmp_path / "old.onnx"))
    for network in ("resnet", "onnx"):
        evaluator = make_evaluator(network, checkpoint=old, threads=1)
        assert evaluator.input_format == F.FORMAT_PLANES
        logits, values = evaluator.evaluate(np.zeros((2, 5, 20, 20), np.float32))
        assert logits.shape == (2, CELLS) and values.shape == (2, 4)


@pytest.mark.parametrize("cached", [False, True])
def test_the_analysis_search_asks_with_the_builders_request(played, cached):
    """search_position (the play app's analysis and hints, through its cache or not) sends a format-2
    network the builder's request of the position, then those of its search tree."""
    g = played[0][0]
    picks = [int(c) for c in g.history[:_rows_of("mid-piece", g.history)[5], 1]]
    net = Recording(F.FORMAT_RICH)
    asked = net
    if cached:
        pytest.importorskip("starlette")
        from tarnex_zero.web.play import CachedNetwork

        asked = CachedNetwork(net)
    found = native.search_position(picks, SearchSettings(sims_per_move=16), asked, noise=False, seed=1)
    first, player = net.sent[0]
    assert np.array_equal(first, F.request_after(picks, F.FORMAT_RICH)) and player.tolist() == [g.history[len(picks), 0]]
    assert len(net.sent) > 1 and found.root_visits == 16


@pytest.mark.parametrize("change, readable", [
    (dict(), 2),
    (dict(format_version=2, input_format=None), None),  # a version-2 file cannot hold a format-2 network
    (dict(input_format=1), None),  # the format named disagrees with the network's shape
    (dict(input_format=3), None),
])
def test_a_checkpoint_names_its_input_format(rich_checkpoint, tmp_path, change, readable):
    import torch
    from tarnex_zero.networks import resnet

    data = torch.load(rich_checkpoint, weights_only=True)
    assert data["format_version"] == 3 and data["input_format"] == 2
    for key, value in change.items():
        if value is None:
            data.pop(key)
        else:
            data[key] = value
    path = tmp_path / "changed.pt"
    torch.save(data, path)
    if readable:
        assert resnet.read_checkpoint(path)[0].input_format == readable
    else:
        with pytest.raises(ValueError, match="input format") as error:
            resnet.read_checkpoint(path)
        assert "\n" not in str(error.value)
