"""The browser pages' answer time on a kept-alive connection beside the first request of a fresh
connection (the baseline, measured in the same run): a page's requests after its first reuse one
connection, so a delay there (Nagle's algorithm waiting for the client's delayed acknowledgement,
about 40 ms a request) is felt on every refresh and every move.

Serves the live dashboard of a small self-play folder with ``tarnex-zero show --serve`` in a process
of its own and asks for ``/api/run`` over HTTP/1.1.

    python bench/bench_web_latency.py                  # 20 connections of 20 requests
    python bench/bench_web_latency.py --connections 5 --requests 50
"""
from __future__ import annotations

import argparse
import http.client
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--connections", type=int, default=20)
    ap.add_argument("--requests", type=int, default=20, help="requests on each kept-alive connection")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "run"
        folder.mkdir()
        (folder / "summary.json").write_text('{"evaluations": 10, "wall_seconds": 1.0, "requested": 1}')
        server = subprocess.Popen([sys.executable, "-m", "tarnex_zero", "show", str(folder), "--serve", "--no-browser"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = urlsplit(server.stdout.readline().strip())
            token = url.query.removeprefix("token=")
            first, kept = [], []
            for _ in range(args.connections):
                connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
                for k in range(args.requests + 1):
                    start = time.perf_counter()
                    connection.request("GET", "/api/run", headers={"X-Token": token})
                    answer = connection.getresponse()
                    answer.read()
                    took = time.perf_counter() - start
                    if answer.status != 200:
                        raise SystemExit(f"/api/run answered {answer.status}")
                    (first if k == 0 else kept).append(took)
                connection.close()
        finally:
            server.terminate()
            server.wait(timeout=20)
    ms = lambda xs: f"median {statistics.median(xs) * 1e3:7.2f} ms, 90% {sorted(xs)[int(len(xs) * 0.9)] * 1e3:7.2f} ms"
    print(f"first request of a connection ({len(first):4d}): {ms(first)}")
    print(f"kept-alive requests           ({len(kept):4d}): {ms(kept)}")
    print(f"kept-alive / first: {statistics.median(kept) / statistics.median(first):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
