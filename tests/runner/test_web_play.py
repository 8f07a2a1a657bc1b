"""The play server's JSON API against the real app: refusals that leave the game as it was, and the
changes a person makes (a placed piece, undo, a saved and reloaded game)."""
import json
import os
import shutil
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("httpx", reason="httpx (Starlette's test client) is not installed (pip install '.[web]')")

import tarnex  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from tarnex_zero import web  # noqa: E402
from tarnex_zero.records import read_record  # noqa: E402
from tarnex_zero.show import GameView  # noqa: E402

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
    ("record outside the save folder", "/api/load", {"path": "/nonexistent/game-000000.npz"}, {}, 403,
     "save folder"),
    ("record missing from the save folder", "/api/load", {"path": "game-000123.npz"}, {}, 404, "no game-000123.npz"),
    ("seat searching without a bound", "/api/new", {"seats": ["person", "uniform@99999999999", "greedy", "greedy"]},
     {}, 400, "1..100000"),
    ("JSON nested too deep", "/api/pick", b"[" * 100_000 + b"]" * 100_000, {}, 400, "too deep"),
    ("pause too long", "/api/pace", {"seconds": 3600}, {}, 400, "0..5"),
    ("pause as text", "/api/pace", {"seconds": "1"}, {}, 400, "0..5"),
    ("review of a game not over", "/api/review", {"sims": 4}, {}, 409, "finished"),
    ("review without a bound", "/api/review", {"sims": 10**9}, {}, 400, "sims"),
    ("search without a bound", "/api/search", {"sims": 10**9}, {}, 400, "sims"),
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


def lay(client, game, piece, anchor=None):
    """Lays ``piece`` in its first orientation that fits (at ``anchor`` when given); returns the answer."""
    state = client.get("/api/state").json()
    variant, where = next((v, a) for p, v, a in state["placements"] if p == piece and anchor in (None, a))
    answer = client.post("/api/place", json={"game": game, "piece": piece, "variant": variant, "anchor": where})
    assert answer.status_code == 200, answer.text
    return answer.json(), variant


def test_a_whole_piece_that_begins_a_bigger_one_ends_the_turn_and_the_game_plays_on_saves_and_loads(person_first,
                                                                                                       tmp_path):
    table, client = person_first
    game = client.get("/api/state").json()["game"]
    straight_four, straight_five, single = 4, 9, 0
    state, variant = lay(client, game, straight_four, anchor=0)
    # The four cells of the straight four could still grow into the straight five: the turn passes all the same.
    assert [p for p, _ in state["history"]] == [0] * 4 and not state["person_to_move"]
    assert straight_four not in state["pieces_left"][0] and straight_five in state["pieces_left"][0]
    assert state["laid"] == [[3, straight_four, variant]] and state["turns"][0]["name"] == "I4"
    state = wait_for_person(client, game)
    assert state["failure"] is None and {p for p, _ in state["history"]} == {0, 1, 2, 3}
    # The single square, which begins every piece, is a whole piece too.
    before = len(state["history"])
    state, _ = lay(client, game, single)
    assert len(state["history"]) == before + 1 and single not in state["pieces_left"][0]
    position = client.post("/api/save", json={"game": game}).json()["saved"]
    kept = json.loads(open(position).read())
    assert kept["laid"] == state["laid"] and len(kept["picks"]) >= before + 1
    # Play on to the end, saving the record; both files load again at their end, as they were.
    while True:
        state = wait_for_person(client, game)
        if state["over"]:
            break
        lay(client, game, max(p for p, _, _ in state["placements"]))
    saved = client.post("/api/save", json={"game": game}).json()["saved"]
    record = read_record(saved)
    assert record.history.tolist() == state["history"] and record.scores.tolist() == state["scores"]
    assert record.metadata["laid"] == state["laid"]
    pictured = GameView.from_file(saved)  # the pictures and replay pages of show see the same pieces
    assert [(p.player, p.piece, sorted(p.cells)) for p in pictured.pieces] == [
        (t["player"], t["piece"], sorted(t["cells"])) for t in state["turns"]]
    for path, moves in ((position, len(kept["picks"])), (str(Path(table.setup.save_dir) / "game-000000.npz"), None)):
        loaded = client.post("/api/load", json={"game": game, "path": Path(path).name}).json()
        game = loaded["game"]
        expected = state["history"] if moves is None else state["history"][:moves]
        assert loaded["history"] == expected and loaded["laid"] == [l for l in state["laid"] if l[0] < len(expected)]
        assert Path(path).name in loaded["notice"]
        if moves is None:
            assert loaded["over"] and loaded["scores"] == state["scores"] and loaded["winners"]
    # Playing on from an earlier position is undone whole.
    back = client.post("/api/truncate", json={"game": game, "moves": 10}).json()
    assert len(back["history"]) == 10 and back["taken_back"] and "undo" in back["notice"]
    again = client.post("/api/undo", json={"game": game}).json()
    assert again["history"] == state["history"] and not again["taken_back"]


