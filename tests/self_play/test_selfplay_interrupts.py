"""generate_game_data under interruptions and hostile callers: exceptions that
are not `Exception`s pass through unchanged, signals reach the caller during a
long search, the output lines do not hold the interpreter lock, huge replies
are refused early, re-entrance ends in RecursionError, and a daemon thread
inside a game does not abort the interpreter at exit."""

import os
import subprocess
import sys
import textwrap

import pytest

import tarnex_self_play
from selfplay_responders import CELLS, Config, Scripted, uniform_reply

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(script, timeout=60, **kwargs):
    """Runs `script` in a fresh interpreter that imports from this folder."""
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout, env=env, **kwargs)


class Interrupt(BaseException):
    """A BaseException of the caller's own."""


def raising_at(index, where, error):
    """A responder that raises `error` from put, recv or an element's
    __float__ at request number `index` and answers uniformly otherwise."""

    class BadFloat:
        def __float__(self):
            raise error

    class Responder(Scripted):
        def put(self, request):
            if where == "put" and self.count == index:
                raise error
            super().put(request)

        def recv(self):
            reply = super().recv()
            if where == "recv" and self.count - 1 == index:
                raise error
            if where == "element" and self.count - 1 == index:
                return [0.0, BadFloat()], reply[1]
            return reply

    return Responder(uniform_reply)


