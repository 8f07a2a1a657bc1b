"""``python -m tarnex_zero ...`` is ``tarnex-zero ...``: the stop signals are held before the
commands are imported (which takes a moment), so that one sent as the program starts is noted and
answered with a line instead of ending it unannounced."""
from .base.signals import hold_stop_signals


def entry() -> None:
    hold_stop_signals()
    from .cli import entry as run_command

    run_command()


if __name__ == "__main__":
    entry()
