"""tarnex-zero show: SVG, PNG, GIF and HTML pictures of recorded games, and a run's index page."""
import html.parser
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image, ImageChops

from runner_helpers import cli
from show_helpers import (demo_run, owner_colour, piece_end_moves, pieces_laid, position,  # noqa: F401
                          record_of, show)
from tarnex import drawing

SVG = "{http://www.w3.org/2000/svg}"


def svg_cells(path):
    root = ET.parse(path).getroot()
    rects = root.findall(f".//{SVG}rect[@class='cell']")
    assert len(rects) == 400
    return root, {int(r.get("data-cell")): r for r in rects}


def rgb(colour: str):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


@pytest.mark.parametrize("where", ["start", "mid-turn", "after-piece", "end"])
def test_svg_of_a_recorded_position_matches_the_engine(demo_run, tmp_path, where):
    path, rec = record_of(demo_run)
    ends = piece_end_moves(rec.history)
    moves = len(rec.history)
    move = {"start": 0, "mid-turn": ends[9] + 2, "after-piece": ends[20], "end": moves}[where]
    args = ["--move", move] if where != "end" else []
    done = show(path, *args, "--svg", tmp_path / "b.svg")
    assert done.returncode == 0, done.stderr
    root, rects = svg_cells(tmp_path / "b.svg")
    game = position(rec.history, move)
    assert all(rects[i].get("fill") == owner_colour(game.board.cells[i]) for i in range(400))
    outline = root.findall(f".//{SVG}path[@class='last-piece']")
    if move == 0:
        assert outline == []
    else:
        # The last completed piece: the picks between the two last piece ends at or before this move.
        done_ends = [e for e in ends if e <= move]
        start = done_ends[-2] if len(done_ends) > 1 else 0
        expected = sorted(int(c) for c in rec.history[start:done_ends[-1], 1])
        assert sorted(map(int, outline[0].get("data-cells").split())) == expected
    scores = {int(t.get("data-player")): int(t.text) for t in root.findall(f".//{SVG}text[@class='score']")}
    assert scores == dict(enumerate(game.score()))
    if move == moves:
        assert scores == dict(enumerate(rec.scores.tolist()))


def test_policy_picture_shows_the_visit_fractions_before_the_move(demo_run, tmp_path):
    path, rec = record_of(demo_run)
    visited = [m for m in range(len(rec.history)) if np.count_nonzero(rec.policies[m]) > 2]
    move = visited[len(visited) // 2] + 1  # the position before move N holds row N - 1
    done = show(path, "--move", move, "--policy", "--svg", tmp_path / "p.svg", "--png", tmp_path / "p.png")
    assert done.returncode == 0, done.stderr
    _, rects = svg_cells(tmp_path / "p.svg")
    game = position(rec.history, move - 1)
    shaded = {i for i, r in rects.items() if r.get("data-visits") is not None}
    assert shaded == set(np.flatnonzero(rec.policies[move - 1] > 0).tolist())
    assert shaded <= set(game.legal_tiles())
    best = int(np.argmax(rec.policies[move - 1]))
    assert rects[best].get("fill") == drawing.HEAT_COLOUR
    # The PNG draws the same shade in that cell.
    lay = drawing.Layout(cell=24, margin=14)
    x, y = lay.cell_xy(best)
    with Image.open(tmp_path / "p.png") as image:
        assert image.convert("RGB").getpixel((x + 4, y + 4)) == rgb(drawing.HEAT_COLOUR)


def test_png_cells_have_their_owners_colours(demo_run, tmp_path):
    path, rec = record_of(demo_run, 1)
    move = len(rec.history) // 2
    done = show(path, "--move", move, "--png", tmp_path / "b.png")
    assert done.returncode == 0, done.stderr
    game = position(rec.history, move)
    lay = drawing.Layout(cell=24, margin=14)
    with Image.open(tmp_path / "b.png") as image:
        assert image.format == "PNG"
        pixels = image.convert("RGB")
        for cell in range(400):
            x, y = lay.cell_xy(cell)
            assert pixels.getpixel((x + 6, y + 6)) == rgb(owner_colour(game.board.cells[cell])), cell


def test_gif_has_a_frame_per_piece_and_ends_on_the_final_picture(demo_run, tmp_path):
    path, rec = record_of(demo_run)
    done = show(path, "--gif", tmp_path / "g.gif", "--png", tmp_path / "end.png")
    assert done.returncode == 0, done.stderr
    final = position(rec.history, len(rec.history))
    with Image.open(tmp_path / "g.gif") as gif, Image.open(tmp_path / "end.png") as png:
        assert gif.n_frames == pieces_laid(final) == len(piece_end_moves(rec.history))
        durations = []
        for frame in range(gif.n_frames):
            gif.seek(frame)
            durations.append(gif.info["duration"])
        assert durations[-1] >= 5 * durations[0], "the final position is held"
        last = gif.convert("RGB")
        assert last.size == png.size
        assert ImageChops.difference(last, png.convert("RGB")).getbbox() is None
        gif.seek(0)
        first = gif.convert("RGB")
        assert ImageChops.difference(first, last).getbbox() is not None


class _Resources(html.parser.HTMLParser):
    """Collects every URL an HTML page would load."""

    def __init__(self):
        super().__init__()
        self.urls = []
        self.links = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("src", "srcset", "data", "poster"):
            if key in attrs:
                self.urls.append(attrs[key])
        if tag == "link":
            self.urls.append(attrs.get("href"))
        if tag == "a":
            self.links.append(attrs.get("href"))


def test_html_page_is_self_contained(demo_run, tmp_path):
    path, rec = record_of(demo_run)
    done = show(path, "--html", tmp_path / "g.html")
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "g.html").read_text()
    parser = _Resources()
    parser.feed(text)
    assert all(url.startswith("data:") for url in parser.urls), parser.urls
    assert parser.links == []
    assert set(re.findall(r"https?://[^\s\"'<>]+", text)) <= {"http://www.w3.org/2000/svg"}
    assert "@import" not in text and "url(" not in text
    ET.fromstring(re.search(r"<svg id=\"board\".*?</svg>", text, re.S).group(0))


