"""The play server's JSON API against the real app: refusals that leave the game as it was, and the
changes a person makes (a placed piece, undo, a saved and reloaded game)."""
import json
import time

import numpy as np
import pytest

pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("httpx", reason="httpx (Starlette's test client) is not installed (pip install '.[web]')")

import tarnex  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from tarnex_zero import web  # noqa: E402
from tarnex_zero.records import read_record  # noqa: E402

TOKEN = "play-token"
PORT = 7654
HOST = f"127.0.0.1:{PORT}"


def client_of(table):
    app = web.make_app(web.play_routes(table), token=TOKEN, host="127.0.0.1", port=PORT)
    return TestClient(app, base_url=f"http://{HOST}", headers={"X-Token": TOKEN})


@pytest.fixture
def person_second(tmp_path):
    """Seat 0 is greedy, the person sits at 1: nothing moves until a request kicks the computer."""
    table = web.Table(web.PlaySetup(seats=("greedy", web.PERSON, "random", "greedy"), save_dir=tmp_path, seed=3))
    with client_of(table) as client:
        yield table, client
    table.close()


@pytest.fixture
def person_first(tmp_path):
    table = web.Table(web.PlaySetup(seats=(web.PERSON, "greedy", "random", "greedy"), save_dir=tmp_path, seed=4))
    with client_of(table) as client:
        yield table, client
    table.close()


