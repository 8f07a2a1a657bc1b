"""What ``tarnex-zero show`` is asked for (``ShowSettings``): a record's pictures, or a run
folder's index page. ``check()`` refuses a request that cannot be met with a one-line
``SettingsError`` before anything is written."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from ..base.errors import SettingsError
from ..records import record_files

__all__ = ["ShowSettings"]


@dataclass(frozen=True)
class ShowSettings:
    """target: a record file, or a run folder (its index page, html only); move: the position
    after move N (None: the end); policy: the position before move N with the search's visit
    fractions; labels: each cell's number; svg, png, gif, html: the files to write."""

    target: Path
    move: int | None = None
    policy: bool = False
    labels: bool = False
    svg: Path | None = None
    png: Path | None = None
    gif: Path | None = None
    html: Path | None = None

    @property
    def index(self) -> bool:
        """A run folder's index page rather than a record's pictures."""
        return Path(self.target).is_dir()

    def check(self) -> None:
        if all(o is None for o in (self.svg, self.png, self.gif, self.html)):
            raise SettingsError("nothing to write: give --svg, --png, --gif or --html")
        if self.index:
            if any(o is not None for o in (self.svg, self.png, self.gif)) or self.move is not None or self.policy:
                raise SettingsError("a run folder makes an index page: use only --html FILE")
            if not record_files(Path(self.target)):
                raise SettingsError(f"{str(self.target)!r} holds no records (game-NNNNNN.npz files): give a run "
                                    "folder of self-play records, or one record file")
        elif not Path(self.target).is_file():
            raise SettingsError(f"no record file or run folder at {str(self.target)!r}")
