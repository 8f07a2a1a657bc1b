"""The network that comes with the package: ``default``.

The folder ``shipped/`` beside this module holds one trained network as the loop made it:
``network.onnx`` (float, for ONNX Runtime), ``network.int8.onnx`` (its int8 form), ``network.pt``
(the PyTorch checkpoint, when it is small) and ``provenance.json``, which says where the network
comes from (the command, the generation, its arena table, the date) and holds the sha256 of every
file. ``--network auto`` plays it when no checkpoint is given, and every option that takes a
checkpoint, the arena's players included, takes the name ``default`` for it.

A package built without a network (the folder empty or missing) has none: ``auto`` then keeps
its earlier meaning (the residual network when PyTorch is installed, else uniform).
"""
from __future__ import annotations

import hashlib
import json
from pathlib import Path

__all__ = ["DEFAULT_NETWORK", "SHIPPED_FILES", "shipped_folder", "shipped_checkpoint", "resolve_checkpoint",
           "provenance", "check_provenance", "sha256_of"]

DEFAULT_NETWORK = "default"
PROVENANCE_NAME = "provenance.json"
# The files a shipped network may have, in the order a checkpoint path is chosen from them.
SHIPPED_FILES = ("network.pt", "network.onnx", "network.int8.onnx")


def shipped_folder() -> Path:
    """Where the shipped network's files are (inside the installed package)."""
    return Path(__file__).resolve().parent / "shipped"


def shipped_checkpoint() -> Path | None:
    """The shipped network as a checkpoint path: ``network.pt`` when it is there, else
    ``network.onnx`` (ONNX Runtime then serves it; with a ``.pt`` it is served from the ``.onnx``
    beside it when ONNX Runtime is installed); None when the package has no network."""
    folder = shipped_folder()
    if not (folder / PROVENANCE_NAME).is_file():
        return None
    for name in SHIPPED_FILES[:2]:
        if (folder / name).is_file():
            return folder / name
    return None


def resolve_checkpoint(checkpoint: str | Path | None) -> str | Path | None:
    """A checkpoint as given, with the name ``default`` turned into the shipped network's path;
    ValueError (one line) when the package has none."""
    if checkpoint is None or str(checkpoint) != DEFAULT_NETWORK:
        return checkpoint
    path = shipped_checkpoint()
    if path is None:
        raise ValueError("this installation has no default network (the package was built without one)")
    return path


def sha256_of(path: str | Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def provenance() -> dict | None:
    """The shipped network's provenance file, or None without one."""
    path = shipped_folder() / PROVENANCE_NAME
    if not path.is_file():
        return None
    return json.loads(path.read_text(encoding="utf-8"))


def check_provenance() -> list[str]:
    """What is wrong with the shipped files against their provenance: a line per file that is
    missing or whose sha256 differs, and per network file that the provenance does not name."""
    data = provenance()
    if data is None:
        return ["there is no provenance file"]
    folder, problems = shipped_folder(), []
    listed = data.get("files", {})
    for name, digest in sorted(listed.items()):
        if not (folder / name).is_file():
            problems.append(f"{name} is missing")
        elif sha256_of(folder / name) != digest:
            problems.append(f"{name} differs from its sha256 in the provenance")
    for name in SHIPPED_FILES:
        if (folder / name).is_file() and name not in listed:
            problems.append(f"{name} is not in the provenance")
    return problems
