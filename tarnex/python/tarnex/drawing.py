"""Board pictures: a scene of plain shapes, written as SVG.

:func:`board_scene` turns a position into a :class:`Scene` (rectangles,
polygons, line paths and text in pixel coordinates); :func:`to_svg` writes a
scene as an SVG document. A raster writer can draw the same scene (the runner's
``tarnex_zero.show_raster`` does, with Pillow), so both pictures agree. The
module needs nothing beyond the standard library.

Colours: the four players use four colours of the Okabe-Ito palette, chosen to
stay apart for readers with any of the three common colour-vision
deficiencies: blue, yellow, vermillion and bluish green for players 0..3 (the
board's usual four hues). Empty cells are a light grey, so the yellow squares
still stand out, and every square carries a darker edge of its own hue.

In the SVG every board cell is one ``<rect class="cell" data-cell="N">`` whose
``fill`` is its owner's colour (or the empty colour, or the heat-map shade);
the last piece laid is one ``<path class="last-piece">`` running exactly along
the outer edges of its cells, its cells listed in ``data-cells``.

    >>> import tarnex, tarnex.drawing as drawing
    >>> svg = drawing.to_svg(drawing.game_scene(tarnex.Game()))
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Iterable, Sequence
from xml.sax.saxutils import escape, quoteattr

BOARD = 20
CELLS = BOARD * BOARD
PLAYERS = 4
HOME_CORNERS = (0, 19, 399, 380)

#: Okabe-Ito blue, yellow, vermillion and bluish green: players 0..3.
PLAYER_COLOURS = ("#0072B2", "#F0E442", "#D55E00", "#009E73")
PLAYER_NAMES = ("blue", "yellow", "vermillion", "green")
#: A darker edge of each player's hue, drawn around every square.
PLAYER_EDGES = ("#005585", "#B8A91C", "#A04600", "#006F51")
EMPTY_COLOUR = "#EEEEEE"
GRID_COLOUR = "#FFFFFF"
BACKGROUND = "#FFFFFF"
INK = "#222222"
MUTED_INK = "#666666"
#: The heat map shades empty cells from EMPTY_COLOUR towards this colour.
HEAT_COLOUR = "#2A1A4A"
OUTLINE_COLOUR = "#000000"
OUTLINE_HALO = "#FFFFFF"
FONT_FAMILY = "DejaVu Sans, Helvetica, Arial, sans-serif"


# --- the scene -----------------------------------------------------------------


@dataclass(frozen=True)
class Rect:
    x: float
    y: float
    width: float
    height: float
    fill: str
    stroke: str | None = None
    stroke_width: float = 0.0
    attrs: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class Polygon:
    points: tuple[tuple[float, float], ...]
    fill: str
    attrs: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class Lines:
    """Stroked line work: each loop a closed polygon, each segment an open pair of points."""

    loops: tuple[tuple[tuple[float, float], ...], ...]
    segments: tuple[tuple[tuple[float, float], tuple[float, float]], ...]
    stroke: str
    width: float
    attrs: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class Text:
    x: float
    y: float  # the vertical middle of the text
    text: str
    size: float
    fill: str = INK
    anchor: str = "middle"  # start, middle or end
    bold: bool = False
    attrs: tuple[tuple[str, str], ...] = ()


@dataclass
class Scene:
    width: int
    height: int
    background: str = BACKGROUND
    items: list = field(default_factory=list)
    title: str = ""


# --- geometry ------------------------------------------------------------------


def boundary_edges(cells: Iterable[int]) -> set[tuple[tuple[int, int], tuple[int, int]]]:
    """The unit edges, in (column, row) grid points, between a cell of the set and one outside it.

    Each edge is the pair of its two end points, the smaller first.
    """
    inside = set(int(c) for c in cells)
    edges = set()
    for cell in inside:
        r, c = divmod(cell, BOARD)
        for (dr, dc), edge in (
            ((-1, 0), ((c, r), (c + 1, r))),
            ((1, 0), ((c, r + 1), (c + 1, r + 1))),
            ((0, -1), ((c, r), (c, r + 1))),
            ((0, 1), ((c + 1, r), (c + 1, r + 1))),
        ):
            nr, nc = r + dr, c + dc
            if not (0 <= nr < BOARD and 0 <= nc < BOARD) or nr * BOARD + nc not in inside:
                edges.add(edge)
    return edges


def outline_loops(cells: Iterable[int]) -> list[list[tuple[int, int]]]:
    """The outer edges of a set of cells chained into closed loops of grid points (corners only)."""
    edges = boundary_edges(cells)
    neighbours: dict[tuple[int, int], list[tuple[int, int]]] = {}
    for a, b in edges:
        neighbours.setdefault(a, []).append(b)
        neighbours.setdefault(b, []).append(a)
    unused = set(edges)
    loops = []
    while unused:
        a, b = min(unused)
        unused.discard((a, b))
        loop = [a, b]
        while True:
            here, before = loop[-1], loop[-2]
            choices = [p for p in neighbours[here] if (min(here, p), max(here, p)) in unused]
            if not choices:
                break
            # Where the outline touches itself at a corner any unused edge continues it: the loops
            # still cover every boundary edge exactly once.
            nxt = next((p for p in choices if p != before), choices[0])
            unused.discard((min(here, nxt), max(here, nxt)))
            if nxt == loop[0]:
                break
            loop.append(nxt)
        loops.append(_corners_only(loop))
    return loops


def _corners_only(loop: list[tuple[int, int]]) -> list[tuple[int, int]]:
    n = len(loop)
    kept = []
    for i, p in enumerate(loop):
        a, b = loop[i - 1], loop[(i + 1) % n]
        if (p[0] - a[0], p[1] - a[1]) != (b[0] - p[0], b[1] - p[1]):
            kept.append(p)
    return kept


# --- the board -----------------------------------------------------------------


def owners(cells: bytes | Sequence[int]) -> list[int | None]:
    """Per cell the occupying player, or None, from the engine's cell state bytes."""
    if len(cells) != CELLS:
        raise ValueError(f"a board has {CELLS} cells, got {len(cells)}")
    return [(b & 0x0F) - 1 if b & 0x0F else None for b in cells]


