"""The evaluation exchange of generate_game_data: request form, reply forms,
the reply limits, and what every kind of failure does at the root and inside
a simulation."""

import ctypes
import math
import sys

import numpy as np
import pytest

import tarnex_self_play
from selfplay_responders import CELLS, Config, Scripted, planes_of, uniform_reply

ROOT_LINE = "Error evaluating root node: "
RUN_LINE = "Error running MCTS: "
VALUES = [0.1, 0.2, 0.3, 0.4]


def play(rule=uniform_reply, config=None, queue=None, pipe=None, ident=7):
    responder = Scripted(rule)
    result = tarnex_self_play.generate_game_data(ident, config or Config(sims_per_move=2),
                                                 queue or responder, pipe or responder)
    return result, responder


def is_internal_error(error):
    return isinstance(error, BaseException) and not isinstance(error, Exception)


def test_request_is_a_fresh_tuple_of_id_and_five_planes_of_floats():
    seen = []

    def rule(request, index):
        if index < 3:
            seen.append(request)
        return uniform_reply(request, index)

    play(rule, ident=-12)
    assert all(type(r) is tuple and len(r) == 2 and r[0] == -12 for r in seen)
    assert len({id(r) for r in seen}) == len(seen)
    start = planes_of(seen[0])
    assert start[:4].sum() == 0.0
    assert sorted(np.flatnonzero(start[4])) == [0, 1, 2, 3, 4, 20, 21, 22, 23, 40, 41, 42, 60, 61, 80]


class Boom(Exception):
    pass


class NoMethods:
    pass


class RaisingQueue:
    def put(self, request):
        raise Boom("put refused")


class RaisingPipe:
    def recv(self):
        raise Boom("recv failed")


class CountingQueue:
    def __init__(self):
        self.count = 0

    def put(self, request):
        self.count += 1


def reply_pipe(reply):
    class Pipe:
        def recv(self):
            return reply
    return Pipe()


class BadFloat:
    def __float__(self):
        raise Boom("no float here")


# (queue, pipe, exception class, text that its representation contains)
ROOT_FAILURES = {
    "put missing": (NoMethods(), None, AttributeError, "'put'"),
    "put raising": (RaisingQueue(), None, Boom, "put refused"),
    "recv missing": (CountingQueue(), NoMethods(), AttributeError, "'recv'"),
    "recv raising": (CountingQueue(), RaisingPipe(), Boom, "recv failed"),
    "reply of one item": (CountingQueue(), reply_pipe(([0.0] * CELLS,)), IndexError, "tuple index out of range"),
    "reply None": (CountingQueue(), reply_pipe(None), TypeError, "not subscriptable"),
    "reply a str": (CountingQueue(), reply_pipe("logits"), TypeError, "Can't extract `str` to `Vec`"),
    "logits a str": (CountingQueue(), reply_pipe(("0" * CELLS, VALUES)), TypeError, "Can't extract `str` to `Vec`"),
    "values a str": (CountingQueue(), reply_pipe(([0.0] * CELLS, "0.1")), TypeError, "Can't extract `str` to `Vec`"),
    "logits a dict": (CountingQueue(), reply_pipe(({0: 1.0}, VALUES)), TypeError,
                      "'dict' object cannot be converted to 'Sequence'"),
    "values a set": (CountingQueue(), reply_pipe(([0.0] * CELLS, {1.0})), TypeError,
                     "'set' object cannot be converted to 'Sequence'"),
    "logit not a number": (CountingQueue(), reply_pipe(([0.0, "x"], VALUES)), TypeError, "must be real number, not str"),
    "value failing __float__": (CountingQueue(), reply_pipe(([0.0] * CELLS, [0.0, BadFloat(), 0.0, 0.0])), Boom,
                                "no float here"),
    # A memoryview whose format names a byte order cannot be iterated, so
    # its elements cannot be read one by one; reading its buffer must not
    # accept it either.
    "logits a '<f' memoryview": (CountingQueue(), reply_pipe((memoryview((ctypes.c_float * CELLS)()), VALUES)),
                                 NotImplementedError, "unsupported format <f"),
}


@pytest.mark.parametrize("case", list(ROOT_FAILURES))
def test_root_evaluation_failure_prints_two_lines_and_raises_the_run_error(case, capfd):
    queue, pipe, error_class, text = ROOT_FAILURES[case]
    with pytest.raises(Exception) as info:
        tarnex_self_play.generate_game_data(1, Config(), queue, pipe or reply_pipe(None))
    assert type(info.value) is Exception
    assert info.value.args == ('"Error running MCTS"',)
    out, err = capfd.readouterr()
    lines = out.split("\n")
    assert len(lines) == 3 and lines[2] == ""
    assert lines[0].startswith(ROOT_LINE) and lines[1].startswith(RUN_LINE)
    debug = lines[0][len(ROOT_LINE):]
    assert debug == lines[1][len(RUN_LINE):]
    assert error_class.__name__ in debug and text in debug
    assert "Game finished" not in out and err == ""


