"""Reading the search configuration from the `config` argument."""
import math
import struct
import sys

import pytest

import tarnex_self_play
from conftest import (
    CONFIG_FIELDS,
    CONFIG_READ_FAILURE,
    RecordingQueue,
    SearchConfig,
    SilentPipe,
    internal_error_type,
)


def f32(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack("f", struct.pack("f", x))[0]


FLT_MAX = struct.unpack("f", bytes.fromhex("ffff7f7f"))[0]


def read(bound_values, config):
    """The six values the call holds after reading `config`."""
    return bound_values(0, config, None, None)[1]


def read_failure(config):
    """The internal-error message of a call whose configuration read fails.
    The game must not have started: the queue got no request."""
    queue = RecordingQueue()
    with pytest.raises(internal_error_type()) as info:
        tarnex_self_play.generate_game_data(0, config, queue, SilentPipe())
    assert queue.requests == []
    message = str(info.value)
    assert message.startswith(CONFIG_READ_FAILURE)
    return message


# ---------------------------------------------------------------- values


def test_values_are_read_exactly(bound_values):
    values = read(bound_values, SearchConfig())
    assert values == (100, 10, 2.5, 1.5, f32(0.3), 0.25)
    assert values[4] != 0.3  # narrowed to 32 bits
    assert [type(v) for v in values] == [int, int, float, float, float, float]


@pytest.mark.parametrize(
    "overrides, expected",
    [
        ({"c_base": 3}, {"c_base": 3.0}),
        ({"c_init": True}, {"c_init": 1.0}),
        ({"sims_per_move": 0, "sample_moves": 0}, {"sims_per_move": 0, "sample_moves": 0}),
        ({"sims_per_move": 2**64 - 1}, {"sims_per_move": 2**64 - 1}),
        ({"sample_moves": True}, {"sample_moves": 1}),
        ({"exploration_fraction": 1.5, "c_base": 0.0}, {"exploration_fraction": 1.5, "c_base": 0.0}),
        ({"c_base": -2.0, "c_init": -0.0}, {"c_base": -2.0, "c_init": -0.0}),
        ({"dirichlet_alpha": -1.0}, {"dirichlet_alpha": -1.0}),
        ({"c_base": 1 / 3}, {"c_base": f32(1 / 3)}),
        ({"c_base": float("inf"), "c_init": float("-inf")}, {"c_base": math.inf, "c_init": -math.inf}),
        ({"c_base": 1e300, "c_init": -1e300}, {"c_base": math.inf, "c_init": -math.inf}),
        ({"c_base": 1e-50}, {"c_base": 0.0}),
        ({"c_base": 2**200}, {"c_base": math.inf}),
        ({"c_base": FLT_MAX}, {"c_base": FLT_MAX}),
        # Just beyond the float range rounds back to the largest float; from
        # half a unit in the last place beyond it, to infinity.
        ({"c_base": FLT_MAX * (1 + 2**-25)}, {"c_base": FLT_MAX}),
        ({"c_base": 2.0**128 - 2.0**103}, {"c_base": math.inf}),
        ({"c_init": -(2.0**128 - 2.0**103 - 2.0**80)}, {"c_init": -FLT_MAX}),
    ],
)
def test_conversions(bound_values, overrides, expected):
    values = dict(zip(CONFIG_FIELDS, read(bound_values, SearchConfig(**overrides))))
    for name, value in expected.items():
        assert values[name] == value and math.copysign(1, values[name]) == math.copysign(1, value), name
    for name in set(CONFIG_FIELDS) - set(expected):
        assert values[name] == read(bound_values, SearchConfig())[CONFIG_FIELDS.index(name)]


def test_nan_is_accepted(bound_values):
    values = read(bound_values, SearchConfig(c_base=float("nan")))
    assert math.isnan(values[2])


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class FloatLike:
    def __float__(self):
        return 0.75


class CountingInt(int):
    """An int whose __index__ would give another value: ints convert directly."""

    def __index__(self):
        raise AssertionError("__index__ of an int was called")


def test_integer_fields_use_index_only_for_non_ints(bound_values):
    index = Index(7)
    values = read(bound_values, SearchConfig(sims_per_move=index, sample_moves=CountingInt(5)))
    assert values[:2] == (7, 5)
    assert index.calls == 1


def test_float_fields_use_the_float_conversion(bound_values):
    values = read(bound_values, SearchConfig(c_base=FloatLike(), c_init=Index(4), dirichlet_alpha=10**20))
    assert values[2:5] == (0.75, 4.0, f32(1e20))


def test_properties_getattr_and_extra_attributes(bound_values):
    class Computed:
        extra = "ignored"
        sims_per_move = 100

        @property
        def sample_moves(self):
            return 10

        def __getattr__(self, name):
            if name in ("c_base", "c_init", "dirichlet_alpha", "exploration_fraction"):
                return {"c_base": 2.5, "c_init": 1.5, "dirichlet_alpha": 0.3, "exploration_fraction": 0.25}[name]
            raise AttributeError(name)

    assert read(bound_values, Computed()) == read(bound_values, SearchConfig())
    assert read(bound_values, SearchConfig(unrelated=object(), other="x")) == read(bound_values, SearchConfig())


# ---------------------------------------------------------------- order and names


class LoggingConfig(SearchConfig):
    """Records every attribute name object it is asked for."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        object.__setattr__(self, "names", [])

    def __getattribute__(self, name):
        if name != "names":
            object.__getattribute__(self, "names").append(name)
        return object.__getattribute__(self, name)


def test_fields_are_read_once_in_declaration_order(bound_values):
    config = LoggingConfig()
    read(bound_values, config)
    assert config.names == list(CONFIG_FIELDS)


def test_attribute_names_are_interned_and_made_once(bound_values):
    first, second = LoggingConfig(), LoggingConfig()
    read(bound_values, first)
    read(bound_values, second)
    for a, b in zip(first.names, second.names):
        assert a is b
        assert a is sys.intern(a)


@pytest.mark.parametrize(
    "missing, read_before",
    [(field, CONFIG_FIELDS[:i]) for i, field in enumerate(CONFIG_FIELDS)],
)
def test_missing_attribute_stops_the_read(missing, read_before):
    config = LoggingConfig(omit=(missing,))
    message = read_failure(config)
    assert config.names == [*read_before, missing]  # later fields never looked up
    first_line = message.splitlines()[0]
    assert first_line == CONFIG_READ_FAILURE + f"AttributeError: 'LoggingConfig' object has no attribute '{missing}'"
    assert "failed to extract field" not in message


def test_a_dict_is_not_read_by_item():
    config = dict(SearchConfig().__dict__)
    message = read_failure(config)
    assert message.splitlines()[0] == CONFIG_READ_FAILURE + "AttributeError: 'dict' object has no attribute 'sims_per_move'"


def test_failed_conversion_stops_the_read():
    config = LoggingConfig(c_base="2.5")
    read_failure(config)
    assert config.names == ["sims_per_move", "sample_moves", "c_base"]


# ---------------------------------------------------------------- failure messages


@pytest.mark.parametrize(
    "field, value, cause",
    [
        ("sims_per_move", 100.0, "TypeError: 'float' object cannot be interpreted as an integer"),
        ("sims_per_move", -1, "OverflowError: can't convert negative int to unsigned"),
        ("sample_moves", 2**64, "OverflowError: int too big to convert"),
        ("sample_moves", "10", "TypeError: 'str' object cannot be interpreted as an integer"),
        ("sims_per_move", Index(-3), "OverflowError: can't convert negative int to unsigned"),
        ("c_base", "2.5", "TypeError: must be real number, not str"),
        ("c_init", None, "TypeError: must be real number, not NoneType"),
        ("exploration_fraction", 10**400, "OverflowError: int too large to convert to float"),
    ],
)
def test_unconvertible_value_is_a_failed_field_type_error(field, value, cause):
    message = read_failure(SearchConfig(**{field: value}))
    lines = message.splitlines()
    assert lines[0] == CONFIG_READ_FAILURE + f"TypeError: failed to extract field Config.{field}"
    # The printed chain: the conversion's own exception caused the TypeError.
    assert lines[1:] == [
        cause,
        "",
        "The above exception was the direct cause of the following exception:",
        "",
        f"TypeError: failed to extract field Config.{field}",
    ]


class Exploding(SearchConfig):
    @property
    def dirichlet_alpha(self):
        raise ValueError("alpha unavailable")


def test_lookup_errors_pass_unchanged_with_their_traceback():
    message = read_failure(Exploding())
    assert message.splitlines()[0] == CONFIG_READ_FAILURE + "ValueError: alpha unavailable"
    assert "Traceback (most recent call last):" in message
    assert "in dirichlet_alpha" in message
    assert 'raise ValueError("alpha unavailable")' in message
    assert "failed to extract field" not in message


class CustomError(Exception):
    pass


def test_class_of_a_non_builtin_exception_is_qualified():
    class Raising(SearchConfig):
        @property
        def c_init(self):
            raise CustomError("custom")

    message = read_failure(Raising())
    assert message.splitlines()[0] == CONFIG_READ_FAILURE + f"{__name__}.CustomError: custom"


def test_failed_read_prints_nothing(capfd):
    read_failure(SearchConfig(omit=("c_init",)))
    read_failure(SearchConfig(sims_per_move=-1))
    assert capfd.readouterr() == ("", "")


def test_failed_read_is_not_an_exception_subclass():
    with pytest.raises(BaseException) as info:
        try:
            tarnex_self_play.generate_game_data(0, SearchConfig(omit=("c_init",)), RecordingQueue(), SilentPipe())
        except Exception:
            pytest.fail("the failed read surfaced as an Exception")
    assert not isinstance(info.value, (AttributeError, TypeError))
