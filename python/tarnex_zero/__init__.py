"""tarnex_zero: the system that trains a player with the tarnex_self_play module.

Stage packages, lowest floor first; each imports only those below it:
``base`` (files, log, progress, signals, errors, CPUs, optional libraries), ``inference``
(batched serving, transports, cache, network host), ``networks``, ``records``, ``play`` (search
settings, native and module games), ``selfplay``, ``training``, ``arena``, ``show``, ``cluster``
(Ray), ``loop`` and ``cli`` (``tarnex-zero``).
"""
__all__ = ["arena", "base", "cli", "cluster", "inference", "loop", "networks", "play", "records", "selfplay", "show",
           "training"]
