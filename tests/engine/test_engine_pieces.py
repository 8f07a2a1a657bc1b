"""The piece catalogue, its orientations and the grid transforms."""

import pytest

import engine_oracle as oracle
import tarnex


def stride_mask(g):
    rows = []
    for r, row in enumerate(g):
        rows.extend(row)
        if r + 1 < len(g):
            rows.extend([False] * (20 - len(row)))
    return tuple(rows)


@pytest.mark.parametrize("piece_id", range(21))
def test_catalogue_piece_and_its_variants(piece_id):
    text, labels = oracle.CATALOGUE[piece_id]
    catalogue_grid = oracle.grid(text)
    piece = tarnex.pieces()[piece_id]
    assert piece.id == piece_id
    assert piece.shape == catalogue_grid
    assert piece.size == text.count("X")
    expected = [oracle.labelled(catalogue_grid, label) for label in labels.split()]
    assert [v.shape for v in piece.variants] == expected
    assert oracle.orientations(catalogue_grid) == expected
    for v, g in zip(piece.variants, expected):
        assert v.width == len(g[0])
        assert v.mask == stride_mask(g)
        assert len(v.mask) == (len(g) - 1) * 20 + len(g[0])
        assert v.squares == tuple(i for i, e in enumerate(v.mask) if e)


def test_catalogue_totals():
    pieces = tarnex.pieces()
    assert [p.id for p in pieces] == list(range(21))
    assert sum(len(p.variants) for p in pieces) == 91
    assert sum(p.size for p in pieces) == 89
    assert sorted(p.size for p in pieces) == [1, 2, 3, 3] + [4] * 5 + [5] * 12


@pytest.mark.parametrize(
    "piece_id, variant, squares, width, mask_length",
    [
        (2, 0, (0, 1, 21), 2, 22),
        (9, 0, (0, 1, 2, 3, 4), 5, 5),
        (9, 1, (0, 20, 40, 60, 80), 1, 81),
        (0, 0, (0,), 1, 1),
        (18, 0, (1, 20, 21, 22, 41), 3, 43),
    ],
)
def test_variant_layout(piece_id, variant, squares, width, mask_length):
    v = tarnex.pieces()[piece_id].variants[variant]
    assert (v.squares, v.width, len(v.mask)) == (squares, width, mask_length)


@pytest.mark.parametrize(
    "piece_id, variant, rows",
    [
        (5, 1, "XXX/..X"),
        (5, 4, "XX/.X/.X"),
        (2, 1, ".X/XX"),
        (2, 2, "X./XX"),
        (2, 3, "XX/X."),
    ],
)
def test_named_orientations(piece_id, variant, rows):
    assert tarnex.pieces()[piece_id].variants[variant].shape == oracle.grid(rows)


@pytest.mark.parametrize("text", [text for text, _ in oracle.CATALOGUE.values()] + ["XX./X.X"])
def test_rotate_and_flip(text):
    g = oracle.grid(text)
    assert tarnex.Piece.rotate(g) == oracle.rotate(g)
    assert tarnex.Piece.flip(g) == oracle.flip(g)
    turned = g
    for _ in range(4):
        turned = tarnex.Piece.rotate(turned)
    assert turned == g
    assert tarnex.Piece.flip(tarnex.Piece.flip(g)) == g


def test_transforms_of_bad_grids():
    with pytest.raises(tarnex.InternalError):
        tarnex.Piece.rotate([])
    with pytest.raises(tarnex.InternalError):
        tarnex.Piece.rotate([[True, True], [True]])
    with pytest.raises(tarnex.InternalError):
        tarnex.PieceVariant([])
    assert tarnex.Piece.flip([]) == ()


def test_variant_from_a_grid():
    v = tarnex.PieceVariant(oracle.grid("XX/.X"))
    assert v.mask == (True, True) + (False,) * 18 + (False, True)
    assert (v.squares, v.width) == ((0, 1, 21), 2)


def test_catalogue_objects_are_shared_and_read_only():
    assert tarnex.pieces()[3] is tarnex.pieces()[3]
    with pytest.raises(AttributeError):
        tarnex.pieces()[3].size = 7
    assert tarnex.pieces()[3].size == 3
