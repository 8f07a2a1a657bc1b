"""The run dashboard over HTTP: the real app served by ``show --serve`` on a small finished loop,
what it says about the run against the files the loop wrote, its answers as the run writes, and
the requests it refuses (nothing outside the run folder is ever read)."""
import json
import os
import shutil
import stat
from pathlib import Path

import pytest

pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("uvicorn", reason="uvicorn is not installed (pip install '.[web]')")

from dashboard_helpers import finished_loop, serving  # noqa: E402,F401
from runner_helpers import FAST, cli, record_files  # noqa: E402
from tarnex_zero import loop, records  # noqa: E402
from tarnex_zero.web.dashboard import RunReader  # noqa: E402

SECRET = "not-for-the-dashboard-3141"


@pytest.fixture(scope="module")
def served(finished_loop, tmp_path_factory):
    """A copy of the finished loop with two links out of it, beside a folder it must not show."""
    base = tmp_path_factory.mktemp("served")
    run = base / "run"
    shutil.copytree(finished_loop, run, symlinks=True)
    outside = base / "outside"
    outside.mkdir()
    (outside / "secret.png").write_text(SECRET)
    (outside / "secret.json").write_text(json.dumps({"secret": SECRET}))
    shutil.copy(run / "gen-0001" / "records" / "game-000000.npz", outside / "game-000000.npz")
    (run / "leak.png").symlink_to(outside / "secret.png")
    (run / "gen-0002" / "records" / "game-000777.npz").symlink_to(outside / "game-000000.npz")
    if hasattr(loop, "write_ladder"):  # the rating ladder, as the loop writes it after each generation
        loop.write_ladder(run, [1, 2])
    with serving(run) as dashboard:
        yield run, dashboard


def _json(path: Path):
    return json.loads(path.read_text())


def _metrics(run: Path, g: int) -> list[dict]:
    return [json.loads(line) for line in (run / f"gen-{g:04d}" / "train" / "metrics.jsonl").read_text().splitlines()]


def test_the_run_as_json_is_what_the_loop_wrote(served):
    run, dashboard = served
    view = dashboard.run()
    assert view["kind"] == "loop" and view["in_progress"] == []
    assert [g["generation"] for g in view["generations"]] == [1, 2]
    state = _json(run / "loop.json")
    assert view["loop"]["generation"] == state["generation"] == 3 and view["loop"]["best"] == state["best"]
    offset = 0
    for g, shown in zip((1, 2), view["generations"]):
        folder = run / f"gen-{g:04d}"
        for name, brief in [("gate", shown["gate"]), ("anchor-greedy", shown["anchors"]["greedy"]),
                            ("anchor-uniform", shown["anchors"]["uniform"])]:
            result = _json(folder / f"{name}.json")
            assert (brief["share"], [brief["low"], brief["high"]], brief["games"], brief["too_short"]) == \
                (result["share"], result["interval"], result["games"], result.get("too_short", False))
        assert shown["accepted"] == _json(folder / "generation.json")["accepted"]
        summary, timings = _json(folder / "selfplay.json"), _json(folder / "timings.json")
        games = len([p for p in record_files(folder / "records") if not p.is_symlink()])
        throughput = shown["selfplay"]
        assert throughput["games"] == games == summary["finished"] == 2
        assert throughput["games_per_hour"] == pytest.approx(games / timings["selfplay"] * 3600)
        assert throughput["evaluations_per_second"] == pytest.approx(summary["evaluations"] / summary["wall_seconds"])
        assert throughput["cache_share"] == pytest.approx(summary["cache_hits"] / summary["evaluations"])
        assert 0 < throughput["cpu_use"] == pytest.approx(summary["cpu_seconds"] / summary["wall_seconds"])
        assert throughput["cpu_utilisation"] == summary.get("cpu_utilisation")
        # the losses of every generation on one step axis, in the order they were logged
        rows = _metrics(run, g)
        losses = [p for p in view["losses"] if p["generation"] == g]
        assert [(p["step"], p["kind"], p["loss"]) for p in losses] == \
            [(offset + r["step"], r["kind"], r["loss"]) for r in rows]
        offset += rows[-1]["step"]
    # the newest games first; the link out of the folder is not one of them
    newest = [run / "gen-0002" / "records" / f"game-{i:06d}.npz" for i in (1, 0)] + \
        [run / "gen-0001" / "records" / f"game-{i:06d}.npz" for i in (1, 0)]
    assert [g["record"] for g in view["games"]] == [p.relative_to(run).as_posix() for p in newest]
    for shown, path in zip(view["games"], newest):
        record = records.read_record(path)
        assert (shown["moves"], shown["scores"]) == (len(record.history), record.scores.tolist())
    assert view["log"] == (run / "loop.log").read_text().splitlines()[-40:]
    assert dashboard.run("?log=3&games=1")["log"] == view["log"][-3:]
    assert len(dashboard.run("?log=3&games=1")["games"]) == 1
    assert {"loop.json", "loop.log", "strength.png"} <= set(view["files"]) and "leak.png" not in view["files"]


