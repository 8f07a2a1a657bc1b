"""Small helpers shared by the tarnex_self_play tests."""
import ctypes

import pytest

import tarnex_self_play

# A valid configuration: the six attributes the call reads.
CONFIG_VALUES = {
    "sims_per_move": 100,
    "sample_moves": 10,
    "c_base": 2.5,
    "c_init": 1.5,
    "dirichlet_alpha": 0.3,
    "exploration_fraction": 0.25,
}
CONFIG_FIELDS = tuple(CONFIG_VALUES)

# Start of the internal-error message of a failed configuration read.
CONFIG_READ_FAILURE = "failed to read the search configuration: "


class SearchConfig:
    """A plain configuration object: the valid values, with `values` overriding
    them and the names in `omit` left out. A subclass may define any of them
    itself (a property, say); those are not set on the instance."""

    def __init__(self, omit=(), **values):
        for name, value in {**CONFIG_VALUES, **values}.items():
            if name not in omit and not hasattr(type(self), name):
                setattr(self, name, value)


class RefusedRequest(Exception):
    """Raised by RecordingQueue.put."""


class RecordingQueue:
    """An inference queue that records each request and refuses it, so a game
    played with it stops at its first evaluation."""

    def __init__(self):
        self.requests = []

    def put(self, request):
        self.requests.append(request)
        raise RefusedRequest("request refused by the test queue")


class SilentPipe:
    """A pipe that must never be read (RecordingQueue refuses every request)."""

    def recv(self):
        raise AssertionError("recv called without an accepted request")


def internal_error_type():
    """The internal-error class, made by provoking one (a config without attributes)."""
    try:
        tarnex_self_play.generate_game_data(0, object(), RecordingQueue(), SilentPipe())
    except BaseException as error:
        return type(error)
    raise AssertionError("a config without attributes was accepted")


@pytest.fixture(scope="session")
def bound_values():
    """A function with the binding of generate_game_data whose body returns
    (id, (the six config values), config, inference_queue, pipe) instead of
    playing; exported by the extension for tests, not a module attribute."""
    library = ctypes.PyDLL(tarnex_self_play.__file__)
    make = library.tarnex_self_play_binding_probe
    make.argtypes = []
    make.restype = ctypes.py_object
    return make()