def wait_for_person(client, game, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = client.get(f"/api/state?game={game}").json()
        if state["person_to_move"] or state["over"]:
            return state
        time.sleep(0.02)
    pytest.fail("the computer seats never handed the move back")


def snapshot(table):
    with table.lock:
        view = table.view(table.state)
    return view


BAD = [
    # what, path, body (dict = JSON, bytes = raw), headers, status, words of the error
    ("no token", "/api/pick", {"cell": 0}, {"X-Token": ""}, 401, "missing"),
    ("wrong token", "/api/pick", {"cell": 0}, {"X-Token": "nope"}, 403, "wrong"),
    ("foreign origin", "/api/pick", {"cell": 0}, {"Origin": "http://evil.example"}, 403, "evil.example"),
    ("bad host", "/api/pick", {"cell": 0}, {"Host": f"evil.example:{PORT}"}, 400, "Host"),
    ("bad JSON", "/api/pick", b"{cell: 0", {}, 400, "not JSON"),
    ("not an object", "/api/pick", b"[0]", {}, 400, "object"),
    ("illegal cell", "/api/pick", {"cell": 210}, {}, 400, "not legal"),
    ("cell past the board", "/api/pick", {"cell": 400}, {}, 400, "not on the board"),
    ("negative cell", "/api/pick", {"cell": -1}, {}, 400, "not on the board"),
    ("cell as text", "/api/pick", {"cell": "0"}, {}, 400, "number"),
    ("no cell", "/api/pick", {}, {}, 400, "number"),
    ("piece that does not fit", "/api/place", {"piece": 20, "variant": 0, "anchor": 210}, {}, 400, "does not fit"),
    ("orientation that does not exist", "/api/place", {"piece": 0, "variant": 3, "anchor": 0}, {}, 400,
     "no orientation"),
    ("unknown game", "/api/pick", {"cell": 0, "game": "f00"}, {}, 404, "no game"),
    ("nothing to undo", "/api/undo", {}, {}, 409, "take back"),
    ("player that does not exist", "/api/new", {"seats": ["person", "nowhere.pt", "greedy", "greedy"]}, {}, 400,
     "neither"),
    ("search-free player with simulations", "/api/new", {"seats": ["person", "greedy@8", "greedy", "greedy"]}, {},
     400, "takes no simulation count"),
    ("three seats", "/api/new", {"seats": ["person", "greedy", "greedy"]}, {}, 400, "four"),
    ("missing record", "/api/load", {"path": "/nonexistent/game-000000.npz"}, {}, 400, "no such file"),
    ("search of no simulations", "/api/search", {"sims": 0}, {}, 400, "sims"),
    ("analysis past the game", "/api/analysis?at=5", None, {}, 400, "at must be"),
]


@pytest.mark.parametrize("what, path, body, headers, status, words", BAD, ids=[row[0] for row in BAD])
def test_bad_requests_are_refused_and_leave_the_game_as_it_was(person_first, what, path, body, headers, status,
                                                                words):
    table, client = person_first
    before = snapshot(table)
    if body is None:
        answer = client.get(path, headers=headers)
    elif isinstance(body, bytes):
        answer = client.post(path, content=body, headers={"Content-Type": "application/json", **headers})
    else:
        answer = client.post(path, json={"game": before["game"], **body}, headers=headers)
    assert answer.status_code == status, answer.text
    assert "\n" not in answer.text and words in answer.json()["error"]
    assert snapshot(table) == before


@pytest.mark.parametrize("damage", [b"not a checkpoint at all", b"PK\x03\x04broken zip"])
def test_a_damaged_checkpoint_is_refused_as_a_player(person_first, tmp_path, damage):
    table, client = person_first
    broken = tmp_path / "broken.pt"
    broken.write_bytes(damage)
    before = snapshot(table)
    answer = client.post("/api/new", json={"seats": ["person", str(broken), "greedy", "greedy"]})
    assert answer.status_code == 400 and "broken.pt" in answer.json()["error"]
    assert snapshot(table) == before


def test_a_move_out_of_turn_is_refused(person_second):
    table, client = person_second
    before = snapshot(table)
    assert before["to_move"] == 0 and not before["person_to_move"]
    for path, body in (("/api/pick", {"cell": 0}), ("/api/place", {"piece": 0, "variant": 0, "anchor": 0})):
        answer = client.post(path, json={"game": before["game"], **body})
        assert answer.status_code == 409 and "not your turn" in answer.json()["error"]
    assert snapshot(table) == before


def test_a_placed_piece_is_picked_cell_by_cell_and_undo_takes_back_the_turn(person_first):
    table, client = person_first
    game = client.get("/api/state").json()["game"]
    # The L of five squares turned upright, laid in the home corner: its cells, in the engine's order.
    piece = 10
    variant = next(v for p, v, a in client.get("/api/state").json()["placements"] if p == piece and a == 0)
    cells = [s for s in tarnex.pieces()[piece].variants[variant].squares]
    answer = client.post("/api/place", json={"game": game, "piece": piece, "variant": variant, "anchor": 0})
    assert answer.status_code == 200 and answer.json()["thinking"] and not answer.json()["person_to_move"]
    state = wait_for_person(client, game)
    assert not state["thinking"]
    mine = [c for p, c in state["history"] if p == 0]
    assert mine == sorted(cells) and piece not in state["pieces_left"][0]
    assert [p for p, _ in state["history"]][:5] == [0] * 5 and len({p for p, _ in state["history"]}) == 4
    assert client.post("/api/undo", json={"game": game}).json()["history"] == []
    # Cell by cell: a single square is a whole piece when no bigger one fits around it.
    state = client.post("/api/pick", json={"game": game, "cell": 0}).json()
    assert state["turn_picks"] == [0] and state["person_to_move"]
    assert client.post("/api/undo", json={"game": game}).json()["history"] == []


def test_a_finished_game_saves_as_a_record_and_an_unfinished_one_as_a_position(tmp_path):
    table = web.Table(web.PlaySetup(seats=("greedy", "random", "greedy", "random"), save_dir=tmp_path, seed=9))
    try:
        with client_of(table) as client:
            first = client.get("/api/state").json()["game"]
            state = wait_for_person(client, first)
            assert state["over"] and not state["thinking"]
            saved = client.post("/api/save", json={"game": first}).json()["saved"]
            record = read_record(saved)
            assert record.history.tolist() == state["history"]
            assert record.scores.tolist() == state["scores"] == tarnex.Game.from_picks(record.history).score()
            assert np.allclose(record.policies.sum(axis=1), 1.0)
            assert record.metadata["seats"] == ["greedy", "random", "greedy", "random"]
            # Load it with a person in seat 2, step back into it and play on from there.
            answer = client.post("/api/load", json={"game": first, "path": saved,
                                                    "seats": ["greedy", "random", "person", "random"]}).json()
            game = answer["game"]
            assert game != first and answer["history"] == state["history"] and answer["loaded"]
            middle = next(i for i, (p, _) in enumerate(state["history"]) if p == 2 and i > 40)
            analysis = client.get(f"/api/analysis?game={game}&at={middle}").json()
            assert analysis["to_move"] == 2 and abs(sum(analysis["policy"].values()) - 1) < 1e-5
            assert set(map(int, analysis["policy"])) == set(tarnex.Game.from_picks(
                [c for _, c in state["history"][:middle]]).legal_tiles())
            resumed = client.post("/api/truncate", json={"game": game, "moves": middle}).json()
            assert resumed["history"] == state["history"][:middle] and resumed["person_to_move"]
            position = client.post("/api/save", json={"game": game}).json()["saved"]
            assert position.endswith(".json")
            assert json.loads(open(position).read())["picks"] == state["history"][:middle]
            again = client.post("/api/load", json={"game": game, "path": position}).json()
            assert again["history"] == state["history"][:middle] and again["person_to_move"]
            assert client.post("/api/pick", json={"game": game, "cell": 0}).status_code == 404
    finally:
        table.close()


def test_the_search_of_a_position_reports_its_visits(person_first):
    table, client = person_first
    found = client.post("/api/search", json={"sims": 40}).json()
    assert found["visits"] == 40 and sum(row["visits"] for row in found["top"]) <= 40
    assert found["cell"] in tarnex.Game().legal_tiles() and found["top"][0]["cell"] == found["cell"]
