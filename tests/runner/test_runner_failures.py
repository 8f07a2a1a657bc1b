"""Failures: a network that fails ends the run with an error (never a hang)."""
import subprocess
import sys
import textwrap

import pytest

from runner_helpers import only_complete_records

# A network that works for a while and then fails, run through the runner's own API
# in a child process so that a hang is caught by the timeout.
SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from tarnex_zero.networks import make_evaluator
    from tarnex_zero.selfplay import RunFailed, run_selfplay
    from tarnex_zero.settings import RunSettings, SearchSettings

    transport, failure, out, in_flight = sys.argv[1:5]
    uniform = make_evaluator("uniform")

    class FailingNetwork:
        name, checksum = "failing", "0" * 64
        batches = 0
        def evaluate(self, planes):
            self.batches += 1
            if self.batches > 300:
                if failure == "raises":
                    raise RuntimeError("the network exploded")
                return np.zeros((len(planes), 7), np.float32), np.zeros((len(planes), 4), np.float32)
            return uniform.evaluate(planes)

    settings = RunSettings(games=50, in_flight=int(in_flight), transport=transport, out=out, progress=False,
                           search=SearchSettings(sims_per_move=4))
    try:
        run_selfplay(settings, evaluator=FailingNetwork())
    except RunFailed as exc:
        print("RunFailed:", exc)
        sys.exit(1)
    print("no failure")
    """
)


@pytest.mark.parametrize("transport, in_flight", [("inproc", 3), ("mp", 3), ("mp", 12)])
@pytest.mark.parametrize("failure, message", [("raises", "RuntimeError: the network exploded"),
                                              ("bad shape", "the network returned logits (")])
def test_a_failing_network_ends_the_run_with_an_error_instead_of_a_hang(tmp_path, transport, in_flight, failure,
                                                                        message):
    out = tmp_path / "run"
    res = subprocess.run([sys.executable, "-c", SCRIPT, transport, failure, str(out), str(in_flight)], capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "RunFailed: the inference server failed: " in res.stdout and message in res.stdout
    assert len(only_complete_records(out)) < 50