def test_debug_text_names_the_traceback_of_python_code(capfd):
    with pytest.raises(Exception):
        tarnex_self_play.generate_game_data(1, Config(), CountingQueue(), RaisingPipe())
    out = capfd.readouterr().out
    assert "test_selfplay_evaluation.py" in out and "in recv" in out
    assert "Boom('recv failed')" in out


@pytest.mark.parametrize("fail_at", [1, 5])
def test_failure_inside_a_simulation_is_an_internal_error(fail_at, capfd):
    def rule(request, index):
        if index == fail_at:
            raise Boom("the network is gone")
        return uniform_reply(request, index)

    with pytest.raises(BaseException) as info:
        play(rule, Config(sims_per_move=8))
    assert is_internal_error(info.value)
    assert "Boom" in str(info.value) and "the network is gone" in str(info.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("form", ["tuple", "list", "dict", "numpy32", "numpy64", "tuples"])
def test_reply_forms_are_read_alike(form, capfd):
    def rule(request, index):
        logits = [0.0] * CELLS
        values = [0.0, 0.0, 0.0, 0.0]
        if form == "tuple":
            return (logits, values)
        if form == "list":
            return [logits, values]
        if form == "dict":
            return {0: logits, 1: values}
        if form == "tuples":
            return (tuple(logits), tuple(values))
        dtype = np.float32 if form == "numpy32" else np.float64
        return (np.asarray(logits, dtype=dtype), np.asarray(values, dtype=dtype))

    (history, policies, payoff), _ = play(rule)
    assert len(history) == len(policies) > 0
    assert capfd.readouterr().out.startswith("Game finished with payoff: ")


@pytest.mark.parametrize("length, accepted", [(400, True), (401, False)])
def test_logit_list_limit(length, accepted):
    rule = lambda request, index: ([0.0] * length, VALUES)  # noqa: E731
    if accepted:
        play(rule)
    else:
        with pytest.raises(BaseException) as info:
            play(rule)
        assert is_internal_error(info.value) and "401" in str(info.value)


@pytest.mark.parametrize("count, accepted", [(3, False), (4, True), (5, True)])
def test_value_list_limit(count, accepted):
    rule = lambda request, index: ([0.0] * CELLS, [0.25] * count)  # noqa: E731
    if accepted:
        play(rule)
    else:
        with pytest.raises(BaseException) as info:
            play(rule)
        assert is_internal_error(info.value) and "3" in str(info.value)


def test_more_than_400_logits_with_a_bad_value_list_is_the_value_lists_error(capfd):
    """The whole reply is read before the logit limit is tested."""
    with pytest.raises(Exception) as info:
        play(lambda request, index: ([0.0] * 401, "values"))
    assert type(info.value) is Exception
    assert "Can't extract `str` to `Vec`" in capfd.readouterr().out


def test_short_logit_list_reaches_only_its_cells():
    """Logits for cells 0..k only: the root's children are the legal cells
    among them; with one legal cell among them the root has one child."""
    def rule(request, index):
        legal = np.flatnonzero(planes_of(request)[4])
        return ([0.0] * (int(legal[0]) + 1), VALUES)

    (history, policies, _), _ = play(rule, Config(sims_per_move=3, dirichlet_alpha=-1.0))
    for (player, cell), entry in zip(history, policies):
        assert entry == [(cell, 1.0)]


def test_root_without_children_stops_the_call():
    """Logits that reach no legal cell: every simulation asks again and the
    move choice finds no child."""
    with pytest.raises(BaseException) as info:
        play(lambda request, index: ([0.0] * 0, VALUES), Config(sims_per_move=3))
    assert is_internal_error(info.value)


@pytest.mark.parametrize("alpha", [0.0, -0.5, math.nan])
def test_dirichlet_alpha_not_above_zero_stops_at_the_first_noise(alpha):
    with pytest.raises(BaseException) as info:
        play(config=Config(dirichlet_alpha=alpha))
    assert is_internal_error(info.value) and "dirichlet_alpha" in str(info.value)


def refcounts(*objects):
    return [sys.getrefcount(o) for o in objects]


def test_reference_counts_are_unchanged_after_success_and_failure(capfd):
    reply = ([0.0] * CELLS, VALUES)
    config = Config(sims_per_move=2)

    class Queue:
        def put(self, request):
            pass

    class Pipe:
        def __init__(self, fail_at=None):
            self.fail_at = fail_at
            self.count = 0

        def recv(self):
            self.count += 1
            if self.count == self.fail_at:
                raise Boom("failing on purpose")
            return reply

    for fail_at in [None, 1, 3]:
        queue, pipe = Queue(), Pipe(fail_at)
        before = refcounts(queue, pipe, reply, config, *reply)
        try:
            tarnex_self_play.generate_game_data(3, config, queue, pipe)
        except BaseException:
            pass
        assert refcounts(queue, pipe, reply, config, *reply) == before
    capfd.readouterr()