def test_the_load_reads_only_the_save_folder_and_never_tells_what_lies_outside(tmp_path):
    inside, outside = tmp_path / "saved", tmp_path / "elsewhere"
    outside.mkdir()
    table = web.Table(web.PlaySetup(seats=("greedy", "random", "greedy", "random"), save_dir=outside, seed=2))
    try:
        with client_of(table) as client:
            game = client.get("/api/state").json()["game"]
            state = wait_for_person(client, game)
            record = client.post("/api/save", json={"game": game}).json()["saved"]
    finally:
        table.close()
    inside.mkdir()
    (inside / "link.npz").symlink_to(record)
    os.mkfifo(inside / "pipe.json")
    table = web.Table(web.PlaySetup(seats=("person", "greedy", "greedy", "greedy"), save_dir=inside, seed=2))
    try:
        with client_of(table) as client:
            before = snapshot(table)
            refusals = {}
            for path in (record, str(outside / "game-000999.npz"), "../elsewhere/game-000000.npz", "link.npz",
                         "/etc/passwd"):
                answer = client.post("/api/load", json={"game": before["game"], "path": path})
                refusals[path] = (answer.status_code, answer.json()["error"])
            assert len(set(refusals.values())) == 1 and next(iter(refusals.values()))[0] == 403, refusals
            assert client.post("/api/load", json={"game": before["game"], "path": "pipe.json"}).status_code == 404
            assert snapshot(table) == before
            shutil.copy(record, inside / "game-000000.npz")
            assert client.get("/api/saved").json()["files"] == ["game-000000.npz", "link.npz"]
            loaded = client.post("/api/load", json={"game": before["game"], "path": "game-000000.npz"}).json()
            assert loaded["history"] == state["history"] and loaded["over"]
    finally:
        table.close()


def test_a_new_game_stops_the_search_in_progress(tmp_path):
    """The old game's computer thinks with the most simulations a seat may have; the new game's
    computers move at once, as the old search stops at its next evaluation."""
    table = web.Table(web.PlaySetup(seats=("uniform@100000", web.PERSON, "greedy", "greedy"), save_dir=tmp_path))
    try:
        with client_of(table) as client:
            old = client.get("/api/state").json()
            assert old["thinking"]
            new = client.post("/api/new", json={"game": old["game"], "seats": ["greedy", "person", "greedy", "greedy"]})
            game = new.json()["game"]
            state = wait_for_person(client, game, timeout=60)
            assert state["person_to_move"] and {p for p, _ in state["history"]} == {0}
            assert table.stopped_searches == 1
    finally:
        table.close()


def test_a_review_of_a_finished_game_lists_values_and_mistakes_and_is_kept_beside_its_record(tmp_path):
    """With the package's network (the uniform one values every position alike: no mistakes)."""
    table = web.Table(web.PlaySetup(seats=("greedy", "random", "greedy", "random"), save_dir=tmp_path, seed=6,
                                    analysis="default"))
    try:
        with client_of(table) as client:
            game = client.get("/api/state").json()["game"]
            state = wait_for_person(client, game)
            saved = client.post("/api/save", json={"game": game}).json()["saved"]
            started = client.post("/api/review", json={"game": game, "sims": 4}).json()
            assert started["state"] in ("running", "done") and started["total"] == len(state["turns"])
            review = wait_for_review(client, game)
            points = review["review"]["points"]
            assert [p["at"] for p in points] == [t["start"] for t in state["turns"]]
            assert all(-1e-6 <= p["value"] <= 1 + 1e-6 for p in points)
            mistakes = review["review"]["mistakes"]
            assert mistakes and all(m["drop"] > 0 for m in mistakes)
            for m in mistakes:  # the preferred piece is one the player could lay there
                before = tarnex.Game.from_picks([c for _, c in state["history"][:m["at"]]])
                assert before.current_player == m["player"]
                for cell in m["preferred"]["cells"]:
                    before.apply(cell)
                assert m["preferred"]["piece"] not in before.board.pieces(m["player"])
            kept = Path(saved + ".review.json")
            assert kept.is_file() and review["kept"] == kept.name
            # Loaded again, the game's review is there at once.
            loaded = client.post("/api/load", json={"game": game, "path": Path(saved).name}).json()
            assert loaded["review"]["state"] == "done" and loaded["review"]["kept"] == kept.name
            again = client.get(f"/api/review?game={loaded['game']}").json()
            assert again["review"] == review["review"]
    finally:
        table.close()


def wait_for_review(client, game, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        review = client.get(f"/api/review?game={game}").json()
        assert review["state"] in ("running", "done"), review
        if review["state"] == "done":
            return review
        time.sleep(0.05)
    pytest.fail("the review never finished")


def test_the_search_names_the_whole_pieces_it_would_lay(person_first):
    table, client = person_first
    found = client.post("/api/search", json={"sims": 24}).json()
    assert found["piece"]["name"] and len(found["piece"]["cells"]) == tarnex.pieces()[found["piece"]["piece"]].size
    assert found["cell"] in found["piece"]["cells"] and found["where"] == "ABCDEFGHIJKLMNOPQRST"[found["cell"] % 20] \
        + str(found["cell"] // 20 + 1)
    assert found["top"][0]["piece"] is not None


def test_the_computers_pause_after_each_piece_another_computer_follows(tmp_path):
    """Seats 1, 2 and 3 move between two turns of the person's: a pause after seat 1's piece and after
    seat 2's, none after seat 3's (the person is next)."""
    pace = 0.3
    table = web.Table(web.PlaySetup(seats=(web.PERSON, "greedy", "greedy", "greedy"), save_dir=tmp_path, pace=pace))
    try:
        with client_of(table) as client:
            game = client.get("/api/state").json()["game"]
            started = time.monotonic()
            lay(client, game, 9)
            state = wait_for_person(client, game)
            assert [t["player"] for t in state["turns"]] == [0, 1, 2, 3]
            assert time.monotonic() - started >= 2 * pace  # what the pauses take at the least
    finally:
        table.close()
