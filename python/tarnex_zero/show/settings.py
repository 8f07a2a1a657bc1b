"""What ``tarnex-zero show`` is asked for (``ShowSettings``): a record's pictures, a run
folder's index page, or a run folder's live dashboard served in the browser. ``check()`` refuses a request that cannot be met with a one-line
``SettingsError`` before anything is written."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from ..base.checks import check_int, check_unset
from ..base.errors import SettingsError
from ..records import record_files

__all__ = ["ShowSettings"]


@dataclass(frozen=True)
class ShowSettings:
    """target: a record file, or a run folder (its index page, html only); move: the position
    after move N (None: the end); policy: the position before move N with the search's visit
    fractions; labels: each cell's number; svg, png, gif, html: the files to write; serve: the
    run folder's live dashboard, served on host and port (0: a free one), opened in the browser
    unless open_browser is False."""

    target: Path
    move: int | None = None
    policy: bool = False
    labels: bool = False
    svg: Path | None = None
    png: Path | None = None
    gif: Path | None = None
    html: Path | None = None
    serve: bool = False
    host: str = "127.0.0.1"
    port: int = 0
    open_browser: bool = True

    @property
    def index(self) -> bool:
        """A run folder's index page rather than a record's pictures."""
        return Path(self.target).is_dir()

    def check(self) -> None:
        if self.serve:
            self._check_serve()
            return
        check_unset((("host", self.host, "127.0.0.1"), ("port", self.port, 0),
                     ("no-browser", self.open_browser, True)), "--serve")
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

    def _check_serve(self) -> None:
        asked = [name for name, value in (("--svg", self.svg), ("--png", self.png), ("--gif", self.gif),
                                          ("--html", self.html), ("--move", self.move)) if value is not None]
        asked += [name for name, value in (("--policy", self.policy), ("--labels", self.labels)) if value]
        if asked:
            raise SettingsError(f"--serve shows a run folder's dashboard: {asked[0]} does not go with it")
        if not Path(self.target).is_dir():
            raise SettingsError(f"--serve needs a run folder, and {str(self.target)!r} is not one")
        check_int("port", self.port, 0, 65535)
        if not self.host or any(c.isspace() for c in self.host):
            raise SettingsError(f"--host must be a host name or address, not {self.host!r}")
