"""``python -m tarnex_zero ...`` is ``tarnex-zero ...`` (the script's entry point is this module's):
the stop signals are held before the commands are imported (which takes a moment), so that one
sent as the program starts is noted and answered with a line instead of ending it unannounced."""
from .base.signals import hold_stop_signals

hold_stop_signals()

from .cli import entry  # noqa: E402  (imported once the signals are held)

__all__ = ["entry"]

if __name__ == "__main__":
    entry()