def mix(colour: str, other: str, t: float) -> str:
    """The colour a fraction t of the way from ``colour`` to ``other`` (both #RRGGBB)."""
    t = min(max(float(t), 0.0), 1.0)
    a = [int(colour[i:i + 2], 16) for i in (1, 3, 5)]
    b = [int(other[i:i + 2], 16) for i in (1, 3, 5)]
    return "#" + "".join(f"{round(x + (y - x) * t):02X}" for x, y in zip(a, b))


def heat_shade(fraction: float, largest: float) -> str:
    """The heat-map fill of an empty cell with this visit fraction (largest: the row's maximum)."""
    if largest <= 0 or fraction <= 0:
        return EMPTY_COLOUR
    return mix(EMPTY_COLOUR, HEAT_COLOUR, 0.12 + 0.88 * (fraction / largest) ** 0.6)


def _text_on(fill: str) -> str:
    r, g, b = (int(fill[i:i + 2], 16) for i in (1, 3, 5))
    return INK if 0.299 * r + 0.587 * g + 0.114 * b > 150 else "#FFFFFF"


@dataclass(frozen=True)
class Layout:
    cell: int = 24
    margin: int = 14
    footer: int = 0

    @property
    def board(self) -> int:
        return self.cell * BOARD

    def cell_xy(self, cell: int) -> tuple[int, int]:
        r, c = divmod(cell, BOARD)
        return self.margin + c * self.cell, self.margin + r * self.cell

    def point(self, p: tuple[int, int]) -> tuple[int, int]:
        return self.margin + p[0] * self.cell, self.margin + p[1] * self.cell


