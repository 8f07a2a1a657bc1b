"""The compiled transport at interpreter exit: daemon threads still inside Pipe.recv and
next_batch when the main thread ends. Each is ended by the interpreter with a forced unwind
that must leave the transport's C++ frames cleanly (an abort here used to end most runs)."""
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SCRIPT = r"""
import sys, threading, time
import numpy as np
from tarnex_zero.inference.transport import Transport

games = 4
transport = Transport(games)
planes = [[0.0] * 400 for _ in range(5)]

def game(slot):
    pipe = transport.pipe(slot)
    while True:
        transport.put((slot, planes))
        pipe.recv()

def server():
    while True:
        ids, _, gens = transport.next_batch(games, 0.0, 0.001)
        n = len(ids)
        transport.send_replies(ids, np.zeros((n, 400), np.float32), np.zeros((n, 4), np.float32), gens)

for target, args in [(server, ())] + [(game, (i,)) for i in range(games)]:
    threading.Thread(target=target, args=args, daemon=True).start()
while transport.served < 100:  # every thread is exchanging
    time.sleep(0.005)
time.sleep(float(sys.argv[1]))
print("exiting", flush=True)
"""

RUNS = 12


def run(delay: float) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", SCRIPT, str(delay)], capture_output=True, text=True, timeout=60)


def test_exit_with_daemon_threads_waiting_in_the_transport_is_clean():
    delays = [0.01 * i for i in range(RUNS)]  # exit at different moments of the exchange
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, delays))
    failures = [(r.returncode, r.stderr.strip().splitlines()[-3:]) for r in results
                if r.returncode != 0 or r.stdout.strip() != "exiting"]
    assert failures == [], f"{len(failures)} of {RUNS} runs did not exit cleanly: {failures[:3]}"
