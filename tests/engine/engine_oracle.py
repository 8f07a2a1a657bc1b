"""From-scratch reference rules for the engine tests, in plain Python.

Nothing here calls the engine: the piece grids are written out below and the
orientations are derived from them. Positions are bitboards: a Python int with
bit c set for cell c.
"""

from __future__ import annotations

import numpy as np

SIZE = 20
CELLS = 400
FULL = (1 << CELLS) - 1
HOME = (0, 19, 399, 380)
COLUMN_0 = sum(1 << (r * SIZE) for r in range(SIZE))
COLUMN_19 = COLUMN_0 << (SIZE - 1)


def picture(*rows_at) -> str:
    """A 20 x 20 picture with the given (row, text-from-column-0) rows filled in
    (a space in the text leaves the cell empty)."""
    rows = [["."] * SIZE for _ in range(SIZE)]
    for r, text in rows_at:
        for c, ch in enumerate(text):
            if ch != " ":
                rows[r][c] = ch
    return "\n".join("".join(row) for row in rows)

# id -> (grid rows, kept orientation labels); r<k> = k quarter turns clockwise
# of the grid, f<k> = k quarter turns of its mirror image.
CATALOGUE = {
    0: ("X", "r0"),
    1: ("XX", "r0 r1"),
    2: ("XX/.X", "r0 r1 r2 r3"),
    3: ("XXX", "r0 r1"),
    4: ("XXXX", "r0 r1"),
    5: ("XX/X./X.", "r0 r1 r2 r3 f0 f1 f2 f3"),
    6: ("XXX/.X.", "r0 r1 r2 r3"),
    7: ("XX/XX", "r0"),
    8: ("XX./.XX", "r0 r1 f0 f1"),
    9: ("XXXXX", "r0 r1"),
    10: ("XXXX/X...", "r0 r1 r2 r3 f0 f1 f2 f3"),
    11: ("XXX./..XX", "r0 r1 r2 r3 f0 f1 f2 f3"),
    12: ("XXX/XX.", "r0 r1 r2 r3 f0 f1 f2 f3"),
    13: ("XXX/X../X..", "r0 r1 r2 r3"),
    14: ("XX./.XX/..X", "r0 r1 r2 r3"),
    15: ("XX./.X./.XX", "r0 r1 f0 f1"),
    16: ("XXX/X.X", "r0 r1 r2 r3"),
    17: ("XXXX/.X..", "r0 r1 r2 r3 f0 f1 f2 f3"),
    18: (".X./XXX/.X.", "r0"),
    19: (".X./XXX/X..", "r0 r1 r2 r3 f0 f1 f2 f3"),
    20: ("XXX/.X./.X.", "r0 r1 r2 r3"),
}


def grid(text: str) -> tuple[tuple[bool, ...], ...]:
    """A grid from rows of X and . separated by slashes."""
    return tuple(tuple(ch == "X" for ch in row) for row in text.split("/"))


def rotate(g):
    """Quarter turn clockwise: the top row becomes the rightmost column."""
    h = len(g)
    return tuple(tuple(g[h - 1 - j][i] for j in range(h)) for i in range(len(g[0])))


def flip(g):
    """Mirror left to right."""
    return tuple(tuple(reversed(row)) for row in g)


def labelled(g, label: str):
    """The candidate orientation `label` (r0..r3, f0..f3) of grid g."""
    out = flip(g) if label[0] == "f" else tuple(map(tuple, g))
    for _ in range(int(label[1])):
        out = rotate(out)
    return out


def orientations(g):
    """The distinct orientations of g, first occurrence kept among r0..r3, f0..f3."""
    kept = []
    for label in ("r0", "r1", "r2", "r3", "f0", "f1", "f2", "f3"):
        candidate = labelled(g, label)
        if candidate not in kept:
            kept.append(candidate)
    return kept


def squares_of(g) -> tuple[int, ...]:
    """Board offsets (stride 20) of the true entries of a grid, ascending."""
    return tuple(r * SIZE + c for r, row in enumerate(g) for c, e in enumerate(row) if e)


class Orientation:
    """One orientation: its squares and the bitboard of anchors that keep it on the board."""

    def __init__(self, g):
        self.grid = g
        self.height = len(g)
        self.width = len(g[0])
        self.squares = squares_of(g)
        self.inside = sum(
            1 << (r * SIZE + c)
            for r in range(SIZE - self.height + 1)
            for c in range(SIZE - self.width + 1)
        )


# piece id -> list of Orientation, in variant-index order.
ORIENTATIONS = {i: [Orientation(g) for g in orientations(grid(text))] for i, (text, _) in CATALOGUE.items()}
SIZES = {i: text.count("X") for i, (text, _) in CATALOGUE.items()}


def east(m: int) -> int:
    return (m & ~COLUMN_19) << 1


def west(m: int) -> int:
    return (m & ~COLUMN_0) >> 1


def south(m: int) -> int:
    return (m << SIZE) & FULL


def north(m: int) -> int:
    return m >> SIZE


def edge_neighbours(m: int) -> int:
    return east(m) | west(m) | south(m) | north(m)


def diagonal_neighbours(m: int) -> int:
    return south(east(m)) | south(west(m)) | north(east(m)) | north(west(m))


def bits(m: int):
    """The set cells of a bitboard, ascending."""
    while m:
        low = m & -m
        yield low.bit_length() - 1
        m ^= low


