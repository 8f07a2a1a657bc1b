"""Joining a Ray cluster (or starting Ray on this machine), refused with one line when it cannot be."""
from __future__ import annotations

import contextlib
import logging
import os
import socket
from pathlib import Path

from ..base.cpus import usable_cpus
from ..base.errors import SettingsError, error_text
from ..base.optional import required
from ..base.output import module_output_to
from ..base.ray_options import RayOptions

__all__ = ["import_ray", "check_ray_available", "connect", "join", "init_local_ray", "CONNECT_TIMEOUT_SECONDS"]


# How long --address HOST:PORT may take to accept a connection.
CONNECT_TIMEOUT_SECONDS = 10.0


def import_ray():
    """Ray; SettingsError (one line, with how to install it) when it is not installed."""
    try:
        return required("ray", "--backend ray")
    except ImportError as exc:
        raise SettingsError(str(exc)) from None


def check_ray_available() -> None:
    """SettingsError (one line) when Ray does not import."""
    import_ray()


def join(ray, options: RayOptions) -> bool:
    """Connects to the cluster (or starts one on this machine); True when this call started Ray."""
    if ray.is_initialized():
        return False
    quiet = {"log_to_driver": False, "logging_level": logging.WARNING}
    # The lines Ray forwards (a worker's death, say) land in a log file: no colour codes there.
    os.environ.setdefault("RAY_COLOR_PREFIX", "0")
    if options.address is not None:
        _check_reachable(options.address)
    try:
        if options.address is not None:
            # A cluster on this machine's loopback address is joined there, as it was started.
            with _on_loopback() if _is_loopback(options.address) else contextlib.nullcontext():
                ray.init(address=options.address, **quiet)
        else:
            cores = usable_cpus()
            wanted = (options.workers or 0) * options.cpus_per_worker
            # A local instance serves this machine alone: keep it on the loopback address.
            init_local_ray(ray, num_cpus=max(cores, wanted), **quiet)
    except Exception as exc:
        where = f"the Ray cluster at {options.address!r}" if options.address else "a local Ray instance"
        raise SettingsError(f"cannot connect to {where}: {error_text(exc).splitlines()[0]}"
                            f"{_auth_hint(options.address)}") from None
    return True


def _auth_hint(address: str | None) -> str:
    """What to try when joining a cluster by its address failed and the token is not being sent.

    Ray sends its authentication token to a cluster named by address only when RAY_AUTH_MODE=token
    says so (a cluster it finds by itself, --address auto, gets it whenever one exists), and
    'ray start' turns token authentication on when this machine holds a token."""
    if address is None or address.strip() == "auto" or os.environ.get("RAY_AUTH_MODE") is not None:
        return ""
    return (" (if the cluster uses token authentication, set RAY_AUTH_MODE=token, with the token in "
            "RAY_AUTH_TOKEN or ~/.ray/auth_token, or use --address auto on the head)")


@contextlib.contextmanager
def _on_loopback():
    """Ray replaces a loopback node or cluster address with the machine's outward one (so that
    other machines could reach it) unless it takes the machine for one that cannot join a
    cluster: within this block it does; afterwards the node's address is the one in use."""
    ray_constants = required("ray._private.ray_constants", "--backend ray")
    before = ray_constants.ENABLE_RAY_CLUSTER
    ray_constants.ENABLE_RAY_CLUSTER = False
    try:
        yield
    finally:
        ray_constants.ENABLE_RAY_CLUSTER = before


def _is_loopback(address: str) -> bool:
    host = address.strip()
    if host.startswith("ray://"):
        host = host[len("ray://"):]
    host = host.rpartition(":")[0].strip("[]") if ":" in host else host
    return host == "localhost" or host.startswith("127.") or host == "::1"


def init_local_ray(ray, **options) -> None:
    """ray.init of a new instance for this machine alone, every process of it on 127.0.0.1 (a new
    one even where a cluster started with 'ray start' runs on this machine, which ray.init would
    otherwise join)."""
    with _on_loopback():
        ray.init(address="local", include_dashboard=False, _node_ip_address="127.0.0.1", **options)


def connect(options: RayOptions, log_path: Path | None = None) -> bool:
    """Connects this process to the cluster of options (or starts Ray here) for several runs in a
    row; Ray's own lines go to log_path. True when this call connected. SettingsError (one line)."""
    ray = import_ray()
    if ray.is_initialized():
        return False
    with module_output_to(log_path, redirect=log_path is not None):
        return join(ray, options)


def _check_reachable(address: str) -> None:
    """Refuses a HOST:PORT (or ray://HOST:PORT) address where nothing listens: Ray itself
    would keep trying to connect for many minutes."""
    text = address.strip()
    if text.startswith("ray://"):
        text = text[len("ray://"):]
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not host:
        return  # "auto" and other forms Ray resolves itself, failing quickly
    host = host.strip("[]")
    try:
        with socket.create_connection((host, int(port)), timeout=CONNECT_TIMEOUT_SECONDS):
            pass
    except OSError as exc:
        raise SettingsError(f"--address {address!r}: no Ray cluster answers there "
                            f"({exc.strerror or type(exc).__name__})") from None
