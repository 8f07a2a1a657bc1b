"""The base services every command shares: the progress line, the stop signals, the usable CPUs."""
import ast
import fcntl
import io
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import threading

import pytest

from tarnex_zero.base.cpus import game_core, usable_cpu_ids, usable_cpus
from tarnex_zero.base.progress import ProgressLine
from tarnex_zero.base.signals import SignalStopped, StopSignals


@pytest.fixture
def terminal():
    """A pseudo-terminal 40 columns wide: (a stream on it, a function giving everything written so far)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
    stream = os.fdopen(slave, "w")
    seen = []

    def written() -> str:
        stream.flush()
        while select.select([master], [], [], 0.2)[0]:
            seen.append(os.read(master, 65536))
        return b"".join(seen).decode().replace("\r\n", "\n")

    yield stream, written
    stream.close()
    os.close(master)


def test_on_a_terminal_the_first_candidate_that_fits_is_drawn_in_place_and_cut_if_none_does(terminal):
    stream, written = terminal
    line = ProgressLine(stream)
    line.draw(["x" * 40, "fits in 39 columns"])
    line.draw("y" * 60)
    line.close()
    assert written() == "\rfits in 39 columns\x1b[K\r" + "y" * 39 + "\x1b[K\n"


@pytest.mark.parametrize("clear, end", [(False, "\n"), (True, "\r\x1b[K")])
def test_closing_ends_a_drawn_line_or_wipes_it_and_leaves_an_undrawn_one_alone(terminal, clear, end):
    stream, written = terminal
    ProgressLine(stream, clear=clear).close()
    assert written() == ""
    line = ProgressLine(stream, clear=clear)
    line.draw("status")
    line.close()
    assert written() == "\rstatus\x1b[K" + end


def test_a_message_takes_a_line_above_and_the_status_is_redrawn_at_once(terminal):
    stream, written = terminal
    # An interval longer than any machine has been up: a redraw that is due at once must not
    # depend on how long ago the clock started.
    line = ProgressLine(stream, interval=1e9)
    assert line.due()  # the first draw is due at once
    line.draw("status")
    assert not line.due()  # the next redraw waits for the interval ...
    line.message("game 3 failed")
    assert line.due()  # ... unless a message has wiped the line
    line.draw("status")
    line.close()
    assert written() == "\rstatus\x1b[K\r\x1b[Kgame 3 failed\n\rstatus\x1b[K\n"


def test_a_kept_line_is_redrawn_on_its_own_thread_until_closed(terminal):
    stream, written = terminal
    asked = []
    enough = threading.Event()

    def status():
        asked.append(1)
        if len(asked) == 1:
            raise FileNotFoundError("a status file in the middle of being replaced")  # skipped that time
        if len(asked) >= 3:
            enough.set()
        return f"redraw {len(asked)}"

    line = ProgressLine(stream)
    line.keep_drawn(status, every=0.01)
    assert enough.wait(30)
    line.close()
    asked_at_close = len(asked)
    text = written()
    assert "\rredraw 2\x1b[K" in text and "redraw 1" not in text and text.endswith("\n")
    assert len(asked) == asked_at_close  # the thread has ended


@pytest.mark.parametrize("settings, lines", [
    ({}, ["first", "forced", "note"]),  # a line per event and per forced draw, not per redraw
    ({"lines": False}, ["note"]),  # off a terminal only the messages
    ({"enabled": False}, ["note"]),
])
def test_off_a_terminal(settings, lines):
    stream = io.StringIO()  # not a terminal, like a log file or a pipe
    line = ProgressLine(stream, **settings)
    for text, force, event in [("first", False, True), ("redraw", False, False), ("forced", True, False)]:
        if line.due(force=force, event=event):
            line.draw([text, "a shorter one"])
    line.message("note")
    line.close()
    assert stream.getvalue().splitlines() == lines


@pytest.mark.parametrize("settings, at_first, at_second", [
    ({"second": "raise"}, None, KeyboardInterrupt),  # the trainer: the step in progress finishes first
    ({"raise_as": SignalStopped}, SignalStopped, SignalStopped),  # stretches without safe points
])
def test_stop_signals_raise_where_they_are_told_to(settings, at_first, at_second):
    before = signal.getsignal(signal.SIGTERM)
    with StopSignals(**settings) as stop:
        for sig, expected in ((signal.SIGTERM, at_first), (signal.SIGHUP, at_second)):
            if expected is None:
                signal.raise_signal(sig)
            else:
                with pytest.raises(expected) as raised:
                    signal.raise_signal(sig)
                assert getattr(raised.value, "signum", sig) == sig
        assert stop.signum == signal.SIGTERM and stop.name == "SIGTERM"  # the first one is kept
    assert signal.getsignal(signal.SIGTERM) is before


def test_stop_signals_take_only_the_signals_they_are_given():
    before = signal.getsignal(signal.SIGINT)
    with StopSignals((signal.SIGHUP,), raise_as=SignalStopped):
        assert signal.getsignal(signal.SIGINT) is before
        with pytest.raises(SignalStopped) as raised:
            signal.raise_signal(signal.SIGHUP)
        assert raised.value.signum == signal.SIGHUP


def test_the_usable_cpus_are_the_processs_affinity_not_the_machines():
    usable = usable_cpu_ids()
    if usable is None or len(usable) < 2:
        pytest.skip("needs an affinity mask of at least two CPUs")
    assert (usable_cpus(), game_core()) == (len(usable), usable[-1])
    two = usable[-2:]
    code = ("import os\n"
            f"os.sched_setaffinity(0, {set(two)!r})\n"
            "from tarnex_zero.base.cpus import game_core, usable_cpu_ids, usable_cpus\n"
            "print(repr((usable_cpu_ids(), usable_cpus(), game_core())))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout) == (two, 2, two[1])


ESCAPED = [
    ("\x1b[33m(raylet)\x1b[0m A worker died", "(raylet) A worker died"),  # Ray's colours
    ("\x1b[1m\x1b[32mhttp://127.0.0.1:8265\x1b[39m\x1b[22m", "http://127.0.0.1:8265"),
    ("\x1b]8;;http://x\x07link\x1b]8;;\x07 and \x1b[2K\x1b[1Gdone", "link and done"),  # a hyperlink, line wipes
    ("plain text, 100% [####]", "plain text, 100% [####]"),
]


@pytest.mark.parametrize("written, kept", ESCAPED)
def test_log_files_keep_no_terminal_control_sequences(tmp_path, written, kept):
    """The runner's lines and whatever reaches descriptors 1 and 2 while they point at a log file
    (Ray's forwarded lines, the module's) are kept as plain text; what was there before is left alone."""
    from tarnex_zero.base.output import RunLog, module_output_to

    log = tmp_path / "run.log"
    log.write_bytes(b"before \x1b[0m\n")
    with module_output_to(log) as terminal:
        os.write(2, (written + "\n").encode())
        os.write(1, (written + "\n").encode())
        assert not terminal.closed
    lines = log.read_text().splitlines()
    assert lines == ["before \x1b[0m", kept, kept]
    run_log = RunLog(tmp_path / "own.log")
    run_log(written)
    run_log.close()
    assert (tmp_path / "own.log").read_text().split("] ", 1)[1] == kept + "\n"
