"""The runner's layout: stage packages import only downward, no module imports its way back to
itself, no name with a leading underscore is used outside its module (the runner, its tests and
its benchmarks), and imports inside functions are only those of the optional libraries."""
from __future__ import annotations

import ast
from pathlib import Path

import pytest

import tarnex_zero

PACKAGE = Path(tarnex_zero.__file__).parent
REPO = Path(__file__).resolve().parents[2]
# Lowest floor first; a module may import its own floor and those below it.
FLOORS = ["base", "inference", "networks", "records", "play", "selfplay", "training", "arena", "show", "cluster",
          "loop", "web", "cli"]
TOP = {"__init__": len(FLOORS), "__main__": len(FLOORS)}
# The compiled modules and the one runner module that wraps each of their parts.
COMPILED = {"_native": {"inference.cache", "inference.server", "networks.features", "play.native", "records"}, "_transport": {"inference.server", "inference.transport"}}
# Modules that import PyTorch, ONNX or ONNX Runtime when they load: imported where they are needed.
LAZY = {"networks.resnet", "networks.onnx_export", "networks.onnx_runtime"}


def _modules() -> dict[str, ast.Module]:
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        name = ".".join(path.relative_to(PACKAGE).with_suffix("").parts)
        found[name.removesuffix(".__init__") if name != "__init__" else "__init__"] = ast.parse(path.read_text())
    return found


MODULES = _modules()


def _package_of(module: str) -> str:
    """The package a module's relative imports start from."""
    path = PACKAGE.joinpath(*module.split("."))
    return module if path.is_dir() else module.rpartition(".")[0]


def _target(module: str, node: ast.ImportFrom) -> str:
    """The module (relative to tarnex_zero) that an import names, or "" for tarnex_zero itself."""
    if node.level == 0:
        name = node.module or ""
        return name.removeprefix("tarnex_zero").removeprefix(".") if name.startswith("tarnex_zero") else "?"
    base = _package_of(module).split(".") if _package_of(module) else []
    base = base[:len(base) - (node.level - 1)] if node.level > 1 else base
    return ".".join(base + ([node.module] if node.module else []))


def _imports(module: str, tree: ast.Module, *, top_only: bool) -> list[tuple[str, ast.ImportFrom]]:
    """(imported runner module, node) for each runner module an import statement names."""
    nodes = tree.body if top_only else ast.walk(tree)
    found = []
    for node in nodes:
        if not isinstance(node, ast.ImportFrom) or (node.level == 0 and not (node.module or "").startswith("tarnex_zero")):
            continue
        target = _target(module, node)
        for alias in node.names:
            full = f"{target}.{alias.name}" if target else alias.name
            found.append((full if full in MODULES or full in COMPILED else target, node))
    return found


def _floor(module: str) -> int:
    head = module.split(".")[0]
    return TOP[head] if head in TOP else FLOORS.index(head)


def test_every_module_sits_on_a_floor():
    assert sorted({m.split(".")[0] for m in MODULES} - set(TOP)) == sorted(FLOORS)
    for floor in FLOORS:
        if (PACKAGE / floor).is_dir():
            doc = ast.get_docstring(MODULES[floor])
            assert doc and "Imports" in doc, f"{floor}/__init__.py must say what it is and what it imports"


def test_imports_go_downward_only():
    upward = []
    for module, tree in MODULES.items():
        for target, node in _imports(module, tree, top_only=False):
            head = target.split(".")[0]
            if head in COMPILED or not target:
                continue
            if _floor(target) > _floor(module):
                upward.append(f"{module} imports {target} (line {node.lineno})")
    assert upward == []


def test_no_import_circles():
    graph = {m: {t for t, _ in _imports(m, tree, top_only=True) if t in MODULES and t != m}
             for m, tree in MODULES.items()}
    # A package's __init__ importing its own modules is how it names what it offers: only
    # circles through modules count.
    graph = {m: {t for t in ts if not (t == _package_of(m) and m.startswith(t + "."))} for m, ts in graph.items()}
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                circles.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    assert circles == []


def test_compiled_modules_have_one_wrapper_each():
    users = {name: set() for name in COMPILED}
    for module, tree in MODULES.items():
        for target, _ in _imports(module, tree, top_only=False):
            if target.split(".")[0] in COMPILED:
                users[target.split(".")[0]].add(module)
    assert users == COMPILED


def test_function_level_imports_are_optional_libraries_only():
    found = []
    for module, tree in MODULES.items():
        top = {id(n) for n in tree.body}
        for node in ast.walk(tree):
            if id(node) in top or not isinstance(node, (ast.Import, ast.ImportFrom)):
                continue
            if isinstance(node, ast.ImportFrom) and _target(module, node) in LAZY | {"networks"}:
                names = {f"networks.{a.name}" for a in node.names} if _target(module, node) == "networks" else LAZY
                if names <= LAZY:
                    continue
            found.append(f"{module} line {node.lineno}: {ast.unparse(node)}")
    assert found == []


def _private_uses(tree: ast.Module, runner_names: set[str]) -> list[str]:
    """Underscore names imported from a runner module, or read as an attribute of one."""
    uses = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and (node.level > 0 or (node.module or "").startswith("tarnex_zero")):
            uses += [f"line {node.lineno}: import {a.name}" for a in node.names
                     if a.name.startswith("_") and a.name not in COMPILED and a.name != "__version__"]
        elif (isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")
              and isinstance(node.value, ast.Name) and node.value.id in runner_names):
            uses.append(f"line {node.lineno}: {node.value.id}.{node.attr}")
    return uses


def _runner_module_names(tree: ast.Module) -> set[str]:
    """Local names bound to runner modules by the file's imports."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and (node.level > 0 or (node.module or "").startswith("tarnex_zero")):
            names |= {a.asname or a.name for a in node.names}
        elif isinstance(node, ast.Import):
            names |= {(a.asname or a.name).split(".")[0] for a in node.names if a.name.startswith("tarnex_zero")}
    return names


@pytest.mark.parametrize("where", ["runner", "tests", "bench"])
def test_no_private_name_is_used_outside_its_module(where):
    if where == "runner":
        files = sorted(PACKAGE.rglob("*.py"))
    else:
        folder = REPO / where
        if not folder.is_dir():
            pytest.skip(f"{where}/ is not beside the installed package")
        files = sorted(folder.rglob("*.py"))
    found = []
    for path in files:
        tree = ast.parse(path.read_text())
        names = _runner_module_names(tree)
        found += [f"{path.name} {use}" for use in _private_uses(tree, names)]
    assert found == []
