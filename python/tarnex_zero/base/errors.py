"""Error texts: how an exception reads in one line, and the one-line refusal of a setting."""
from __future__ import annotations

__all__ = ["SettingsError", "error_text"]


class SettingsError(ValueError):
    """A setting the runner refuses; its text is one line naming the setting."""


def error_text(exc: BaseException) -> str:
    """An exception as its type and message ("ValueError: bad"), or its type alone."""
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
