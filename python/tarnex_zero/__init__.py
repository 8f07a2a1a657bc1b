"""tarnex_zero: the self-play runner on top of the tarnex_self_play module.

``tarnex-zero selfplay`` (see :mod:`tarnex_zero.cli`) plays many games at once
against one batched network and writes training records; :mod:`.selfplay` is
the runner, :mod:`.transport` and :mod:`.inference` carry the evaluations,
:mod:`.networks` and :mod:`.records` hold the networks and the record files.
"""
__all__ = ["cli", "inference", "networks", "records", "selfplay", "settings", "transport"]
