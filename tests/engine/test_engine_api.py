"""The shape of the Python module: exports, docstrings, type stubs, the error class."""

import ast
import importlib.util
import inspect
import pathlib
import subprocess
import sys

import pytest

import tarnex
import tarnex._tarnex as ext

PACKAGE = pathlib.Path(tarnex.__file__).parent
STUB = PACKAGE / "_tarnex.pyi"


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_package_reexports_the_extension():
    assert set(tarnex.__all__) == public(dir(ext))
    for name in tarnex.__all__:
        assert getattr(tarnex, name) is getattr(ext, name)


def test_internal_error_is_a_runtime_error():
    assert issubclass(tarnex.InternalError, RuntimeError)
    with pytest.raises(RuntimeError, match="index out of range"):
        tarnex.Piece.rotate([])


def test_constants():
    assert (tarnex.BOARD_SIZE, tarnex.CELL_COUNT, tarnex.PLAYER_COUNT) == (20, 400, 4)
    assert (tarnex.PIECE_COUNT, tarnex.SQUARES_PER_PLAYER) == (21, 89)
    assert tarnex.HOME_CORNERS == (0, 19, 399, 380)


def documented_members():
    for name in public(dir(ext)):
        obj = getattr(ext, name)
        if inspect.isclass(obj):
            yield name, obj
            for member in public(vars(obj)):
                yield f"{name}.{member}", getattr(obj, member)
        elif callable(obj):
            yield name, obj


@pytest.mark.parametrize("name, obj", list(documented_members()), ids=lambda x: x if isinstance(x, str) else "")
def test_everything_has_a_docstring(name, obj):
    doc = obj.__doc__ if not isinstance(obj, property) else obj.fget.__doc__
    assert doc and doc.strip(), name


def stub_names():
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = public(
                n.name for n in node.body if isinstance(n, ast.FunctionDef)
            ) | public(n.target.id for n in node.body if isinstance(n, ast.AnnAssign))
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
    return names


def test_stubs_ship_with_the_package_and_cover_the_api():
    assert (PACKAGE / "py.typed").is_file()
    names = stub_names()
    assert set(names) == public(dir(ext))
    for name, members in names.items():
        if members is not None:
            assert members == public(vars(getattr(ext, name))), name


def test_stubs_match_a_fresh_stubgen_run(tmp_path):
    if importlib.util.find_spec("nanobind") is None:
        pytest.skip("nanobind (a build requirement) is not installed in this environment")
    out = tmp_path / "_tarnex.pyi"
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "tarnex._tarnex", "-o", str(out)],
                   check=True, capture_output=True)
    assert out.read_text() == STUB.read_text(), (
        "tarnex/python/tarnex/_tarnex.pyi is stale: regenerate it with "
        "python -m nanobind.stubgen -m tarnex._tarnex -o tarnex/python/tarnex/_tarnex.pyi"
    )
