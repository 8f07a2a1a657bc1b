"""A full disk: every command stops at the first write that fails, with one line naming the folder
and its summary, keeps what it had written (exit 1), and says the same again when run on the
still full disk. The disk is a real one: a small tmpfs mounted in a mount namespace of the
test's own (``unshare``), so the kernel itself answers ENOSPC."""
import json
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from runner_helpers import FAST, cli, only_complete_records

FULL = "No space left on device"


def _can_mount_a_tmpfs() -> str | None:
    """Why a private tmpfs cannot be mounted here, or None when it can."""
    if shutil.which("unshare") is None:
        return "the unshare command (util-linux) is not installed"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=16k tmpfs /mnt"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"a tmpfs cannot be mounted in a user and mount namespace: {probe.stderr.strip()}"
    return None


_WHY_NOT = _can_mount_a_tmpfs()
pytestmark = pytest.mark.skipif(_WHY_NOT is not None, reason=str(_WHY_NOT))


def on_small_disk(tmp_path: Path, size_kb: int, commands: list[list], *, filler_kb: int = 0):
    """Runs ``tarnex-zero`` commands one after the other on a tmpfs of ``size_kb`` KiB mounted at
    tmp_path/disk (with ``filler_kb`` of it taken by a file first); returns their results
    (returncode, stdout, stderr) and a copy of what the disk held at the end (tmp_path/kept)."""
    disk, kept = tmp_path / "disk", tmp_path / "kept"
    disk.mkdir()
    kept.mkdir()
    lines = [f"mount -t tmpfs -o size={size_kb}k tmpfs {shlex.quote(str(disk))} || exit 99"]
    if filler_kb:
        lines.append(f"head -c {filler_kb * 1024} /dev/zero > {shlex.quote(str(disk / 'filler'))}")
    for number, args in enumerate(commands):
        command = " ".join(shlex.quote(str(a)) for a in [sys.executable, "-m", "tarnex_zero", *args])
        out = shlex.quote(str(tmp_path / f"out-{number}"))
        err = shlex.quote(str(tmp_path / f"err-{number}"))
        lines.append(f"{command} > {out} 2> {err}; echo $? > {out}.status")
    lines.append(f"cp -a {shlex.quote(str(disk))}/. {shlex.quote(str(kept))}/")
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", "\n".join(lines)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    results = []
    for number in range(len(commands)):
        out = tmp_path / f"out-{number}"
        results.append((int(Path(f"{out}.status").read_text()), out.read_text(),
                        (tmp_path / f"err-{number}").read_text()))
    return results, kept


def _failed_with_one_line(result, folder: Path):
    """Exit 1 with one error line naming ``folder`` (or a folder in it) and the full disk."""
    status, stdout, stderr = result
    assert status == 1, (stdout, stderr)
    assert "Traceback" not in stderr, stderr
    errors = [line for line in stderr.splitlines() if ": error: " in line]
    assert len(errors) == 1, stderr
    assert re.search(f"cannot write to '{re.escape(str(folder))}(/[^']*)?': {FULL}$", errors[0]), stderr
    return stdout


def _temporaries(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.rglob(".*.tmp"))


@pytest.mark.parametrize("transport, size_kb", [("native", 48), ("mp", 24)])  # records of about 10 and 3.5 kB
def test_selfplay_stops_at_the_first_failed_write_and_keeps_its_records(tmp_path, transport, size_kb):
    out = tmp_path / "disk" / "run"
    play = ["selfplay", "--games", 12, "--out", out, "--in-flight", 2, "--transport", transport, *FAST]
    (first, again), kept = on_small_disk(tmp_path, size_kb, [play, play])
    stdout = _failed_with_one_line(first, out)
    assert "selfplay failed: " in stdout and " of 12 in " in stdout  # the summary
    # It stopped at once: at most the games that were finishing with the failed one came after it.
    assert first[2].count(FULL) == 1
    written = only_complete_records(kept / "run")
    assert 0 < len(written) < 12
    assert f"{len(written)} of 12 in {out}" in stdout
    assert _temporaries(kept / "run") == []
    # Run again on the still full disk: the same line, the same records, no traceback.
    _failed_with_one_line(again, out)
    assert only_complete_records(kept / "run") == written


