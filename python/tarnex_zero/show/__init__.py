"""Pictures of games for a person: SVG, PNG and GIF of a record's positions, the replay page and
a run folder's index page.

Imports ``base`` and ``records``.
"""
from .pages import GameView, Position, index_html, page_html, write_game_pictures, write_run_index
from .raster import gif_bytes, png_bytes, render

__all__ = ["GameView", "Position", "index_html", "page_html", "write_game_pictures", "write_run_index",
           "gif_bytes", "png_bytes", "render"]