# Not an `Exception`: reaches the caller as it was raised, at the root
# (request 0) and inside a simulation (request 3), and nothing is printed.
@pytest.mark.parametrize("index", [0, 3], ids=["root", "simulation"])
@pytest.mark.parametrize("where", ["put", "recv", "element"])
@pytest.mark.parametrize("make", [KeyboardInterrupt, SystemExit, GeneratorExit, lambda: Interrupt("mine")],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit", "own BaseException"])
def test_an_exception_that_is_not_an_Exception_passes_unchanged(make, where, index, capfd):
    error = make()
    responder = raising_at(index, where, error)
    before = (sys.getrefcount(responder), sys.getrefcount(error))
    with pytest.raises(BaseException) as info:
        tarnex_self_play.generate_game_data(1, Config(sims_per_move=8), responder, responder)
    assert info.value is error
    del info
    error.__traceback__ = None
    assert (sys.getrefcount(responder), sys.getrefcount(error)) == before
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_the_internal_error_of_a_nested_call_passes_unchanged(capfd):
    """The module's own internal-error class is a BaseException too."""
    class Responder(Scripted):
        def recv(self):
            super().recv()
            tarnex_self_play.generate_game_data(0, object(), self, self)

    responder = Responder()
    with pytest.raises(BaseException) as info:
        tarnex_self_play.generate_game_data(1, Config(), responder, responder)
    assert not isinstance(info.value, Exception)
    assert "failed to read the search configuration" in str(info.value)
    assert capfd.readouterr().out == ""


# A search whose priors and values are all NaN takes the first child at
# every node; once that line of play reaches the end of the game, every
# simulation ends in a final position and makes no call into Python. A reply
# whose values are an endless range is read by C code alone. The signal
# handler's exception must still end the call.
SPINNING_SEARCH = """
    import signal, tarnex_self_play
    from selfplay_responders import Config, Scripted
    nan = float("nan")

    class Alarm({base}):
        pass

    def handler(signum, frame):
        raise {raised}

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    responder = Scripted(lambda request, index: {reply})
    try:
        tarnex_self_play.generate_game_data(1, Config(sims_per_move=10**12), responder, responder)
    except BaseException as error:
        print("raised", type(error).__name__, responder.count < 10**5)
"""


NAN_REPLY = "([nan] * 400, [nan] * 4)"
# Values beyond the fourth are read (and ignored) to the end of the sequence.
ENDLESS_VALUES = "([0.0] * 400, range(10**15))"


@pytest.mark.parametrize("base, raised, name, reply", [
    ("Exception", "KeyboardInterrupt", "KeyboardInterrupt", NAN_REPLY),
    ("Exception", "Alarm('ring')", "Alarm", NAN_REPLY),
    ("BaseException", "Alarm('ring')", "Alarm", NAN_REPLY),
    ("Exception", "KeyboardInterrupt", "KeyboardInterrupt", ENDLESS_VALUES),
    ("Exception", "Alarm('ring')", "Alarm", ENDLESS_VALUES),
])
def test_a_signal_handler_ends_a_search_that_makes_no_python_calls(base, raised, name, reply):
    result = run_child(SPINNING_SEARCH.format(base=base, raised=raised, reply=reply), timeout=30)
    assert result.stdout.split() == ["raised", name, "True"], result.stderr


def test_a_blocked_standard_output_does_not_stop_other_threads(tmp_path):
    """The root's error line is far longer than a pipe holds and nobody
    reads the pipe: the writing thread blocks, the others keep running."""
    script = """
        import os, sys, threading, time, tarnex_self_play
        from selfplay_responders import Config

        class Refusing:
            def put(self, request):
                raise ValueError("x" * 2_000_000)

        beats = 0
        def heartbeat():
            global beats
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                beats += 1
                time.sleep(0.01)
            sys.stderr.write(f"beats {beats}\\n")
            sys.stderr.flush()
            os._exit(0)

        threading.Thread(target=heartbeat, daemon=True).start()
        time.sleep(0.05)
        tarnex_self_play.generate_game_data(1, Config(), Refusing(), None)
    """
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    with open(tmp_path / "err", "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                                 stderr=err, env=env)
        try:
            status = child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            status = None
        finally:
            child.stdout.close()
        err.seek(0)
        text = err.read()
    assert status == 0, text
    beats = int(text.split()[-1])
    assert beats > 50


def test_lines_of_games_on_several_threads_stay_whole():
    """Long error lines written from four threads at once, each line whole."""
    script = """
        import threading, tarnex_self_play
        from selfplay_responders import Config

        def play(letter):
            class Refusing:
                def put(self, request):
                    raise ValueError(letter * 300_000)
            for _ in range(3):
                try:
                    tarnex_self_play.generate_game_data(1, Config(), Refusing(), None)
                except Exception:
                    pass

        threads = [threading.Thread(target=play, args=(c,)) for c in "abcd"]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    """
    result = run_child(script)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[-1] == "" and len(lines) == 4 * 3 * 2 + 1
    for line in lines[:-1]:
        letters = {c for c in "abcd" if c * 1000 in line}
        assert len(letters) == 1 and line.count(letters.pop()) >= 300_000


class Counted:
    """An element whose conversion to float is counted."""

    def __init__(self, counter):
        self.counter = counter

    def __float__(self):
        self.counter[0] += 1
        if self.counter[0] > 10_000:
            raise AssertionError("read far beyond 401 elements")
        return 0.0


class LongSequence:
    """A sequence of 10**12 counted elements, read by iteration."""

    def __init__(self, counter):
        self.counter = counter

    def __len__(self):
        return 10**12

    def __getitem__(self, index):
        if index >= 10**12:
            raise IndexError(index)
        return Counted(self.counter)


LONG_LOGITS = {
    "sequence": lambda counter: LongSequence(counter),
    "list": lambda counter: [Counted(counter)] * 20_000,
    "tuple": lambda counter: (Counted(counter),) * 20_000,
}


@pytest.mark.parametrize("form", list(LONG_LOGITS))
def test_a_huge_logit_sequence_is_refused_after_401_elements(form, capfd):
    counter = [0]
    logits = LONG_LOGITS[form](counter)
    with pytest.raises(BaseException) as info:
        tarnex_self_play.generate_game_data(1, Config(), *[Scripted(lambda r, i: (logits, [0.25] * 4))] * 2)
    assert not isinstance(info.value, Exception) and "401" in str(info.value)
    assert counter[0] == 401
    assert capfd.readouterr().out == ""


def test_a_huge_broadcast_array_of_logits_is_refused_at_once():
    """10**12 int8 zeros that take no memory (read element by element)."""
    result = run_child("""
        import numpy as np, tarnex_self_play
        from selfplay_responders import Config, Scripted
        logits = np.broadcast_to(np.int8(0), (10**12,))
        responder = Scripted(lambda request, index: (logits, [0.25] * 4))
        try:
            tarnex_self_play.generate_game_data(1, Config(), responder, responder)
        except BaseException as error:
            print(isinstance(error, Exception), "401" in str(error))
    """, timeout=30)
    assert result.stdout.split() == ["False", "True"], result.stderr


def test_re_entering_from_recv_ends_in_RecursionError():
    script = """
        import sys, tarnex_self_play
        from selfplay_responders import Config, Scripted
        seen = []

        class Nesting(Scripted):
            def recv(self):
                super().recv()
                inner = Nesting()
                try:
                    return tarnex_self_play.generate_game_data(0, Config(), inner, inner)
                except BaseException as error:
                    if not seen:
                        seen.append(type(error).__name__)
                    raise

        outer = Nesting()
        try:
            tarnex_self_play.generate_game_data(0, Config(), outer, outer)
        except BaseException as error:
            print(seen[0], type(error).__name__, file=sys.stderr)
    """
    for limit in (1000, 100_000):
        result = run_child(f"import sys; sys.setrecursionlimit({limit})\n" + textwrap.dedent(script))
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stderr.split()[:1] == ["RecursionError"], result.stderr[-2000:]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's runtime trips over the forced unwind of the thread inside its own "
                           "sigaltstack call (a report about its own local variable)")
def test_a_daemon_thread_inside_a_game_at_interpreter_exit():
    """The interpreter ends such a thread by unwinding its stack; that must
    not abort the process."""
    script = """
        import threading, time, tarnex_self_play
        from selfplay_responders import Config

        class Waiting:
            def put(self, request):
                pass
            def recv(self):
                while True:
                    time.sleep(0.001)

        for _ in range(4):
            threading.Thread(target=tarnex_self_play.generate_game_data,
                             args=(0, Config(), Waiting(), Waiting()), daemon=True).start()
        time.sleep(0.2)
    """
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=HERE)) for _ in range(6)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0 and err == "", err
