"""Native games at interpreter exit: a script that ends (by an exception or sys.exit) while its run
is open leaves daemon threads inside the runner's waits (the inference thread in next_batch, a
collector thread in next_finished). The interpreter ends them with a forced unwind that must leave
the C++ frames cleanly: the script's own status and traceback, never an abort."""
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

SCRIPT = r"""
import sys, threading, time
import numpy as np
from tarnex_zero.play.native import NativeDriver
from tarnex_zero.play.settings import SearchSettings

class Flat:
    name = "flat"
    def evaluate(self, planes):
        n = len(planes)
        return np.zeros((n, 400), np.float32), np.full((n, 4), 0.25, np.float32)

ending, collector, delay = sys.argv[1], sys.argv[2] == "collector", float(sys.argv[3])
run = NativeDriver([Flat()], SearchSettings(sims_per_move=8), in_flight=4, threads=2, cache_mb=1)
run.start([(i, (0, 0, 0, 0), None) for i in range(64)])
if collector:
    first = threading.Event()
    def collect():
        while True:
            if run.next_result(0.05) is not None:
                first.set()
    threading.Thread(target=collect, daemon=True).start()
    first.wait(60)
else:
    while run.next_result(0.1) is None:
        pass
time.sleep(delay)
print("ending", flush=True)
if ending == "exit":
    sys.exit(0)
raise RuntimeError("the script failed")
"""

RUNS = 6


def run(args) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", SCRIPT, *map(str, args)], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("ending, status, last_line", [
    ("raise", 1, "RuntimeError: the script failed"),
    ("exit", 0, None),
])
@pytest.mark.parametrize("results", ["main", "collector"])
def test_a_script_ending_with_a_native_run_open_exits_with_its_own_status(ending, status, last_line, results):
    with ThreadPoolExecutor(max_workers=4) as pool:
        done = list(pool.map(run, [(ending, results, 0.01 * i) for i in range(RUNS)]))
    bad = [(r.returncode, r.stderr.strip().splitlines()[-2:]) for r in done
           if r.returncode != status or r.stdout.strip() != "ending"
           or (r.stderr.strip().splitlines() or [None])[-1] != last_line]
    assert bad == [], f"{len(bad)} of {RUNS} runs did not end with status {status}: {bad[:3]}"


ONNX_SCRIPT = r"""
import sys, threading, time
from tarnex_zero.networks import make_evaluator
from tarnex_zero.play.native import play_games
from tarnex_zero.play.settings import SearchSettings

evaluator = make_evaluator("onnx", checkpoint="default")
started = threading.Event()
threading.Thread(target=play_games, args=([evaluator], [(0, 0, 0, 0)] * 64, SearchSettings(sims_per_move=16)),
                 kwargs={"threads": 2, "on_game": lambda game: started.set()}, daemon=True).start()
started.wait(120)
time.sleep(float(sys.argv[1]))
sys.exit(1)
"""


def test_a_script_exiting_while_an_onnx_network_plays_on_a_daemon_thread_exits_with_its_status():
    # The interpreter unwinds daemon threads as it finalises; one inside ONNX Runtime's run aborted
    # the process (about one run in two). bench/bench_exit_native.py repeats it 50 times.
    pytest.importorskip("onnxruntime")
    with ThreadPoolExecutor(max_workers=3) as pool:
        done = list(pool.map(lambda delay: subprocess.run([sys.executable, "-c", ONNX_SCRIPT, str(delay)],
                                                          capture_output=True, text=True, timeout=300),
                             [0.0, 0.05, 0.1, 0.2, 0.3, 0.5]))
    bad = [(r.returncode, r.stderr.strip().splitlines()[-1:]) for r in done if r.returncode != 1 or r.stderr.strip()]
    assert bad == [], f"{len(bad)} of {len(done)} runs did not exit with status 1 alone: {bad[:3]}"
