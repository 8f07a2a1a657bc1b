"""The loop's best network at one path that does not change: ``DIR/best/``.

``DIR/best`` is a symbolic link to ``DIR/best-gen-NNNN/``, a copy of the promoted generation's
network (``checkpoint.pt``, ``checkpoint.onnx`` and ``checkpoint.int8.onnx`` where they exist)
with ``best.json`` (the generation, when it was promoted, its anchor matches and the sha256 of
each file). A promotion writes the new folder whole, then replaces the link in one rename, then
removes the folder it pointed to: a reader sees the old network or the new one, never a mix, and
``tarnex-zero arena DIR/best/checkpoint.pt greedy`` or ``selfplay --checkpoint DIR/best/checkpoint.pt``
always name the best network. While the uniform network is the best, there is no ``best``.
"""
from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

from ..base.files import fsync_dir, write_json
from ..networks.default import sha256_of

__all__ = ["BEST_NAME", "BEST_FILES", "best_folder", "best_generation", "publish_best", "keep_best_current",
           "update_best_about"]

BEST_NAME = "best"
BEST_JSON = "best.json"
BEST_FILES = ("checkpoint.pt", "checkpoint.onnx", "checkpoint.int8.onnx")


def best_folder(out: Path) -> Path:
    return Path(out) / BEST_NAME


def best_generation(out: Path) -> int | None:
    """The generation ``DIR/best`` holds, or None when there is none (or it cannot be read)."""
    try:
        data = json.loads((best_folder(out) / BEST_JSON).read_text())
        return int(data["generation"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def publish_best(out: Path, generation: int, source: Path, about: dict | None = None) -> Path:
    """Makes ``DIR/best`` the network in ``source`` (a generation's train folder), atomically."""
    out = Path(out)
    version = out / f"{BEST_NAME}-gen-{generation:04d}"
    staging = out / f".{version.name}.{os.getpid()}.tmp"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    files = {}
    for name in BEST_FILES:
        if (Path(source) / name).is_file():
            shutil.copyfile(Path(source) / name, staging / name)
            files[name] = sha256_of(staging / name)
    if "checkpoint.pt" not in files:
        shutil.rmtree(staging, ignore_errors=True)
        raise FileNotFoundError(f"generation {generation} has no checkpoint in {str(source)!r}")
    write_json(staging / BEST_JSON, {"generation": generation, "source": os.path.relpath(source, out),
                                     "promoted": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                     "files": files, **(about or {})})
    for name in files:  # the copies reach the disk before the link names them
        with open(staging / name, "rb") as handle:
            os.fsync(handle.fileno())
    shutil.rmtree(version, ignore_errors=True)
    os.replace(staging, version)
    before = os.readlink(best_folder(out)) if best_folder(out).is_symlink() else None
    link = out / f".{BEST_NAME}.{os.getpid()}.link"
    link.unlink(missing_ok=True)
    os.symlink(version.name, link)
    os.replace(link, best_folder(out))
    fsync_dir(out)
    if before is not None and before != version.name and (out / before).is_dir():
        shutil.rmtree(out / before, ignore_errors=True)
    return best_folder(out)


def keep_best_current(out: Path, generation: int, source: Path | None, about: dict | None = None) -> None:
    """Publishes ``generation`` unless ``DIR/best`` already holds it (a loop stopped between its
    state and the link catches up here); nothing for generation 0, the uniform network."""
    if generation <= 0 or source is None or best_generation(out) == generation:
        return
    publish_best(out, generation, source, about)



def update_best_about(out: Path, generation: int, about: dict) -> None:
    """Adds ``about`` (the anchor matches of a generation promoted before they ended) to
    ``best.json`` when ``DIR/best`` holds that generation; replaced at once."""
    if best_generation(out) != generation:
        return
    path = best_folder(out) / BEST_JSON
    write_json(path, {**json.loads(path.read_text()), **about})