def test_a_generation_whose_matches_run_beside_the_next_shows_beside_it(finished_loop, tmp_path):
    """Generation 2 trained, its matches still running beside generation 3's self-play: both are
    unfinished, and both are shown, oldest first."""
    run = tmp_path / "run"
    shutil.copytree(finished_loop, run)
    state = _json(run / "loop.json")
    state["history"] = [h for h in state["history"] if h["generation"] != 2]
    state.update(generation=3, stage="selfplay", beside=[{"generation": 2}])
    (run / "loop.json").write_text(json.dumps(state))
    entry = _json(run / "gen-0002" / "generation.json")
    entry.pop("anchors")
    (run / "gen-0002" / "generation.json").write_text(json.dumps(entry))
    (run / "gen-0003" / "records").mkdir(parents=True)
    shutil.copy(run / "gen-0002" / "records" / "game-000000.npz", run / "gen-0003" / "records")
    view = RunReader(run).view()
    assert [g["generation"] for g in view["generations"]] == [1]
    assert [(p["generation"], p["stage"], p["selfplay_games"]) for p in view["in_progress"]] == \
        [(2, None, 2), (3, "selfplay", 1)]
    assert set(view["in_progress"][0]["matches"]) >= {"anchor-greedy", "anchor-uniform"}
    assert view["finished"] is False


def test_the_rating_ladder_is_shown_best_first(served):
    run, dashboard = served
    if not (run / "ladder.json").is_file():
        pytest.skip("this loop writes no rating ladder")
    written = _json(run / "ladder.json")
    ladder = dashboard.run()["ladder"]
    assert ladder["file"] == "ladder.json" and ladder["games"] == written["games"] > 0
    assert [(r["player"], r["mu"], r["sigma"], r["games"]) for r in ladder["table"]] == \
        [(r["player"], r["mu"], r["sigma"], r["games"]) for r in written["table"]]
    assert {r["player"]: r["generation"] for r in ladder["table"] if r["generation"]} == {"gen 1": 1, "gen 2": 2}


def test_an_unchanged_run_costs_a_304_and_a_written_line_shows_at_once(served):
    run, dashboard = served
    status, headers, body = dashboard.request("/api/run")
    etag = headers["etag"]
    assert status == 200 and dashboard.request("/api/run", headers={"If-None-Match": etag})[0] == 304
    before = json.loads(body)
    with open(run / "loop.log", "a") as log:
        log.write("2026-01-01T00:00:00 a line written while the page looks\n")
    last = _metrics(run, 2)[-1]
    with open(run / "gen-0002" / "train" / "metrics.jsonl", "a") as metrics:
        metrics.write(json.dumps({**last, "step": last["step"] + 1, "loss": 0.5}) + "\n")
        metrics.write('{"step": 99, "kind": "tra')  # a line still being written is not read
    status, headers, body = dashboard.request("/api/run", headers={"If-None-Match": etag})
    assert status == 200 and headers["etag"] != etag
    after = json.loads(body)
    assert after["log"][-1] == "2026-01-01T00:00:00 a line written while the page looks"
    assert after["losses"][:-1] == before["losses"]
    assert after["losses"][-1]["loss"] == 0.5 and after["losses"][-1]["step"] == before["losses"][-1]["step"] + 1


def test_raw_files_and_replay_pages_of_the_run(served):
    run, dashboard = served
    status, headers, body = dashboard.request("/file?path=strength.png")
    assert status == 200 and headers["content-type"] == "image/png" and body == (run / "strength.png").read_bytes()
    status, _, body = dashboard.request("/file?path=gen-0001/anchor-greedy.json")
    assert status == 200 and json.loads(body) == _json(run / "gen-0001" / "anchor-greedy.json")
    path = run / "gen-0002" / "records" / "game-000001.npz"
    record = records.read_record(path)
    for query, start in [("", len(record.history)), ("&move=7", 7)]:
        status, headers, body = dashboard.request("/game?record=gen-0002/records/game-000001.npz" + query)
        assert status == 200 and headers["content-type"].startswith("text/html")
        page = body.decode()
        data = json.loads(page.split('<script type="application/json" id="game-data">')[1].split("</script>")[0])
        assert data["history"] == record.history.tolist() and data["start"] == start
        assert f'href="./?token={dashboard.token}"' in page  # back to the dashboard


