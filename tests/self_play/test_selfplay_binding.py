"""The module frame of tarnex_self_play: import rules, the function object,
argument binding, the conversion of id and the internal-error class."""
import gc
import importlib
import importlib.util
import inspect
import operator
import sys

import pytest

import tarnex_self_play
from conftest import (
    CONFIG_READ_FAILURE,
    RecordingQueue,
    SearchConfig,
    SilentPipe,
    internal_error_type,
)

generate_game_data = tarnex_self_play.generate_game_data


def outcome(*args, **kwargs):
    """(class, str) of what a call raises: every call here raises, since a
    RecordingQueue refuses the game's first request."""
    with pytest.raises(BaseException) as info:
        generate_game_data(*args, **kwargs)
    return type(info.value), str(info.value)


def assert_reached_game(*args, **kwargs):
    """The call got past binding and the configuration read into the game;
    with a RecordingQueue, the game put its first request there."""
    queues = [a for a in (*args, *kwargs.values()) if isinstance(a, RecordingQueue)]
    counts = [len(q.requests) for q in queues]
    cls, text = outcome(*args, **kwargs)
    assert cls not in (TypeError, OverflowError, AttributeError), text
    assert CONFIG_READ_FAILURE not in text
    assert [len(q.requests) for q in queues] == [n + 1 for n in counts]


# ---------------------------------------------------------------- module


def test_module_attributes():
    public = {name for name in vars(tarnex_self_play) if not name.startswith("__")}
    assert public == {"generate_game_data"}
    assert type(tarnex_self_play.__all__) is list
    assert tarnex_self_play.__all__ == ["generate_game_data"]
    assert tarnex_self_play.__doc__ == ""


def test_function_object():
    f = tarnex_self_play.generate_game_data
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == "generate_game_data"
    assert f.__module__ == "tarnex_self_play"
    assert f.__self__ is tarnex_self_play
    assert f.__text_signature__ == "(id, config, inference_queue, pipe)"
    parameters = inspect.signature(f).parameters
    assert list(parameters) == ["id", "config", "inference_queue", "pipe"]
    for p in parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


def test_reimport_gives_the_same_module():
    saved = sys.modules.pop("tarnex_self_play")
    try:
        again = importlib.import_module("tarnex_self_play")
        assert again is saved
    finally:
        sys.modules["tarnex_self_play"] = saved
    # Loading the extension file again by its path also returns the one module.
    loader_info = importlib.util.spec_from_file_location("tarnex_self_play", tarnex_self_play.__file__)
    assert importlib.util.module_from_spec(loader_info) is tarnex_self_play
    assert tarnex_self_play.__all__ == ["generate_game_data"]


def test_subinterpreter_import_fails():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = f"""
import sys
sys.path[:] = {sys.path!r}
import importlib.util
assert importlib.util.find_spec("tarnex_self_play") is not None
try:
    import tarnex_self_play
except ImportError as error:
    assert type(error) is ImportError, type(error)
    assert "sub-interpreter" in str(error), str(error)
else:
    raise AssertionError("imported in a sub-interpreter")
"""
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, code)
    finally:
        interpreters.destroy(interpreter)
    # The main interpreter's module is untouched.
    assert sys.modules["tarnex_self_play"].__all__ == ["generate_game_data"]


# ---------------------------------------------------------------- binding

CFG = SearchConfig()
QUEUE = RecordingQueue()
PIPE = SilentPipe()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3, CFG, QUEUE, PIPE), {}),
        ((), {"id": 3, "config": CFG, "inference_queue": QUEUE, "pipe": PIPE}),
        ((), {"pipe": PIPE, "inference_queue": QUEUE, "config": CFG, "id": 3}),
        ((3,), {"pipe": PIPE, "config": CFG, "inference_queue": QUEUE}),
        ((3, CFG), {"inference_queue": QUEUE, "pipe": PIPE}),
        ((3, CFG, QUEUE), {"pipe": PIPE}),
    ],
)
def test_positional_and_keyword_mixes_bind_alike(bound_values, args, kwargs):
    id_value, config_values, config, queue, pipe = bound_values(*args, **kwargs)
    assert id_value == 3
    assert config_values == bound_values(3, CFG, QUEUE, PIPE)[1]
    assert config is CFG and queue is QUEUE and pipe is PIPE
    assert outcome(*args, **kwargs) == outcome(3, CFG, QUEUE, PIPE)
    assert_reached_game(*args, **kwargs)


def test_queue_and_pipe_are_not_inspected_by_the_binding():
    assert_reached_game(3, SearchConfig(), object(), None)


