"""Error texts: how an exception reads in one line, and the one-line refusal of a setting."""
from __future__ import annotations

from pathlib import Path

__all__ = ["SettingsError", "WriteFailed", "error_text"]


class SettingsError(ValueError):
    """A setting the runner refuses; its text is one line naming the setting."""


class WriteFailed(OSError):
    """A file in ``folder`` could not be written (a full disk, a quota, a read-only folder): one
    line naming the folder and the cause; ``errno`` and ``strerror`` are the cause's."""

    def __init__(self, folder, cause: OSError):
        super().__init__(cause.errno, cause.strerror or str(cause))
        self.folder = Path(folder)

    def __str__(self) -> str:
        return f"cannot write to {str(self.folder)!r}: {self.strerror}"

    def __reduce__(self):
        return _write_failed, (str(self.folder), self.errno, self.strerror)


def _write_failed(folder: str, errno: int | None, strerror: str | None) -> "WriteFailed":
    return WriteFailed(folder, OSError(errno, strerror))


def error_text(exc: BaseException) -> str:
    """An exception as its type and message ("ValueError: bad"), or its type alone."""
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
