"""Browser pages served on this machine: the local server and its guard (``server``), the game a
person plays against the arena's players with the network's analysis (``play``), and a run
folder's live dashboard (``dashboard``).

The modules load Starlette and uvicorn (``pip install ".[web]"``), so this package names them
without importing them: ``tarnex_zero.web.make_app`` and the others load their module on first
use.

Imports ``base``, ``records``, ``play``, ``networks``, ``arena``, ``show`` and ``loop``.
"""
from __future__ import annotations

import importlib

from ..base.optional import required

# Public name -> the module of this package that defines it.
_NAMES = {"make_app": "server", "new_token": "server", "serve": "server", "error": "server", "url_of": "server",
          "static_mount": "server", "json_body": "server", "Guard": "server",
          "PERSON": "play", "PlaySetup": "play", "PlayError": "play", "Table": "play", "play_routes": "play",
          "load_picks": "play", "MAX_SIMS": "play", "dashboard_routes": "dashboard", "RunReader": "dashboard",
          "DashboardError": "dashboard"}
_MODULES = ("server", "play", "dashboard")

__all__ = sorted(_NAMES)


def __getattr__(name: str):
    module = _NAMES.get(name) or (name if name in _MODULES else None)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    required("starlette", "the browser pages")
    required("uvicorn", "the browser pages")
    loaded = importlib.import_module(f".{module}", __name__)
    return loaded if module == name else getattr(loaded, name)
