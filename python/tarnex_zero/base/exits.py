"""The exit statuses of every command."""
from __future__ import annotations

import signal

__all__ = ["EXIT_OK", "EXIT_FAILED", "EXIT_USAGE", "EXIT_INTERRUPTED", "EXIT_TERMINATED", "stopped_status"]

EXIT_OK = 0
EXIT_FAILED = 1  # the work could not be done (a network, a game, a write failed)
EXIT_USAGE = 2  # bad input: refused with one line before anything starts
EXIT_INTERRUPTED = 128 + signal.SIGINT  # 130: stopped by Ctrl-C
EXIT_TERMINATED = 128 + signal.SIGTERM  # 143: stopped by SIGTERM


def stopped_status(signum: int | None) -> int:
    """128 + the number of the signal that stopped a command (130 for Ctrl-C, or when none is known)."""
    return 128 + (signum or signal.SIGINT)
