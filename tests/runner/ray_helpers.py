"""What the Ray test modules share: one local Ray instance a module, and waiting on the cluster."""
import logging
import time

import pytest

from tarnex_zero.cluster import init_local_ray

CPUS = 3  # CPUs of the module's local instance


def wait_for(predicate, timeout=120.0):
    """The first true value of predicate(), polled until timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError("timed out")


def all_cpus_free(ray):
    """A run's actors are gone once the cluster has every CPU back."""
    return wait_for(lambda: ray.available_resources().get("CPU", 0) == CPUS, timeout=30)


def local_cluster(ray):
    """A module fixture's body: a local instance of CPUS CPUs on loopback, yielding its address."""
    init_local_ray(ray, num_cpus=CPUS, log_to_driver=False, logging_level=logging.WARNING)
    try:
        yield ray.get_runtime_context().gcs_address
    finally:
        ray.shutdown()


@pytest.fixture(scope="module")
def address():
    ray = pytest.importorskip("ray")
    yield from local_cluster(ray)
