"""The command line ``tarnex-zero``: one module a command (selfplay, train, arena, loop, show),
the options they share and the help format. A command maps its arguments to a stage's settings,
runs the stage and turns the outcome into lines and an exit status; nothing else.

Imports every stage.
"""
from .main import build_parser, entry, main

__all__ = ["build_parser", "entry", "main"]
