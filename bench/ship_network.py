"""Places a trained network in the package as its default network, with its provenance.

    python bench/ship_network.py LOOP_DIR GENERATION [--command TEXT] [--into FOLDER]

Takes generation GENERATION of the loop in LOOP_DIR (its ``gen-NNNN/train/checkpoint.pt``) and
writes into FOLDER (default: python/tarnex_zero/networks/shipped of this source tree):

* ``network.pt``: the network alone (no optimiser state), for PyTorch;
* ``network.onnx``: its float export, checked against PyTorch;
* ``network.int8.onnx``: its int8 form, calibrated on positions of the generation's training
  window and checked against the float network on held-out ones (left out, and the provenance
  says why, when it misses the bounds);
* ``provenance.json``: the command that made the loop, the loop's settings, the generation, the
  arena tables the loop measured for it (its anchor matches, and its gate), the date, the
  int8 check and the sha256 of every file.

Rebuild the package afterwards (pip install .) so that the installed package carries it. Needs
PyTorch, onnx and ONNX Runtime.
"""
from __future__ import annotations

import argparse
import json
import shutil
import sys
import time
from pathlib import Path

import numpy as np
from tarnex_zero.base.files import write_json
from tarnex_zero.networks import quantize, resnet
from tarnex_zero.networks.features import unpack
from tarnex_zero.networks.default import PROVENANCE_NAME, SHIPPED_FILES, sha256_of
from tarnex_zero.networks.onnx_export import export
from tarnex_zero.training import load_window

SOURCE_FOLDER = Path(__file__).resolve().parents[1] / "python" / "tarnex_zero" / "networks" / "shipped"
CALIBRATION_WINDOW = 60_000  # positions read for calibration and the check


def _planes(window, rows) -> np.ndarray:
    """The window's positions at rows as the network takes them (its input format, its frame)."""
    return unpack(window.planes[rows], window.input_format)


def _relative(value, loop: Path):
    """``value`` (JSON) with every path inside ``loop`` written relative to it: a provenance names no
    folder of the machine that made it."""
    if isinstance(value, dict):
        return {key: _relative(item, loop) for key, item in value.items()}
    if isinstance(value, list):
        return [_relative(item, loop) for item in value]
    if isinstance(value, str):
        for root in {str(loop), str(loop.resolve())}:
            if value == root:
                return "."
            value = value.replace(root + "/", "")
        return value
    return value


def ship(loop: Path, generation: int, into: Path, command: str | None) -> dict:
    gen = loop / f"gen-{generation:04d}"
    checkpoint = gen / "train" / "checkpoint.pt"
    model, frame, saved = resnet.read_checkpoint(checkpoint)
    state = json.loads((loop / "loop.json").read_text())
    into.mkdir(parents=True, exist_ok=True)
    for name in (*SHIPPED_FILES, PROVENANCE_NAME):
        (into / name).unlink(missing_ok=True)
    resnet.write_checkpoint(resnet.checkpoint_dict(model, frame), into / "network.pt")
    export(model.eval(), into / "network.onnx", frame, checkpoint)

    training = (saved.get("training") or {}).get("settings") or {}
    folders = [Path(p) for p in training.get("data", [])] or [gen / "records"]
    folders = [f if f.is_dir() else loop / f.parent.name / f.name for f in folders]
    window = load_window([f for f in folders if f.is_dir()][-2:], window_min=CALIBRATION_WINDOW,
                         window_max=CALIBRATION_WINDOW, validation=0.05, input_format=model.input_format)
    rng = np.random.default_rng(0)
    rows = rng.permutation(window.train)
    calibration = _planes(window, np.sort(rows[:quantize.CALIBRATION_POSITIONS]))
    held = np.arange(window.train, len(window))
    held = held[np.linspace(0, held.size - 1, min(held.size, quantize.CHECK_POSITIONS)).astype(np.int64)]
    int8 = {"written": False}
    try:
        check = quantize.quantize(into / "network.onnx", into / "network.int8.onnx", calibration,
                                  _planes(window, held))
        int8 = {"written": True, **check.as_dict()}
    except quantize.QuantizationRefused as refusal:
        int8["refused"] = str(refusal)

    def table(name: str) -> dict | None:
        path = gen / f"{name}.json"
        return json.loads(path.read_text()) if path.is_file() else None

    entry = next((h for h in state.get("history", []) if h.get("generation") == generation), None)
    files = {name: sha256_of(into / name) for name in SHIPPED_FILES if (into / name).is_file()}
    provenance = {
        "what": f"generation {generation} of the loop in {loop.name}",
        "command": command,
        "loop_settings": state.get("settings"),
        "generation": generation,
        "network": {**model.hparams, "input_format": model.input_format,
                    "checksum": resnet.state_checksum(model), "frame": frame},
        "arena": {"anchor-greedy": table("anchor-greedy"), "anchor-uniform": table("anchor-uniform"),
                  "gate": table("gate"), "generation": entry},
        "int8": int8,
        "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "files": files,
    }
    provenance = _relative(provenance, loop)
    write_json(into / PROVENANCE_NAME, provenance)
    return provenance


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("loop", type=Path, help="the loop's folder")
    parser.add_argument("generation", type=int, help="the generation to ship")
    parser.add_argument("--command", default=None, help="the command that ran the loop (for the provenance)")
    parser.add_argument("--into", type=Path, default=SOURCE_FOLDER, help="where the files go")
    parser.add_argument("--remove", action="store_true", help="remove the shipped network from --into instead")
    args = parser.parse_args(argv)
    if args.remove:
        for name in (*SHIPPED_FILES, PROVENANCE_NAME):
            (args.into / name).unlink(missing_ok=True)
        shutil.rmtree(args.into / "__pycache__", ignore_errors=True)
        return 0
    provenance = ship(args.loop, args.generation, args.into, args.command)
    print(json.dumps({k: provenance[k] for k in ("what", "generation", "int8", "files")}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
