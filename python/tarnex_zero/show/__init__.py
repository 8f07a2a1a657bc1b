"""Pictures of games for a person: SVG, PNG and GIF of a record's positions, the replay page and
a run folder's index page, what the show command is asked for, the names of pieces and cells, and
the review of a game (the search's value at every piece and the mistakes, kept beside its record).

Imports ``base``, ``inference``, ``records`` and ``play``.
"""
from .pages import GameView, Position, index_html, page_html, write_game_pictures, write_run_index
from .raster import gif_bytes, png_bytes, render
from .settings import ShowSettings

__all__ = ["GameView", "Position", "index_html", "page_html", "write_game_pictures", "write_run_index",
           "gif_bytes", "png_bytes", "render", "ShowSettings"]