class Position:
    """Occupancy read from cell state bytes, with the derived per-player sets."""

    def __init__(self, cells: bytes):
        states = np.frombuffer(cells, dtype=np.uint8)
        occupant = states & 0x0F

        def board(flags) -> int:
            return int.from_bytes(np.packbits(flags, bitorder="little").tobytes(), "little")

        self.occupied = [board(occupant == p + 1) for p in range(4)]
        self.all = board(occupant != 0)
        self.blocked_bits = [board((states & (16 << p)) != 0) for p in range(4)]

    def blocked(self, p: int) -> int:
        """Cells p may not cover: occupied by anyone or edge-adjacent to a square of p."""
        return self.all | edge_neighbours(self.occupied[p])

    def frontier(self, p: int) -> int:
        """Cells not blocked for p that are p's home corner or diagonal to a square of p."""
        return (diagonal_neighbours(self.occupied[p]) | (1 << HOME[p])) & ~self.blocked(p)


def legal_placements(position: Position, remaining, p: int) -> dict[tuple[int, int, int], frozenset[int]]:
    """Every legal placement (piece_index, variant_index, offset) of p's remaining piece ids, with its cells.

    The legality rule is evaluated for every anchor of every orientation at once:
    an anchor o is legal when the orientation stays on the board, no covered cell
    o + s is blocked for p, and some covered cell is on p's frontier.
    """
    blocked = position.blocked(p)
    frontier = position.frontier(p)
    out: dict[tuple[int, int, int], frozenset[int]] = {}
    for index, piece_id in enumerate(remaining):
        for v, orient in enumerate(ORIENTATIONS[piece_id]):
            clash = 0
            touch = 0
            for s in orient.squares:
                clash |= blocked >> s
                touch |= frontier >> s
            for o in bits(orient.inside & ~clash & touch):
                out[(index, v, o)] = frozenset(o + s for s in orient.squares)
    return out


def by_cell(placements: dict[tuple[int, int, int], frozenset[int]]) -> dict[int, set[tuple[int, int, int]]]:
    """Placements with their cells, indexed by covered cell."""
    out: dict[int, set[tuple[int, int, int]]] = {}
    for placement, cells in placements.items():
        for cell in cells:
            out.setdefault(cell, set()).add(placement)
    return out


def placements(position: Position, remaining, p: int) -> dict[int, set[tuple[int, int, int]]]:
    """Every legal placement of p's remaining piece ids, indexed by covered cell."""
    return by_cell(legal_placements(position, remaining, p))


def literal_placements(cells: bytes, remaining, p: int) -> dict[int, set[tuple[int, int, int]]]:
    """The same as `placements`, one anchor and one square at a time, from row and column arithmetic."""
    owner = [(b & 0x0F) - 1 for b in cells]

    def rc(c):
        return divmod(c, SIZE)

    def on_board(r, c):
        return 0 <= r < SIZE and 0 <= c < SIZE

    def is_p(r, c):
        return on_board(r, c) and owner[r * SIZE + c] == p

    out: dict[int, set[tuple[int, int, int]]] = {}
    for index, piece_id in enumerate(remaining):
        for v, orient in enumerate(ORIENTATIONS[piece_id]):
            mask_length = (orient.height - 1) * SIZE + orient.width
            for o in range(CELLS):
                if o + mask_length > CELLS or o % SIZE + orient.width > SIZE:
                    continue
                covered = [o + s for s in orient.squares]
                ok = True
                touches = False
                for cell in covered:
                    r, c = rc(cell)
                    if owner[cell] >= 0 or any(
                        is_p(r + dr, c + dc) for dr, dc in ((0, 1), (0, -1), (1, 0), (-1, 0))
                    ):
                        ok = False
                        break
                    if cell == HOME[p] or any(
                        is_p(r + dr, c + dc) for dr, dc in ((1, 1), (1, -1), (-1, 1), (-1, -1))
                    ):
                        touches = True
                if ok and touches:
                    for cell in covered:
                        out.setdefault(cell, set()).add((index, v, o))
    return out


def covered_cells(remaining, placement) -> frozenset[int]:
    """The cells a placement (piece_index, variant_index, offset) of the given list covers."""
    index, v, o = placement
    return frozenset(o + s for s in ORIENTATIONS[remaining[index]][v].squares)


def expected_scores(cells: bytes, remaining, last_piece_size) -> list[int]:
    counts = [0, 0, 0, 0]
    for b in cells:
        if b & 0x0F:
            counts[(b & 0x0F) - 1] += 1
    scores = []
    for p in range(4):
        score = counts[p] - 89
        if not remaining[p]:
            score += 15 + (5 if last_piece_size[p] == 1 else 0)
        scores.append(score)
    return scores


def expected_payoff(scores) -> list[float]:
    best = max(scores)
    winners = [p for p in range(4) if scores[p] == best]
    return [1.0 / len(winners) if p in winners else 0.0 for p in range(4)]


def expected_planes(cells: bytes, p: int, legal) -> np.ndarray:
    """Planes 0..3: a square of player a in plane (a + 1 - p) % 4; plane 4: the legal cells."""
    occupant = np.frombuffer(cells, dtype=np.uint8) & 0x0F
    planes = np.zeros((5, CELLS), dtype=np.float32)
    for a in range(4):
        planes[(a + 1 - p) % 4][occupant == a + 1] = 1.0
    planes[4][list(legal)] = 1.0
    return planes
