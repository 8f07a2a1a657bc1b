"""tarnex_zero.base.plotting: the shared palette and style of the runner's charts."""
import pytest
from PIL import Image

from tarnex import drawing
from tarnex_zero.base import plotting


def test_palette_is_the_boards():
    assert plotting.PLAYER_COLOURS == drawing.PLAYER_COLOURS
    assert plotting.PLAYER_NAMES == drawing.PLAYER_NAMES
    assert len(set(plotting.SERIES_COLOURS)) == len(plotting.SERIES_COLOURS) == 8


def test_figure_in_the_style_saves_a_png(tmp_path):
    with plotting.style():
        fig, ax = plotting.figure(title="loss", xlabel="step", ylabel="value", width=4, height=3)
        first = ax.plot([0, 1, 2], [3, 1, 2])[0]
        second = ax.plot([0, 1, 2], [1, 2, 3])[0]
    assert (first.get_color(), second.get_color()) == plotting.SERIES_COLOURS[:2]
    assert first.get_linewidth() == plotting.STYLE["lines.linewidth"]
    assert ax.get_title(loc="left") == "loss" and ax.get_xlabel() == "step"
    assert not ax.spines["top"].get_visible()
    path = plotting.save(fig, tmp_path / "curves" / "loss.png")
    with Image.open(path) as image:
        assert image.format == "PNG"
        assert image.width > 400 and image.height > 300  # 4 x 3 inches at 144 dots per inch, trimmed
        colours = {c for _, c in image.convert("RGB").getcolors(1 << 20)}
    assert (0x00, 0x72, 0xB2) in colours  # the first series is drawn in its colour
    assert [p.name for p in path.parent.iterdir()] == ["loss.png"]  # no temporary left behind


def test_grid_of_axes_and_other_formats(tmp_path):
    fig, axes = plotting.figure(nrows=1, ncols=2, title="wins per seat")
    assert axes.shape == (2,)
    for player, colour in enumerate(plotting.PLAYER_COLOURS):
        axes[0].bar(player, player + 1, color=colour)
    svg = plotting.save(fig, tmp_path / "wins.svg").read_text()
    assert svg.lstrip().startswith("<?xml") and plotting.PLAYER_COLOURS[2].lower() in svg.lower()
    with pytest.raises(ValueError, match="suffix"):
        plotting.save(fig, tmp_path / "wins.jpg")