BAD = [
    # (request, status, words in the error)
    ("/api/run?log=abc", 400, "log must be a whole number"),
    ("/api/run?log=-1", 400, "log must be a whole number"),
    ("/api/run?log=1001", 400, "from 0 to 1000"),
    ("/api/run?games=1e3", 400, "games must be a whole number"),
    ("/api/run?colour=red", 400, "unknown query parameter 'colour'"),
    ("/?log=5", 400, "unknown query parameter"),
    ("/game", 400, "a path inside the run folder"),
    ("/game?record=../outside/game-000000.npz", 400, "not a path inside the run folder"),
    ("/game?record=gen-0001/records/../../../outside/game-000000.npz", 400, "not a path inside"),
    ("/game?record=gen-0001%2F..%2F..%2Foutside%2Fgame-000000.npz", 400, "not a path inside"),
    ("/game?record=/etc/passwd", 400, "not a path inside"),
    ("/game?record=gen-0001\\records\\game-000000.npz", 400, "a path inside the run folder"),
    ("/game?record=gen-0001//records/game-000000.npz", 400, "not a path inside"),
    ("/game?record=gen-0002/records/game-000777.npz", 400, "leads outside the run folder"),
    ("/game?record=gen-0001/records/game-000099.npz", 404, "no file"),
    ("/game?record=loop.json", 400, "not a game record"),
    ("/game?record=gen-0001/records/game-000000.npz&move=100000", 400, "move must be a whole number from 0 to"),
    ("/game?record=gen-0001/records/game-000000.npz&move=-1", 400, "move must be a whole number"),
    ("/file?path=leak.png", 400, "leads outside the run folder"),
    ("/file?path=../outside/secret.json", 400, "not a path inside"),
    ("/file?path=%2E%2E/outside/secret.json", 400, "not a path inside"),
    ("/file?path=gen-0001/train/checkpoint.pt", 403, "serves only"),
    ("/file?path=gen-0001", 404, "no file"),
    ("/file?path=nothing.png", 404, "no file"),
    ("/file", 400, "a path inside the run folder"),
    ("/../outside/secret.json", 404, "nothing at"),
    ("/%2E%2E/outside/secret.json", 404, "nothing at"),
    ("/api/nothing", 404, "nothing at"),
]


@pytest.mark.parametrize("target, status, words", BAD)
def test_bad_requests_are_refused_with_one_line(served, target, status, words):
    _, dashboard = served
    got, headers, body = dashboard.request(target)
    assert got == status, body
    assert headers["content-type"].startswith("application/json") and body.count(b"\n") == 0
    assert words in json.loads(body)["error"]
    assert SECRET.encode() not in body


@pytest.mark.parametrize("method, target, token, headers, status", [
    ("POST", "/api/run", True, {}, 405),
    ("GET", "/api/run", False, {}, 401),
    ("GET", "/api/run?token=wrong", False, {}, 403),
    ("GET", "/game?record=gen-0001/records/game-000000.npz", True, {"Origin": "http://evil.example"}, 403),
    ("GET", "/file?path=strength.png", True, {"Host": "evil.example"}, 400),
])
def test_the_guard_stands_before_every_route(served, method, target, token, headers, status):
    _, dashboard = served
    got, answer_headers, body = dashboard.request(target, method=method, token=token, headers=headers)
    assert got == status and answer_headers["content-type"].startswith("application/json")
    assert list(json.loads(body)) == ["error"]


DAMAGED = [
    # (file, what a half-written or damaged copy holds)
    ("loop.json", "{"),
    ("gen-0001/generation.json", "[]"),
    ("gen-0001/timings.json", "null"),
    ("gen-0001/train/metrics.jsonl", '{"step": 4, "kind": "train", "loss": NaN}\n[1]\n{"step": "x"}\n{"st'),
    ("gen-0001/selfplay.json", '{"evaluations": Infinity, "wall_seconds": 1, "cpu_seconds": NaN}'),
    ("gen-0001/anchor-greedy.json", "{"),
    ("gen-0002/records/game-000000.npz", "0123456789"),
    ("ladder.json", '{"games": NaN, "table": [1, {"player": 3}, {"player": "gen 1", "mu": NaN, "sigma": 1}]}'),
]


@pytest.mark.parametrize("name, text", DAMAGED)
def test_a_damaged_file_leaves_the_rest_of_the_run_shown(finished_loop, tmp_path, name, text):
    pytest.importorskip("httpx", reason="httpx (Starlette's test client) is not installed (pip install '.[web]')")
    from starlette.testclient import TestClient

    from tarnex_zero.web import dashboard_routes, make_app

    run = tmp_path / "run"
    shutil.copytree(finished_loop, run)
    (run / name).write_text(text)
    app = make_app(dashboard_routes(run), token="t", host="127.0.0.1", port=8765)
    answer = TestClient(app, base_url="http://127.0.0.1:8765").get("/api/run?token=t")
    assert answer.status_code == 200, answer.text
    assert "NaN" not in answer.text and "Infinity" not in answer.text
    view = answer.json()
    assert [g["generation"] for g in view["generations"]] == [1, 2]
    assert len(view["games"]) == (3 if name.endswith(".npz") else 4)
    first = [p for p in view["losses"] if p["generation"] == 1]
    if name.endswith(".jsonl"):  # only the step-4 row is whole, and its loss is not a number
        assert first == [{"generation": 1, "step": 4, "kind": "train"}]
    else:
        assert len(first) == len(_metrics(finished_loop, 1))