M = "generate_game_data() "


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, CFG, QUEUE, PIPE, 5), {}, M + "takes 4 positional arguments but 5 were given"),
        ((1, CFG, QUEUE, PIPE, 5, 6), {}, M + "takes 4 positional arguments but 6 were given"),
        # Too many positional arguments is reported before any keyword problem.
        ((1, CFG, QUEUE, PIPE, 5), {"bogus": 1}, M + "takes 4 positional arguments but 5 were given"),
        ((1, CFG, QUEUE, PIPE), {"id": 2}, M + "got multiple values for argument 'id'"),
        ((1, CFG, QUEUE, PIPE), {"pipe": PIPE}, M + "got multiple values for argument 'pipe'"),
        ((1, CFG), {"config": CFG}, M + "got multiple values for argument 'config'"),
        ((1, CFG, QUEUE, PIPE), {"ids": 1}, M + "got an unexpected keyword argument 'ids'"),
        ((1, CFG, QUEUE), {"Pipe": PIPE}, M + "got an unexpected keyword argument 'Pipe'"),
        # Keywords are checked in the order given: the first problem wins.
        ((1,), {"bogus": 1, "id": 2}, M + "got an unexpected keyword argument 'bogus'"),
        ((1,), {"id": 2, "bogus": 1}, M + "got multiple values for argument 'id'"),
        # Missing arguments are reported after all keywords have been placed.
        ((1, CFG, QUEUE), {}, M + "missing 1 required positional argument: 'pipe'"),
        ((1, CFG), {}, M + "missing 2 required positional arguments: 'inference_queue' and 'pipe'"),
        ((1,), {}, M + "missing 3 required positional arguments: 'config', 'inference_queue', and 'pipe'"),
        (
            (),
            {},
            M + "missing 4 required positional arguments: 'id', 'config', 'inference_queue', and 'pipe'",
        ),
        ((), {"pipe": PIPE, "config": CFG}, M + "missing 2 required positional arguments: 'id' and 'inference_queue'"),
        ((1,), {"pipe": PIPE}, M + "missing 2 required positional arguments: 'config' and 'inference_queue'"),
        ((), {"id": 1, "config": CFG, "pipe": PIPE}, M + "missing 1 required positional argument: 'inference_queue'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    assert outcome(*args, **kwargs) == (TypeError, message)


def test_keyword_names_that_are_not_identifiers():
    assert outcome(1, CFG, QUEUE, PIPE, **{"in valid": 1}) == (
        TypeError,
        M + "got an unexpected keyword argument 'in valid'",
    )


class LoggingConfig(SearchConfig):
    """Records every attribute it is asked for."""

    def __init__(self, **values):
        super().__init__(**values)
        object.__setattr__(self, "looked_up", [])

    def __getattribute__(self, name):
        if name != "looked_up":
            object.__getattribute__(self, "looked_up").append(name)
        return object.__getattribute__(self, name)


class IndexRaising:
    """An id whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize(
    "make_args",
    [
        lambda c, q: (1, c, q, PIPE, 5),  # binding
        lambda c, q: (1, c, q),  # binding
        lambda c, q: ("1", c, q, PIPE),  # id
        lambda c, q: (2**31, c, q, PIPE),  # id
        lambda c, q: (IndexRaising(ValueError("no")), c, q, PIPE),  # id
    ],
)
def test_config_is_not_read_when_binding_or_id_fails(make_args):
    config, queue = LoggingConfig(), RecordingQueue()
    cls, _ = outcome(*make_args(config, queue))
    assert cls in (TypeError, OverflowError, ValueError)
    assert config.looked_up == []
    assert queue.requests == []


# ---------------------------------------------------------------- id


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSubclass(int):
    pass


@pytest.mark.parametrize(
    "id_value, held",
    [
        (0, 0),
        (3, 3),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (True, 1),
        (False, 0),
        (Index(-7), -7),
        (IntSubclass(12), 12),
    ],
)
def test_accepted_ids(bound_values, id_value, held):
    result = bound_values(id_value, CFG, QUEUE, PIPE)
    assert result[0] == held and type(result[0]) is int
    queue = RecordingQueue()
    assert_reached_game(id_value, CFG, queue, PIPE)
    assert queue.requests[0][0] == held  # the game sends the converted id


@pytest.mark.parametrize("id_value", [2147483648, -2147483649, 2**62, -(2**62)])
def test_ids_outside_32_bits(id_value):
    assert outcome(id_value, CFG, QUEUE, PIPE) == (OverflowError, "out of range integral type conversion attempted")


@pytest.mark.parametrize("id_value", [2**63, -(2**63) - 1, 10**30])
def test_ids_outside_c_long_raise_the_interpreters_overflow_error(id_value):
    with pytest.raises(OverflowError) as info:
        generate_game_data(id_value, CFG, QUEUE, PIPE)
    assert str(info.value) == "Python int too large to convert to C long"


def interpreter_index_error(value):
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{value!r} has an index")


@pytest.mark.parametrize("id_value", ["3", 3.0, None, [1]])
def test_ids_without_index_get_the_argument_prefix(id_value):
    assert outcome(id_value, CFG, QUEUE, PIPE) == (TypeError, "argument 'id': " + interpreter_index_error(id_value))


def test_id_type_error_is_rewritten_and_keeps_its_cause():
    cause = KeyError("root")
    original = TypeError("bad id")
    original.__cause__ = cause
    with pytest.raises(TypeError) as info:
        generate_game_data(IndexRaising(original), CFG, QUEUE, PIPE)
    assert info.value is not original
    assert str(info.value) == "argument 'id': bad id"
    assert info.value.__cause__ is cause


def test_index_returning_a_non_int_is_a_prefixed_type_error():
    cls, text = outcome(Index("7"), CFG, QUEUE, PIPE)
    assert cls is TypeError
    assert text == "argument 'id': __index__ returned non-int (type str)"


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize("error", [ValueError("no id"), TypeErrorSubclass("sub"), OverflowError("big")])
def test_other_id_errors_pass_unchanged(error):
    with pytest.raises(BaseException) as info:
        generate_game_data(IndexRaising(error), CFG, QUEUE, PIPE)
    assert info.value is error


# ---------------------------------------------------------------- internal errors


def test_internal_error_class():
    cls = internal_error_type()
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert cls.__module__ == "tarnex_self_play"
    assert cls.__name__ == "InternalError"
    assert internal_error_type() is cls  # created once
    assert not hasattr(tarnex_self_play, cls.__name__)


def test_internal_error_is_not_caught_as_exception():
    cls = internal_error_type()
    with pytest.raises(cls) as info:
        try:
            generate_game_data(1, SearchConfig(omit=("c_init",)), QUEUE, PIPE)
        except Exception:  # must not catch it
            pytest.fail("the internal error was caught as an Exception")
    assert len(info.value.args) == 1 and info.value.args[0] == str(info.value)


# ---------------------------------------------------------------- references


def run_failing_calls(config, queue, pipe):
    """Calls holding the three objects that stop at every stage of the call."""
    calls = [
        ((1, config, queue, pipe, 5), {}),
        ((1, config, queue), {"pipe": pipe, "x": 1}),
        ((1, config, queue, pipe), {"config": config}),
        ((1, config), {"pipe": pipe}),
        (("1", config, queue, pipe), {}),
        ((2**31, config, queue, pipe), {}),
        ((2**70, config, queue, pipe), {}),
        ((IndexRaising(ValueError("no id")), config, queue, pipe), {}),
        ((1, config, queue, pipe), {}),  # the configuration read, then the game
        ((), {"pipe": pipe, "inference_queue": queue, "config": config, "id": 1}),
    ]
    for args, kwargs in calls:
        try:
            generate_game_data(*args, **kwargs)
        except BaseException:
            pass
    # The raising __index__ ties its exception's traceback, and with it this
    # frame, into a cycle; only the collector frees that.
    del calls, args, kwargs
    gc.collect()


@pytest.mark.parametrize(
    "config",
    [
        SearchConfig(),
        SearchConfig(omit=("c_init",)),
        SearchConfig(sims_per_move=-1),
        SearchConfig(c_base="x"),
        dict(SearchConfig().__dict__),
    ],
    ids=["valid", "missing", "negative", "str", "dict"],
)
def test_reference_counts_are_unchanged(config):
    queue, pipe = RecordingQueue(), SilentPipe()
    objects = (config, queue, pipe)
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        run_failing_calls(config, queue, pipe)
    assert [sys.getrefcount(o) for o in objects] == before


class AcceptingQueue:
    def put(self, request):
        pass


class OverlongPipe:
    """Replies with one move logit too many: a broken invariant in the game."""

    def recv(self):
        return [0.0] * 401, [0.25] * 4


def test_reference_counts_are_unchanged_after_an_internal_error_in_the_game():
    config, queue, pipe = SearchConfig(sims_per_move=1), AcceptingQueue(), OverlongPipe()
    objects = (config, queue, pipe)
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        with pytest.raises(internal_error_type()):
            generate_game_data(1, config, queue, pipe)
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