def board_scene(
    cells: bytes | Sequence[int],
    *,
    last_piece: Iterable[int] | None = None,
    picking: Iterable[int] | None = None,
    policy: Sequence[float] | None = None,
    labels: bool = False,
    scores: Sequence[int] | None = None,
    to_move: int | None = None,
    status: str | None = None,
    cell_size: int = 24,
) -> Scene:
    """The picture of a board.

    ``cells``: the 400 cell state bytes (``Board.cells``). ``last_piece``: the
    cells of the piece to outline. ``picking``: the cells picked so far in the
    turn in progress (not yet a piece), marked with a small square. ``policy``: 400
    visit fractions shown as a heat map on the empty cells, the larger ones as
    percentages. ``labels``: write each cell's number in it. ``scores``,
    ``to_move`` and ``status`` add a footer with the four scores (the player to
    move marked) and a line of text.
    """
    owner = owners(cells)
    footer = scores is not None or status is not None
    lines = (scores is not None) + (status is not None)
    lay = Layout(cell=cell_size, margin=max(10, cell_size * 3 // 5), 
                 footer=round(cell_size * (0.2 + 1.05 * lines)) if lines else 0)
    size = lay.board + 2 * lay.margin
    scene = Scene(width=size, height=size + lay.footer)
    items = scene.items
    s = lay.cell

    # Home corners: an L in the player's colour outside the board's corner.
    thick = max(3, s // 6)
    gap = 2
    arm = s + s // 2
    left, top = lay.margin, lay.margin
    right, bottom = lay.margin + lay.board, lay.margin + lay.board
    for player, corner in enumerate(HOME_CORNERS):
        r, c = divmod(corner, BOARD)
        x0 = left - gap if c == 0 else right + gap
        y0 = top - gap if r == 0 else bottom + gap
        sx = 1 if c == 0 else -1  # the arms run into the board
        sy = 1 if r == 0 else -1
        ox, oy = -sx * thick, -sy * thick  # the L lies just outside
        points = (
            (x0 + ox, y0 + oy), (x0 + sx * arm, y0 + oy), (x0 + sx * arm, y0),
            (x0, y0), (x0, y0 + sy * arm), (x0 + ox, y0 + sy * arm),
        )
        items.append(Polygon(points, PLAYER_COLOURS[player],
                             attrs=(("class", "home"), ("data-player", str(player)))))

    items.append(Rect(left, top, lay.board, lay.board, GRID_COLOUR, attrs=(("class", "board"),)))

    shade: dict[int, str] = {}
    percent: dict[int, float] = {}
    if policy is not None:
        values = [float(v) for v in policy]
        if len(values) != CELLS:
            raise ValueError(f"a policy row has {CELLS} entries, got {len(values)}")
        finite = [v for v in values if v == v and v > 0]
        largest = max(finite, default=0.0)
        for cell, v in enumerate(values):
            if owner[cell] is None and v == v and v > 0:
                shade[cell] = heat_shade(v, largest)
                percent[cell] = v

    for cell in range(CELLS):
        x, y = lay.cell_xy(cell)
        p = owner[cell]
        attrs = [("class", "cell"), ("data-cell", str(cell))]
        if p is not None:
            attrs.append(("data-player", str(p)))
            fill = PLAYER_COLOURS[p]
        else:
            if cell in percent:
                attrs.append(("data-visits", f"{percent[cell]:.4f}"))
            fill = shade.get(cell, EMPTY_COLOUR)
        items.append(Rect(x, y, s, s, fill, attrs=tuple(attrs)))

    # Squares of one player that share an edge belong to one piece (the rules keep a player's pieces
    # apart), so a piece is drawn as one block: a fine line of the player's darker hue between its
    # squares, a white gap between everything else.
    gaps, inner = [], [[] for _ in range(PLAYERS)]
    for cell in range(CELLS):
        r, c = divmod(cell, BOARD)
        for nr, nc, a, b in ((r, c + 1, (c + 1, r), (c + 1, r + 1)), (r + 1, c, (c, r + 1), (c + 1, r + 1))):
            if nr < BOARD and nc < BOARD:
                here, there = owner[cell], owner[nr * BOARD + nc]
                segment = (lay.point(a), lay.point(b))
                if here is not None and here == there:
                    inner[here].append(segment)
                else:
                    gaps.append(segment)
    for player, segments in enumerate(inner):
        if segments:
            items.append(Lines((), tuple(segments), PLAYER_EDGES[player], 1.0,
                               attrs=(("class", "piece-squares"), ("data-player", str(player)))))
    items.append(Lines((), tuple(gaps), GRID_COLOUR, 2.0, attrs=(("class", "grid"),)))

    for cell in sorted(set(int(c) for c in picking or ())):
        x, y = lay.cell_xy(cell)
        mark = max(4, round(s * 0.3))
        fill = PLAYER_COLOURS[owner[cell]] if owner[cell] is not None else EMPTY_COLOUR
        items.append(Rect(x + (s - mark) / 2, y + (s - mark) / 2, mark, mark, _text_on(fill),
                          attrs=(("class", "picking"), ("data-cell", str(cell)))))

    if labels:
        for cell in range(CELLS):
            x, y = lay.cell_xy(cell)
            p = owner[cell]
            fill = PLAYER_COLOURS[p] if p is not None else shade.get(cell, EMPTY_COLOUR)
            items.append(Text(x + s / 2, y + s / 2, str(cell), s * 0.34, _text_on(fill),
                              attrs=(("class", "label"),)))
    for cell, v in percent.items():
        if v >= 0.01 and not labels:
            x, y = lay.cell_xy(cell)
            items.append(Text(x + s / 2, y + s / 2, f"{round(v * 100)}", s * 0.42, _text_on(shade[cell]),
                              attrs=(("class", "visits"),)))

    if last_piece is not None:
        piece = sorted(set(int(c) for c in last_piece))
        if piece:
            loops = tuple(tuple(lay.point(p) for p in loop) for loop in outline_loops(piece))
            items.append(Lines(loops, (), OUTLINE_HALO, max(4.0, s / 5)))
            items.append(Lines(loops, (), OUTLINE_COLOUR, max(2.0, s / 10),
                               attrs=(("class", "last-piece"), ("data-cells", " ".join(map(str, piece))))))

    if footer:
        _footer(scene, lay, size, scores, to_move, status)
    return scene


def _footer(scene: Scene, lay: Layout, top: int, scores, to_move, status) -> None:
    s = lay.cell
    middle = top + s * 0.45
    if scores is not None:
        box = s * 0.8
        slot = lay.board / PLAYERS
        for player in range(PLAYERS):
            sx = lay.margin + player * slot
            if player == to_move:
                scene.items.append(Rect(sx - 3, middle - box / 2 - 3, box + 6, box + 6, INK,
                                        attrs=(("class", "to-move"),)))
            scene.items.append(Rect(sx, middle - box / 2, box, box, PLAYER_COLOURS[player],
                                    attrs=(("class", "swatch"), ("data-player", str(player)))))
            scene.items.append(Text(sx + box + s * 0.35, middle, str(int(scores[player])), s * 0.62, INK,
                                    anchor="start", attrs=(("class", "score"), ("data-player", str(player)))))
    if status is not None:
        y = middle + s * 1.05 if scores is not None else middle
        scene.items.append(Text(lay.margin, y, status, s * 0.55, MUTED_INK, anchor="start",
                                attrs=(("class", "status"),)))


# --- from the engine -----------------------------------------------------------


@dataclass(frozen=True)
class LaidPiece:
    """A piece completed in a game: who laid it, which catalogue piece, its cells, after which pick."""

    player: int
    piece: int
    cells: tuple[int, ...]
    pick: int  # the index in the history of the pick that completed it


def laid_pieces(history: Iterable) -> list[LaidPiece]:
    """Replays (player, cell) picks from the start position and lists the pieces they complete.

    A turn's picks form a piece when the player's remaining pieces shrink after
    the last of them. Raises ValueError for a pick the rules refuse.
    """
    from tarnex._tarnex import Game

    game = Game()
    remaining = [list(game.board.pieces(p)) for p in range(PLAYERS)]
    pending: list[int] = []
    laid = []
    for index, move in enumerate(history):
        player, cell = (int(v) for v in move)
        if game.current_player != player:
            raise ValueError(f"pick {index}: player {player} is not to move")
        game.apply(cell)
        pending.append(cell)
        now = list(game.board.pieces(player))
        if len(now) < len(remaining[player]):
            gone = [piece for piece in remaining[player] if piece not in now]
            laid.append(LaidPiece(player, gone[0], tuple(pending), index))
            remaining[player] = now
            pending = []
    return laid


def game_scene(game, **options) -> Scene:
    """The picture of a ``tarnex.Game``: its board, the scores and the player to move.

    The history is replayed to find the pieces; the last one completed is
    outlined. Keyword options go to :func:`board_scene`.
    """
    if "last_piece" not in options or "picking" not in options:
        history = game.history
        laid = laid_pieces(history)
        options.setdefault("last_piece", laid[-1].cells if laid else None)
        options.setdefault("picking", [cell for _, cell in history[laid[-1].pick + 1 if laid else 0:]])
    options.setdefault("scores", game.score())
    options.setdefault("to_move", game.current_player)
    if "status" not in options:
        player = game.current_player
        options["status"] = "game over" if player is None else f"{PLAYER_NAMES[player]} to move"
    return board_scene(game.board.cells, **options)


def to_svg(scene: Scene) -> str:
    """The scene as a standalone SVG document (a string)."""
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{scene.width}" height="{scene.height}" '
        f'viewBox="0 0 {scene.width} {scene.height}" font-family={quoteattr(FONT_FAMILY)}>'
    ]
    if scene.title:
        out.append(f"<title>{escape(scene.title)}</title>")
    out.append(f'<rect width="{scene.width}" height="{scene.height}" fill="{scene.background}"/>')
    for item in scene.items:
        out.append(_svg_item(item))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _num(v: float) -> str:
    return f"{v:.2f}".rstrip("0").rstrip(".")


def _attrs(pairs) -> str:
    return "".join(f" {k}={quoteattr(v)}" for k, v in pairs)


def _svg_item(item) -> str:
    if isinstance(item, Rect):
        stroke = (f' stroke="{item.stroke}" stroke-width="{_num(item.stroke_width)}"'
                  if item.stroke and item.stroke_width else "")
        return (f'<rect x="{_num(item.x)}" y="{_num(item.y)}" width="{_num(item.width)}" '
                f'height="{_num(item.height)}" fill="{item.fill}"{stroke}{_attrs(item.attrs)}/>')
    if isinstance(item, Polygon):
        points = " ".join(f"{_num(x)},{_num(y)}" for x, y in item.points)
        return f'<polygon points="{points}" fill="{item.fill}"{_attrs(item.attrs)}/>'
    if isinstance(item, Lines):
        parts = []
        for loop in item.loops:
            parts.append("M" + " L".join(f"{_num(x)} {_num(y)}" for x, y in loop) + " Z")
        for (x0, y0), (x1, y1) in item.segments:
            parts.append(f"M{_num(x0)} {_num(y0)} L{_num(x1)} {_num(y1)}")
        return (f'<path d="{" ".join(parts)}" fill="none" stroke="{item.stroke}" '
                f'stroke-width="{_num(item.width)}" stroke-linejoin="round" stroke-linecap="square"'
                f'{_attrs(item.attrs)}/>')
    if isinstance(item, Text):
        weight = ' font-weight="bold"' if item.bold else ""
        return (f'<text x="{_num(item.x)}" y="{_num(item.y)}" font-size="{_num(item.size)}" '
                f'fill="{item.fill}" text-anchor="{item.anchor}" dominant-baseline="central"{weight}'
                f'{_attrs(item.attrs)}>{escape(item.text)}</text>')
    raise TypeError(f"not a scene item: {item!r}")


def _game_svg(self) -> str:
    return to_svg(game_scene(self, cell_size=18))


def _board_svg(self) -> str:
    return to_svg(board_scene(self.cells, cell_size=18))
