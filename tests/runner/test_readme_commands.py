"""Every tarnex-zero command the README shows: each parses, and run in its order with tiny settings
(fewer games, simulations and steps) each works as written in a fresh folder."""
import re
import shlex
from pathlib import Path

import pytest
from runner_helpers import cli
from tarnex_zero.cli import build_parser
from tarnex_zero.networks import default as shipped

README = Path(__file__).resolve().parents[2] / "README.md"

# What each command gets added so that it takes seconds; the command's own settings stay otherwise.
TINY = {
    "selfplay": ["--games", "2", "--sims-per-move", "2", "--in-flight", "2", "--network-threads", "1", "--no-progress"],
    "train": ["--steps", "2", "--batch-size", "16", "--threads", "2", "--no-progress"],
    "arena": ["--games", "8", "--sims", "2", "--no-progress"],
    "loop": ["--generations", "1", "--games", "2", "--sims", "2", "--blocks", "1", "--channels", "8", "--steps", "2",
             "--batch-size", "16", "--window-min", "200", "--anchor-games", "8", "--in-flight", "4", "--threads", "2",
             "--no-gate", "--no-progress"],
    "show": [],
}


def readme_commands() -> list[tuple[int, list[str]]]:
    """(line, arguments after tarnex-zero) of every command in the README's code, continuation lines
    joined, comments dropped; a command after '&&' counts from there."""
    lines = README.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        line, number = lines[i], i + 1
        if line.startswith("    ") and "tarnex-zero " in line:
            text = line.strip()
            while text.endswith("\\") and i + 1 < len(lines):
                i += 1
                text = text[:-1] + " " + lines[i].strip()
            text = text.split("&&")[-1].strip()
            if text.startswith("tarnex-zero "):
                words = shlex.split(text, comments=True)
                found.append((number, words[1:]))
        i += 1
    return found


def without_options_shown_in_brackets(words: list[str]) -> list[str]:
    text = " ".join(words)
    while re.search(r"\[[^\[\]]*\]", text):
        text = re.sub(r"\s*\[[^\[\]]*\]", "", text)
    return text.split()


def test_the_readme_shows_the_commands_this_test_runs():
    commands = {words[0] for _, words in readme_commands()}
    assert {"selfplay", "train", "arena", "loop", "show"} <= commands
    assert ["selfplay", "--games", "4", "--out", "runs/demo"] in [w for _, w in readme_commands()]


@pytest.mark.parametrize("line, words", readme_commands(), ids=lambda v: str(v) if isinstance(v, int) else None)
def test_every_readme_command_parses(line, words):
    parser = build_parser()
    try:
        args = parser.parse_args(without_options_shown_in_brackets(words))
    except SystemExit:
        pytest.fail(f"README line {line}: tarnex-zero {' '.join(words)} does not parse")
    assert args.handler is not None


def test_the_readme_commands_run_in_order_with_tiny_settings(tmp_path):
    pytest.importorskip("torch")  # the README's residual network and training
    if shipped.shipped_checkpoint() is None:
        pytest.skip("this build of the package has no default network, which the README's commands play")
    ran = []
    for line, words in readme_commands():
        words = without_options_shown_in_brackets(words)
        if "--backend" in words:  # the cluster's commands: their options parse (above); Ray is its own test
            continue
        if words[0] not in TINY or "--serve" in words:  # a server waits for its browser: parsed above only
            continue
        res = cli(*words, *TINY[words[0]], cwd=tmp_path, timeout=900)
        assert res.returncode == 0, f"README line {line}: tarnex-zero {' '.join(words)}\n{res.stderr}"
        ran.append(words[0])
        if words[:4] == ["selfplay", "--games", "4", "--out"]:  # the main job, again into the same folder
            again = cli(*words, *TINY["selfplay"], cwd=tmp_path)
            assert again.returncode == 0, again.stderr
    assert {"selfplay", "train", "arena", "loop", "show"} <= set(ran)
    assert (tmp_path / "runs" / "loop" / "best" / "checkpoint.pt").is_file()