def test_a_self_play_folder_shows_its_summary_and_games(tmp_path):
    out = tmp_path / "run"
    done = cli("selfplay", "--games", 2, "--out", out, *FAST, "--summary-json", out / "summary.json")
    assert done.returncode == 0, done.stderr
    summary = _json(out / "summary.json")
    view = RunReader(out).view()
    assert view["kind"] == "selfplay"
    (shown,) = view["summaries"]
    assert shown["file"] == "summary.json" and shown["finished"] == 2
    assert shown["evaluations_per_second"] == pytest.approx(summary["evaluations_per_second"])
    assert 0 < shown["cpu_use"] == pytest.approx(summary["cpu_use"])
    assert [g["record"] for g in view["games"]] == ["game-000001.npz", "game-000000.npz"]
    (log,) = (out / "logs").glob("selfplay-*.log")
    assert view["log"] == log.read_text().splitlines()[-40:] and view["log"]
    assert view["files"] == ["summary.json"]


@pytest.mark.parametrize("target, extra, words", [
    (".", ["--serve", "--html", "x.html"], "--html does not go with it"),
    (".", ["--serve", "--move", "3"], "--move does not go with it"),
    (".", ["--serve", "--port", "70000"], "--port must be between 0 and 65535"),
    (".", ["--port", "8000", "--html", "x.html"], "--port needs --serve"),
    (".", ["--no-browser", "--html", "x.html"], "--no-browser needs --serve"),
    ("gen-0001/records/game-000000.npz", ["--serve"], "--serve needs a run folder"),
    ("no-such-folder", ["--serve"], "--serve needs a run folder"),
])
def test_serve_options_are_checked_before_anything_starts(finished_loop, tmp_path, target, extra, words):
    done = cli("show", finished_loop / target, *extra, cwd=tmp_path, timeout=30)
    assert done.returncode == 2 and words in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert done.stdout == "" and list(tmp_path.iterdir()) == []


def test_a_self_play_folder_without_a_summary_file_shows_its_log_s_figures(tmp_path):
    out = tmp_path / "run"
    done = cli("selfplay", "--games", 2, "--out", out, *FAST)
    assert done.returncode == 0, done.stderr
    view = RunReader(out).view()
    (shown,) = view["summaries"]
    (log,) = (out / "logs").glob("selfplay-*.log")
    assert shown["file"] == f"logs/{log.name}" and shown["finished"] == 2
    assert shown["evaluations_per_second"] > 0 and shown["moves_per_second"] > 0
    assert view["finished"] is True and "folder" not in view
    assert str(tmp_path) not in json.dumps({k: v for k, v in view.items() if k != "log"})
    (tmp_path / "empty").mkdir()
    empty = RunReader(tmp_path / "empty").view()
    assert empty["kind"] == "empty" and empty["log"] == [] and empty["finished"] is False


def _fifo(path: Path) -> None:
    os.mkfifo(path)


def _device(path: Path) -> None:
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))  # what /dev/zero is: endless zeros
    except PermissionError:
        pytest.skip("making a device file needs root here")


@pytest.mark.parametrize("name, make", [
    ("summary.json", _fifo), ("game-000005.npz", _fifo), ("logs/selfplay-20990101-000000-1.log", _fifo),
    ("summary.json", _device), ("game-000005.npz", _device), ("logs/selfplay-20990101-000000-1.log", _device),
], ids=["fifo-summary", "fifo-record", "fifo-log", "device-summary", "device-record", "device-log"])
def test_a_pipe_or_a_device_in_the_folder_never_stalls_the_dashboard(tmp_path, name, make):
    out = tmp_path / "run"
    done = cli("selfplay", "--games", 1, "--out", out, *FAST)
    assert done.returncode == 0, done.stderr
    make(out / name)
    with serving(out) as dashboard:
        # More requests than the server has worker threads: a read that waited would use them all up.
        for _ in range(60):
            view = dashboard.run("?log=5")
        assert view["kind"] == "selfplay" and [g["record"] for g in view["games"]] == ["game-000000.npz"]
        assert name not in view["files"]
        status, _, body = dashboard.request("/file?path=" + name)
        assert status == 404 and "no file" in json.loads(body)["error"]
        assert dashboard.request("/api/run")[0] == 200
