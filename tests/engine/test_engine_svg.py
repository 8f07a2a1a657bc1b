"""Board pictures from tarnex.drawing: the SVG's cells, home corners, last-piece outline, heat map, labels."""
import random
import re
import xml.etree.ElementTree as ET

import pytest

import tarnex
from tarnex import drawing

SVG = "{http://www.w3.org/2000/svg}"


def random_game(seed: int, picks: int | None = None) -> tarnex.Game:
    """A game played by picking uniformly among the legal cells (to the end, or `picks` picks)."""
    rng = random.Random(seed)
    game = tarnex.Game()
    while not game.over and (picks is None or len(game.history) < picks):
        game.apply(rng.choice(game.legal_tiles()))
    return game


def parse(svg: str) -> ET.Element:
    root = ET.fromstring(svg)
    assert root.tag == SVG + "svg"
    return root


def cell_fills(root) -> dict[int, str]:
    rects = root.findall(f".//{SVG}rect[@class='cell']")
    fills = {int(r.get("data-cell")): r.get("fill") for r in rects}
    assert len(rects) == len(fills) == 400, "one rect per board cell"
    return fills


def expected_fill(state_byte: int) -> str:
    owner = state_byte & 0x0F
    return drawing.PLAYER_COLOURS[owner - 1] if owner else drawing.EMPTY_COLOUR


def path_edges(d: str, layout: drawing.Layout) -> set:
    """The unit grid edges covered by an SVG path of M/L/Z commands (board pixels back to grid points)."""
    edges = set()
    for sub in re.findall(r"M[^M]*", d):
        closed = sub.rstrip().endswith("Z")
        nums = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?", sub)]
        pts = [((x - layout.margin) / layout.cell, (y - layout.margin) / layout.cell)
               for x, y in zip(nums[::2], nums[1::2])]
        if closed:
            pts.append(pts[0])
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            assert x0 == x1 or y0 == y1, "outline segments run along grid lines"
            assert all(v == int(v) for v in (x0, y0, x1, y1)), "outline corners lie on grid points"
            steps = int(abs(x1 - x0) + abs(y1 - y0))
            dx, dy = (x1 - x0) / steps, (y1 - y0) / steps
            for k in range(steps):
                a = (int(x0 + k * dx), int(y0 + k * dy))
                b = (int(x0 + (k + 1) * dx), int(y0 + (k + 1) * dy))
                edges.add((min(a, b), max(a, b)))
    return edges


def perimeter(cells) -> set:
    """Oracle: the unit edges with a cell of the set on one side and none on the other."""
    cells = set(cells)
    edges = set()
    for cell in cells:
        r, c = divmod(cell, 20)
        sides = {(r - 1, c): ((c, r), (c + 1, r)), (r + 1, c): ((c, r + 1), (c + 1, r + 1)),
                 (r, c - 1): ((c, r), (c, r + 1)), (r, c + 1): ((c + 1, r), (c + 1, r + 1))}
        for (nr, nc), edge in sides.items():
            if not (0 <= nr < 20 and 0 <= nc < 20 and nr * 20 + nc in cells):
                edges.add(edge)
    return edges


def last_completed_piece(game: tarnex.Game):
    """Oracle from the engine: the last last_piece_size[p] picks of p, p the player whose pick ended a turn last.

    Replays the history; a turn ended when the player to move changed (or the game ended).
    """
    replay = tarnex.Game()
    last = None
    for player, cell in game.history:
        replay.apply(cell)
        if replay.current_player != player:
            own = [c for p, c in replay.history if p == player]
            last = own[-replay.last_piece_size[player]:]
    return last


@pytest.mark.parametrize("seed, picks", [(1, None), (2, None), (3, 37), (4, 120), (5, 1)])
def test_game_svg_has_every_cell_in_its_owners_colour(seed, picks):
    game = random_game(seed, picks)
    fills = cell_fills(parse(game._repr_svg_()))
    cells = game.board.cells
    assert all(fills[i] == expected_fill(cells[i]) for i in range(400))
    # The cells carry their owner for scripts and tests too.
    assert sum(f != drawing.EMPTY_COLOUR for f in fills.values()) == len(game.history)


@pytest.mark.parametrize("seed, picks", [(1, None), (6, None), (3, 37), (4, 120), (7, 64)])
def test_last_piece_is_outlined_exactly_on_its_cells(seed, picks):
    game = random_game(seed, picks)
    expected = last_completed_piece(game)
    scene = drawing.game_scene(game)
    root = parse(drawing.to_svg(scene))
    paths = root.findall(f".//{SVG}path[@class='last-piece']")
    assert len(paths) == 1
    assert sorted(map(int, paths[0].get("data-cells").split())) == sorted(expected)
    layout = drawing.Layout(cell=24, margin=14)
    assert path_edges(paths[0].get("d"), layout) == perimeter(expected)


