"""The look shared by the runner's plots (training curves, arena results): palette and style.

Use it for every chart the runner draws, so they read as one set with the board
pictures of ``tarnex-zero show``::

    from tarnex_zero import plotting

    with plotting.style():
        fig, ax = plotting.figure(title="training loss", xlabel="step", ylabel="loss")
        ax.plot(steps, policy_loss, label="policy")         # takes SERIES_COLOURS[0]
        ax.plot(steps, value_loss, label="value")           # SERIES_COLOURS[1]
        ax.legend()
        plotting.save(fig, "runs/r1/loss.png")

* Lines about one player use ``PLAYER_COLOURS[p]`` (the board's colours, Okabe-Ito
  blue, yellow, vermillion and bluish green for players 0..3) and
  ``PLAYER_NAMES[p]``; other series follow ``SERIES_COLOURS``, the Okabe-Ito
  order, which the style sets as the colour cycle. Okabe-Ito colours stay apart
  for readers with any of the common colour-vision deficiencies.
* :func:`style` is a context manager over ``matplotlib.rc_context``: matplotlib
  reads most defaults when an artist is made, so draw inside it.
* :func:`figure` makes a ``matplotlib.figure.Figure`` on the Agg canvas without
  pyplot: no window, no global figure list to leak, fine in threads and on
  machines without a display.
* :func:`line` draws a series as a line, with a marker at every point when there are few of
  them (one point alone is otherwise invisible); :func:`whole_ticks` keeps an axis of counts
  (steps, generations) to whole numbers.
* :func:`save` writes PNG, SVG or PDF (by the file's suffix) atomically: a
  reader sees no file or the whole picture.
"""
from __future__ import annotations

import contextlib
import io
import math
from pathlib import Path
from typing import Iterator

from tarnex.drawing import PLAYER_COLOURS, PLAYER_NAMES

from .files import atomic_write
from .optional import required

__all__ = ["PLAYER_COLOURS", "PLAYER_NAMES", "SERIES_COLOURS", "STYLE", "MARKERS_UP_TO", "style", "figure", "line",
           "whole_ticks", "save"]

#: Okabe-Ito order for series that are not players: blue, orange, bluish green, vermillion,
#: reddish purple, sky blue, yellow, black.
SERIES_COLOURS = ("#0072B2", "#E69F00", "#009E73", "#D55E00", "#CC79A7", "#56B4E9", "#F0E442", "#000000")

#: matplotlib settings of the style (an rcParams mapping).
STYLE = {
    "figure.facecolor": "#FFFFFF",
    "figure.dpi": 100,
    "savefig.dpi": 144,
    "savefig.bbox": "tight",
    "savefig.facecolor": "#FFFFFF",
    "font.size": 10,
    "axes.titlesize": 12,
    "axes.titleweight": "bold",
    "axes.titlelocation": "left",
    "axes.labelsize": 10,
    "axes.labelcolor": "#333333",
    "axes.edgecolor": "#AAAAAA",
    "axes.linewidth": 0.8,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.grid": True,
    "axes.axisbelow": True,
    "grid.color": "#E6E6E6",
    "grid.linewidth": 0.8,
    "xtick.color": "#555555",
    "ytick.color": "#555555",
    "xtick.direction": "out",
    "ytick.direction": "out",
    "lines.linewidth": 1.8,
    "lines.markersize": 4,
    "legend.frameon": False,
    "legend.fontsize": 9,
}


def _cycler():
    return required("cycler", "a plot").cycler(color=list(SERIES_COLOURS))


@contextlib.contextmanager
def style() -> Iterator[None]:
    """Applies the runner's matplotlib style inside the ``with`` block."""
    with required("matplotlib", "a plot").rc_context({**STYLE, "axes.prop_cycle": _cycler()}):
        yield


def figure(*, width: float = 6.4, height: float = 4.0, nrows: int = 1, ncols: int = 1, title: str | None = None,
           xlabel: str | None = None, ylabel: str | None = None, **subplots):
    """A new figure in the style and its axes: ``(fig, ax)``, or ``(fig, array of axes)`` for a grid.

    ``title``, ``xlabel`` and ``ylabel`` label the (first) axes; other keywords
    go to ``Figure.subplots`` (sharex, squeeze, ...).
    """
    # matplotlib is imported when a picture is drawn: a command that draws none starts faster.
    figures = required("matplotlib.figure", "a plot")
    agg = required("matplotlib.backends.backend_agg", "a plot")
    with style():
        fig = figures.Figure(figsize=(width, height), layout="constrained")
        agg.FigureCanvasAgg(fig)
        axes = fig.subplots(nrows, ncols, **subplots)
        first = axes if not hasattr(axes, "flat") else axes.flat[0]
        if title:
            first.set_title(title)
        if xlabel:
            first.set_xlabel(xlabel)
        if ylabel:
            first.set_ylabel(ylabel)
    return fig, axes


#: Series of at most this many points get a marker at each.
MARKERS_UP_TO = 30


def line(ax, xs, ys, *, marker: str = "o", **kwargs):
    """Plots ``ys`` against ``xs`` on ``ax`` as a line, marking each point when there are at most
    ``MARKERS_UP_TO`` (or always, with ``always_mark=True``); other keywords go to ``ax.plot``."""
    xs, ys = list(xs), list(ys)
    if kwargs.pop("always_mark", False) or len(xs) <= MARKERS_UP_TO:
        kwargs["marker"] = marker
    with style():
        return ax.plot(xs, ys, **kwargs)


def whole_ticks(ax, axis: str = "x") -> None:
    """Ticks of ``axis`` ("x" or "y") at whole numbers only: a count has no step 1.5. Data that
    spans less than two (one point, say) gets a whole number of room on either side, where the
    ticks would otherwise be fractions."""
    ticker = required("matplotlib.ticker", "a plot")
    (ax.xaxis if axis == "x" else ax.yaxis).set_major_locator(ticker.MaxNLocator(integer=True))
    low, high = ax.dataLim.intervalx if axis == "x" else ax.dataLim.intervaly
    if ax.has_data() and high - low < 2:
        (ax.set_xlim if axis == "x" else ax.set_ylim)(math.floor(low) - 1, math.ceil(high) + 1)


def save(fig, path, *, dpi: float | None = None) -> Path:
    """Writes the figure to ``path`` (PNG, SVG or PDF by its suffix) atomically; returns the path."""

    path = Path(path)
    fmt = path.suffix.lower().lstrip(".")
    if fmt not in ("png", "svg", "pdf"):
        raise ValueError(f"{path.name}: the picture's suffix must be .png, .svg or .pdf")
    buffer = io.BytesIO()
    with style():
        fig.savefig(buffer, format=fmt, dpi=dpi if dpi is not None else STYLE["savefig.dpi"])
    with atomic_write(path) as handle:
        handle.write(buffer.getvalue())
    return path
