"""The checks every settings object uses: whole numbers and finite floats in a range, refused
with a one-line ``SettingsError`` that names the option."""
from __future__ import annotations

import math
import struct

from .errors import SettingsError

__all__ = ["check_int", "check_float", "FLOAT32_MAX", "UINT64_MAX"]

FLOAT32_MAX = 3.4028234663852886e38
UINT64_MAX = 2**64 - 1


def check_int(name: str, value, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise SettingsError(f"--{name} must be a whole number, not {value!r}")
    if not low <= value <= high:
        raise SettingsError(f"--{name} must be between {low} and {high}, not {value}")


def check_float(name: str, value, ok, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SettingsError(f"--{name} must be a number, not {value!r}")
    if not math.isfinite(value) or abs(value) > FLOAT32_MAX:
        raise SettingsError(f"--{name} must be a finite number, not {value!r}")
    # The search's float settings reach the module as 32-bit floats: test the value it
    # will see too (1e-46 is above 0 as a double but 0.0 there).
    if not ok(value):
        raise SettingsError(f"--{name} must be {what}, not {value!r}")
    narrowed = struct.unpack("f", struct.pack("f", value))[0]
    if not ok(narrowed):
        raise SettingsError(f"--{name} must be {what} as a 32-bit float, and {value!r} is {narrowed!r} there")