@pytest.mark.parametrize("seed, picks", [(3, 37), (4, 121), (12, 3), (1, None)])
def test_picks_of_the_turn_in_progress_are_marked(seed, picks):
    game = random_game(seed, picks)
    replay, turn = tarnex.Game(), []
    for player, cell in game.history:  # oracle: the picks since the player to move last changed
        replay.apply(cell)
        turn = [] if replay.current_player != player else turn + [cell]
    root = parse(game._repr_svg_())
    marked = [int(r.get("data-cell")) for r in root.findall(f".//{SVG}rect[@class='picking']")]
    assert marked == sorted(turn)


def test_no_outline_before_the_first_piece():
    for game in (tarnex.Game(), random_game(8, 2)):
        assert parse(game._repr_svg_()).findall(f".//{SVG}path[@class='last-piece']") == []


@pytest.mark.parametrize("cells", [[0], [0, 1, 2, 3, 4], [45, 46, 65, 85, 86], [21, 40, 41, 42, 61], [399, 379, 378],
                                   [0, 1, 2, 20, 22, 40, 41, 42, 63]])  # a ring, and a cell touching it at a corner
def test_outline_loops_follow_the_perimeter(cells):
    layout = drawing.Layout(cell=10, margin=5)
    d = " ".join("M" + " L".join(f"{x} {y}" for x, y in map(layout.point, loop)) + " Z"
                 for loop in drawing.outline_loops(cells))
    assert path_edges(d, layout) == perimeter(cells)


def test_board_svg_and_home_corners():
    board = random_game(9, 80).board
    root = parse(board._repr_svg_())
    fills = cell_fills(root)
    assert all(fills[i] == expected_fill(board.cells[i]) for i in range(400))
    homes = root.findall(f".//{SVG}polygon[@class='home']")
    assert [(h.get("data-player"), h.get("fill")) for h in homes] == [
        (str(p), c) for p, c in enumerate(drawing.PLAYER_COLOURS)]
    # Each marker hugs its own corner of the board.
    lay = drawing.Layout(cell=18, margin=10)
    for player, home in enumerate(homes):
        xs = [float(v.split(",")[0]) for v in home.get("points").split()]
        ys = [float(v.split(",")[1]) for v in home.get("points").split()]
        cx, cy = lay.cell_xy(tarnex.HOME_CORNERS[player])
        assert min(xs) - 1 <= cx + 9 <= max(xs) + 10 and min(ys) - 1 <= cy + 9 <= max(ys) + 10


def test_heat_map_shades_exactly_the_visited_empty_cells():
    game = random_game(10, 50)
    rng = random.Random(0)
    policy = [0.0] * 400
    legal = game.legal_tiles()
    for cell in legal:
        policy[cell] = rng.random()
    occupied = next(i for i, b in enumerate(game.board.cells) if b & 0x0F)
    policy[occupied] = 0.5  # visits on an occupied cell are not drawn over its owner's colour
    total = sum(policy)
    policy = [v / total for v in policy]
    root = parse(drawing.to_svg(drawing.game_scene(game, policy=policy)))
    rects = {int(r.get("data-cell")): r for r in root.findall(f".//{SVG}rect[@class='cell']")}
    shaded = {i for i, r in rects.items() if r.get("data-visits") is not None}
    assert shaded == set(legal)
    assert rects[occupied].get("fill") == expected_fill(game.board.cells[occupied])
    top = max(legal, key=lambda c: policy[c])
    low = min(legal, key=lambda c: policy[c])
    assert rects[top].get("fill") == drawing.HEAT_COLOUR
    assert rects[low].get("fill") not in (drawing.EMPTY_COLOUR, drawing.HEAT_COLOUR)
    untouched = [i for i in range(400) if policy[i] == 0 and not game.board.cells[i] & 0x0F]
    assert all(rects[i].get("fill") == drawing.EMPTY_COLOUR for i in untouched)


def test_labels_name_every_cell():
    root = parse(drawing.to_svg(drawing.board_scene(tarnex.Game().board.cells, labels=True)))
    labels = [t.text for t in root.findall(f".//{SVG}text[@class='label']")]
    assert labels == [str(i) for i in range(400)]


def test_game_svg_footer_shows_scores_and_player_to_move():
    game = random_game(11, 30)
    root = parse(game._repr_svg_())
    scores = {int(t.get("data-player")): int(t.text) for t in root.findall(f".//{SVG}text[@class='score']")}
    assert scores == dict(enumerate(game.score()))
    status = root.find(f".//{SVG}text[@class='status']").text
    assert drawing.PLAYER_NAMES[game.current_player] in status


def test_svg_escapes_text():
    scene = drawing.board_scene(bytes(400), status="<b>&</b>")
    assert parse(drawing.to_svg(scene)).find(f".//{SVG}text[@class='status']").text == "<b>&</b>"


def test_board_scene_refuses_a_wrong_sized_board_or_policy():
    with pytest.raises(ValueError, match="400 cells"):
        drawing.board_scene(bytes(399))
    with pytest.raises(ValueError, match="400 entries"):
        drawing.board_scene(bytes(400), policy=[0.0] * 10)