@pytest.fixture(scope="module")
def some_records(tmp_path_factory):
    folder = tmp_path_factory.mktemp("records") / "run"
    done = cli("selfplay", "--games", 3, "--out", folder, *FAST)
    assert done.returncode == 0, done.stderr
    return folder


@pytest.mark.parametrize("size_kb, kept_step", [(24, None), (700, None), (1200, None), (6000, 1)],
                         ids=["at-the-first-checkpoint", "half-way-into-it", "near-its-end", "later"])
def test_train_stops_at_the_first_failed_write_with_its_summary(tmp_path, some_records, size_kb, kept_step):
    """This network's checkpoint takes 1.3 MB at step 0 (no optimiser state yet) and 3.9 MB after:
    6 MB hold the first two (one replacing the other), not a third beside the second."""
    torch = pytest.importorskip("torch")
    out = tmp_path / "disk" / "train"
    train = ["train", some_records, "--out", out, "--blocks", 1, "--channels", 8, "--steps", 4, "--batch-size",
             16, "--threads", 2, "--no-progress", "--save-every", 1, "--summary-json", tmp_path / "s.json"]
    (first, again), kept = on_small_disk(tmp_path, size_kb, [train, train])
    stdout = _failed_with_one_line(first, out)
    assert f"train failed: step {kept_step or 0} of 4" in stdout and "run the same command again to continue once it can write" in stdout
    assert "unexpected pos" not in first[2]
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["error"].endswith(FULL) and not summary["complete"]
    assert _temporaries(kept) == []
    # The summary names only files that are there.
    if kept_step is None:
        assert not (kept / "train" / "checkpoint.pt").exists()
        assert f"  no checkpoint written in {out}\n" in stdout and "checkpoint.pt" not in stdout
        assert summary["checkpoint"] is None
    else:  # the last checkpoint written is whole
        assert f"  checkpoint {out / 'checkpoint.pt'}\n" in stdout and summary["checkpoint"] == str(out / "checkpoint.pt")
        saved = torch.load(kept / "train" / "checkpoint.pt", weights_only=False)
        assert saved["training"]["step"] == kept_step
    _failed_with_one_line(again, out)


def test_the_arena_games_log_stops_at_the_first_failed_write_and_keeps_its_games(tmp_path):
    log = tmp_path / "disk" / "match.jsonl"
    arena = ["arena", "greedy", "random", "--games", 400, "--no-early-stop", "--games-log", log, "--no-progress"]
    (first, again), kept = on_small_disk(tmp_path, 8, [arena, arena], filler_kb=4)
    _failed_with_one_line(first, log.parent)
    assert "finished games kept in" in first[2]
    lines = (kept / "match.jsonl").read_bytes().split(b"\n")
    games = [json.loads(line) for line in lines[1:-1]]
    assert 10 < len(games) < 400
    _failed_with_one_line(again, log.parent)


def test_the_loop_stops_at_the_first_failed_write(tmp_path):
    pytest.importorskip("torch")
    out = tmp_path / "disk" / "loop"
    loop = ["loop", "--out", out, "--generations", 1, "--games", 4, "--sims", 2, "--blocks", 1, "--channels", 8,
            "--steps", 2, "--batch-size", 16, "--gate-games", 8, "--anchor-games", 8, "--in-flight", 2,
            "--threads", 2, "--no-progress"]
    (first, again), kept = on_small_disk(tmp_path, 40, [loop, loop])
    status, stdout, stderr = first
    assert status == 1 and "Traceback" not in stderr, stderr
    errors = [line for line in stderr.splitlines() if ": error: " in line]
    assert len(errors) == 1 and errors[0].endswith(FULL) and f"cannot write to {str(out)!r}"[:-1] in errors[0], stderr
    assert again[0] == 1 and "Traceback" not in again[2], again[2]
    assert _temporaries(kept) == []
