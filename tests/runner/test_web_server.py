"""The local web server's guard and its process: who may talk to it, and how it starts and stops."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

starlette = pytest.importorskip("starlette", reason="Starlette is not installed (pip install '.[web]')")
pytest.importorskip("uvicorn", reason="uvicorn is not installed (pip install '.[web]')")
pytest.importorskip("httpx", reason="httpx (Starlette's test client) is not installed (pip install '.[web]')")

from starlette.responses import JSONResponse  # noqa: E402
from starlette.routing import Route  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from tarnex_zero.web import json_body, make_app, new_token  # noqa: E402
from tarnex_zero.web.server import own_addresses, url_of  # noqa: E402

TOKEN = "s3cret-token"
PORT = 8765


@pytest.fixture
def counted():
    """An app whose one route counts the requests that reach it."""
    calls = []

    async def hit(request):
        calls.append(request.method)
        return JSONResponse({"ok": True})

    async def broken(request):
        calls.append("broken")
        raise RuntimeError("a fault in a route")

    async def echo(request):
        try:
            return JSONResponse(json_body(await request.body()))
        except ValueError as exc:
            return JSONResponse({"error": str(exc)}, status_code=400)

    app = make_app([Route("/api/hit", hit, methods=["GET", "POST"]), Route("/api/broken", broken),
                    Route("/api/echo", echo, methods=["POST"])], token=TOKEN, host="127.0.0.1", port=PORT)
    return TestClient(app, base_url=f"http://127.0.0.1:{PORT}", raise_server_exceptions=False), calls


SECURITY_HEADERS = ("content-security-policy", "cache-control", "referrer-policy", "x-frame-options",
                    "x-content-type-options")


GOOD = {"host": f"127.0.0.1:{PORT}"}


@pytest.mark.parametrize("query, headers, status, words", [
    ("", GOOD, 401, "missing"),
    ("?token=wrong", GOOD, 403, "wrong"),
    ("", {**GOOD, "X-Token": "s3cret-tokeN"}, 403, "wrong"),
    (f"?token={TOKEN}", {**GOOD, "Origin": "http://evil.example"}, 403, "evil.example"),
    (f"?token={TOKEN}", {**GOOD, "Origin": f"http://127.0.0.1:{PORT + 1}"}, 403, "not allowed"),
    (f"?token={TOKEN}", {**GOOD, "Origin": "null"}, 403, "not allowed"),
    (f"?token={TOKEN}", {"host": f"evil.example:{PORT}"}, 400, "evil.example"),
    (f"?token={TOKEN}", {"host": f"127.0.0.1:{PORT + 1}"}, 400, "Host"),
    (f"?token={TOKEN}", {"host": "localhost"}, 400, "Host"),
])
def test_the_guard_refuses_before_any_route_runs(counted, query, headers, status, words):
    client, calls = counted
    for method in ("GET", "POST"):
        answer = client.request(method, "/api/hit" + query, headers=headers)
        assert answer.status_code == status
        assert answer.headers["content-type"].startswith("application/json")
        assert "\n" not in answer.text and words in answer.json()["error"]
        assert [h for h in SECURITY_HEADERS if h not in answer.headers] == []
    assert calls == []


def test_a_fault_in_a_route_is_a_one_line_500_with_the_same_headers_and_the_server_goes_on(counted):
    client, calls = counted
    answer = client.get(f"/api/broken?token={TOKEN}", headers=GOOD)
    assert answer.status_code == 500 and "a fault in a route" in answer.json()["error"]
    assert [h for h in SECURITY_HEADERS if h not in answer.headers] == []
    assert client.get(f"/api/hit?token={TOKEN}", headers=GOOD).status_code == 200


@pytest.mark.parametrize("body, words", [(b"[" * 100_000 + b"]" * 100_000, "too deep"),
                                         (b'{"a": ' * 50_000 + b"1" + b"}" * 50_000, "too deep"),
                                         (b"{" + b" " * (2 << 20) + b"}", "over")])
def test_a_body_nested_too_deep_or_too_big_is_a_400(counted, body, words):
    client, _ = counted
    answer = client.post(f"/api/echo?token={TOKEN}", content=body, headers={**GOOD, "Content-Type": "application/json"})
    assert answer.status_code == 400 and words in answer.json()["error"]


@pytest.mark.parametrize("query, headers", [
    (f"?token={TOKEN}", GOOD),
    ("", {**GOOD, "X-Token": TOKEN}),
    ("", {**GOOD, "token": TOKEN}),
    (f"?token={TOKEN}", {"host": f"localhost:{PORT}", "Origin": f"http://localhost:{PORT}"}),
    (f"?token={TOKEN}", {"host": f"[::1]:{PORT}"}),
])
def test_the_guard_lets_the_own_page_through_with_a_tight_content_policy(counted, query, headers):
    client, calls = counted
    answer = client.post("/api/hit" + query, headers=headers)
    assert answer.status_code == 200 and calls == ["POST"]
    policy = answer.headers["content-security-policy"]
    assert "default-src 'self'" in policy and "connect-src 'self'" in policy and "http" not in policy
    assert answer.headers["cache-control"] == "no-store" and answer.headers["referrer-policy"] == "no-referrer"


def test_unknown_paths_and_methods_are_one_line_json_refusals(counted):
    client, calls = counted
    missing = client.get(f"/nowhere?token={TOKEN}", headers=GOOD)
    wrong_method = client.delete(f"/api/hit?token={TOKEN}", headers=GOOD)
    assert (missing.status_code, wrong_method.status_code) == (404, 405)
    assert "/nowhere" in missing.json()["error"] and "DELETE" in wrong_method.json()["error"]
    assert calls == []


def test_a_server_on_every_interface_takes_its_own_addresses_but_no_other_address_and_no_name():
    app = make_app([], token=TOKEN, host="0.0.0.0", port=PORT)
    mine = own_addresses()
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}")
    for address in mine[:2]:
        host = f"[{address}]" if ":" in address else address
        assert client.get(f"/x?token={TOKEN}", headers={"host": f"{host}:{PORT}"}).status_code == 404
    for other in ("10.254.253.252", "192.0.2.77", "rebound.example"):
        if other not in mine:
            assert client.get(f"/x?token={TOKEN}", headers={"host": f"{other}:{PORT}"}).status_code == 400
    assert client.get(f"/x?token={TOKEN}", headers={"host": f"localhost:{PORT}"}).status_code == 404
    # The printed address is one the server answers to, not 127.0.0.1 for a server others are to reach.
    assert url_of(app).startswith(f"http://{mine[0] if mine else '127.0.0.1'}:")


def test_tokens_are_long_and_fresh():
    tokens = {new_token() for _ in range(20)}
    assert len(tokens) == 20 and min(len(t) for t in tokens) >= 40


SERVER = textwrap.dedent("""
    import sys
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route
    from tarnex_zero.web import make_app, serve

    async def page(request):
        return PlainTextResponse("hello")

    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    app = make_app([Route("/", page)], token="tok", host=host, port=0)
    sys.exit(serve(app, host=host, open_browser=False, title="a test page"))