def test_run_folder_index_links_every_game(demo_run, tmp_path):
    index = tmp_path / "site" / "index.html"
    done = cli("show", demo_run, "--html", index)  # the whole command, in a process of its own
    assert done.returncode == 0, done.stderr
    parser = _Resources()
    text = index.read_text()
    parser.feed(text)
    assert parser.links == ["game-000000.html", "game-000001.html"]
    for link in parser.links:
        assert "<svg id=\"board\"" in (index.parent / link).read_text()
    rows = re.findall(r"<tr>(.*?)</tr>", text.split("<tbody>")[1], re.S)
    for number, row in enumerate(rows[:2]):
        _, rec = record_of(demo_run, number)
        numbers = [int(v) for v in re.findall(r'<td class="(?:num|score[^"]*)">(-?\d+)</td>', row)]
        assert numbers[0] == len(rec.history)
        assert numbers[2:] == rec.scores.tolist()


@pytest.mark.parametrize("args, message", [
    ([], "nothing to write"),
    (["--move", "100000", "--svg", "x.svg"], "--move 100000"),
    (["--move", "-1", "--svg", "x.svg"], "--move -1"),
    (["--move", "0", "--policy", "--svg", "x.svg"], "at least 1"),
])
def test_bad_requests_are_refused_with_one_line(demo_run, tmp_path, args, message):
    path, _ = record_of(demo_run)
    done = show(path, *[tmp_path / a if a.endswith(".svg") else a for a in args])
    assert done.returncode == 2
    assert message in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args", [["--png", "x.png"], ["--html", "x.html", "--move", "3"]])
def test_a_folder_only_makes_an_index_page(demo_run, tmp_path, args):
    done = show(demo_run, *[tmp_path / a if "." in a else a for a in args])
    assert done.returncode == 2 and "use only --html" in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_broken_or_missing_record_fails_cleanly(tmp_path):
    bad = tmp_path / "game-000000.npz"
    bad.write_bytes(b"not a record")
    done = show(bad, "--svg", tmp_path / "x.svg")
    assert done.returncode == 1 and "unreadable: not an .npz archive" in done.stderr
    assert "pickle" not in done.stderr and len(done.stderr.splitlines()) == 1
    done = show(tmp_path / "nothing.npz", "--svg", tmp_path / "x.svg")
    assert done.returncode == 2 and "no record file" in done.stderr
    assert not (tmp_path / "x.svg").exists()


@pytest.mark.parametrize("games, line", [(1, "show: 1 game page and the index"),
                                         (2, "show: 2 game pages and the index")])
def test_the_index_line_counts_its_pages_in_words(demo_run, tmp_path, games, line):
    import shutil

    run = tmp_path / "run"
    run.mkdir()
    for path in sorted(demo_run.glob("game-*.npz"))[:games]:
        shutil.copy(path, run / path.name)
    done = cli("show", run, "--html", tmp_path / "site" / "index.html")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{line} {tmp_path / 'site' / 'index.html'}"


@pytest.mark.parametrize("content", [[], ["notes.txt", "logs/selfplay.log", ".game-000000.npz.1.abc.tmp"]],
                         ids=["empty", "no-record-files"])
def test_a_folder_without_records_is_refused_and_nothing_is_written(tmp_path, content):
    folder = tmp_path / "run"
    folder.mkdir()
    for name in content:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("x")
    done = show(folder, "--html", tmp_path / "site" / "index.html")
    assert done.returncode == 2, done.stderr
    assert done.stderr.strip() == (f"tarnex-zero show: error: {str(folder)!r} holds no records (game-NNNNNN.npz "
                                   "files): give a run folder of self-play records, or one record file")
    assert not (tmp_path / "site").exists()


def test_a_review_is_written_beside_the_record_and_read_back_when_asked_again(demo_run, tmp_path):
    import json
    import shutil

    path, rec = record_of(demo_run)
    record = tmp_path / path.name
    shutil.copy(path, record)
    first = show(record, "--review", "--sims", 8)
    assert first.returncode == 0, first.stderr
    kept = tmp_path / (path.name + ".review.json")
    review = json.loads(kept.read_text())
    assert "wrote" in first.stdout and review["sims"] == 8 and review["moves"] == len(rec.history)
    assert len(review["points"]) == len(piece_end_moves(rec.history))
    assert all(m["played"]["name"] and m["preferred"]["name"] for m in review["mistakes"])
    again = show(record, "--review", "--sims", 8)
    assert again.returncode == 0 and "read back" in again.stdout and kept.read_text() == json.dumps(review,
                                                                                                    separators=(",", ":"))
    other = show(record, "--review", "--sims", 9)  # other simulations: made again
    assert other.returncode == 0 and "wrote" in other.stdout and json.loads(kept.read_text())["sims"] == 9


@pytest.mark.parametrize("args, words", [
    (["--review", "--png", "x.png"], "--png does not go with it"),
    (["--review", "--sims", "0"], "--sims must be"),
    (["--review", "--review-network", "greedy"], "no network"),
    (["--sims", "8", "--svg", "x.svg"], "go with --review"),
])
def test_review_options_are_checked(demo_run, tmp_path, args, words):
    path, _ = record_of(demo_run)
    done = show(path, *args)
    assert done.returncode == 2 and words in done.stderr and not list(tmp_path.iterdir())