""")


def test_serve_on_every_interface_warns_and_prints_an_address_it_answers_to():
    process = subprocess.Popen([sys.executable, "-c", SERVER, "0.0.0.0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        url = process.stdout.readline().strip()
        for _ in range(100):
            try:
                with urllib.request.urlopen(url, timeout=5) as answer:
                    assert answer.read() == b"hello"
                break
            except urllib.error.URLError:
                time.sleep(0.05)
        else:
            pytest.fail(f"the server never answered at {url}")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=20) == 143
        assert "warning: listening on every interface" in process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)])
def test_serve_prints_its_url_first_serves_it_and_stops_on_a_signal(sig, status):
    process = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        url = process.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/?token=tok"), url
        port = int(url.split(":")[2].split("/")[0])
        assert port > 0
        assert "Ctrl-C" in process.stdout.readline()
        for _ in range(100):
            try:
                with urllib.request.urlopen(url, timeout=5) as answer:
                    assert answer.read() == b"hello"
                break
            except urllib.error.URLError:
                time.sleep(0.05)
        else:
            pytest.fail("the server never answered")
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url.replace("token=tok", "token=bad"), timeout=5)
        assert refused.value.code == 403
        process.send_signal(sig)
        assert process.wait(timeout=20) == status
        assert "stopped by" in process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
