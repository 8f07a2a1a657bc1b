"""The local web server of the browser pages: a Starlette app behind a guard, served by uvicorn.

Starlette and uvicorn: a small, maintained ASGI framework and its server, with nothing else
pulled in (no templates, no database layer); the pages are plain HTML, CSS and JavaScript
served by the app itself.

Every request passes the guard (:class:`Guard`) before it reaches a route:

* the ``Host`` header must name the server as it is bound (``HOST:PORT``), or ``localhost`` /
  ``127.0.0.1`` / ``[::1]`` with that port (a server bound to every interface takes the
  machine's own addresses with its port, never a name nor another address), so a page of a
  name that resolves to this machine cannot talk to it;
* an ``Origin`` header, when there is one, must be the server's own origin, so another page in
  the browser cannot drive it;
* the secret token must come as the ``token`` query parameter or the ``X-Token`` (or
  ``token``) header: the printed URL carries it, and the page passes it on to its requests.

A refused request gets a 4xx status with a one-line JSON body ``{"error": "..."}``. Every
answer, refusals and failures included, says not to cache it and not to send its address on,
and carries a content policy that lets the page load nothing from another origin.

The listening socket is a TCP socket with Nagle's algorithm off: the event loop turns it off on
each connection only for sockets made as TCP, and without that every answer after the first on
a kept-alive connection waited for the client's delayed acknowledgement (tens of milliseconds).
"""
from __future__ import annotations

import hmac
import ipaddress
import json
import secrets
import signal
import socket
import sys
import threading
import time
import webbrowser
from pathlib import Path
from typing import Sequence
from urllib.parse import parse_qs

import uvicorn
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import BaseRoute, Mount
from starlette.staticfiles import StaticFiles

from ..base import output
from ..base.exits import EXIT_OK, stopped_status
from ..base.signals import signal_name

__all__ = ["make_app", "new_token", "serve", "error", "static_mount", "STATIC", "Guard", "LOOPBACK_NAMES", "url_of",
           "json_body"]

STATIC = Path(__file__).with_name("static")
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")
# The largest request body taken (the page's requests are a few hundred bytes).
MAX_BODY = 1 << 20
# Nothing from another origin: scripts, styles, pictures and requests stay on the app.
CONTENT_POLICY = ("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                  "form-action 'self'")
_HEADERS = [(b"content-security-policy", CONTENT_POLICY.encode()), (b"cache-control", b"no-store"),
            (b"referrer-policy", b"no-referrer"), (b"x-frame-options", b"DENY"),
            (b"x-content-type-options", b"nosniff")]


def new_token() -> str:
    """A fresh secret for a server's URL (32 random bytes, URL-safe)."""
    return secrets.token_urlsafe(32)


def error(message: str, status: int = 400) -> JSONResponse:
    """The answer to a refused request: ``{"error": message}`` on one line."""
    return JSONResponse({"error": " ".join(str(message).split())}, status_code=status)


def static_mount(path: str = "/static", directory: Path = STATIC) -> Mount:
    """The app's own scripts and styles (they pass the guard like any request)."""
    return Mount(path, app=StaticFiles(directory=str(directory)), name="static")


def _is_wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::")


def own_addresses() -> list[str]:
    """This machine's addresses other peers may reach it by, the outward one first (no packet is sent:
    a UDP socket is only connected to learn the address the routes would use)."""
    found = []
    for family, target in ((socket.AF_INET, ("192.0.2.1", 9)), (socket.AF_INET6, ("2001:db8::1", 9))):
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as probe:
                probe.connect(target)
                found.append(probe.getsockname()[0])
        except OSError:
            pass
    try:
        for *_, address in socket.getaddrinfo(socket.gethostname(), None, proto=socket.IPPROTO_TCP):
            found.append(address[0])
    except OSError:
        pass
    out = []
    for address in found:
        try:
            ip = ipaddress.ip_address(address.split("%")[0])
        except ValueError:
            continue
        if not ip.is_loopback and not ip.is_unspecified and str(ip) not in out:
            out.append(str(ip))
    return out


def _host_literal(host: str) -> str:
    """A host as a Host header or URL writes it: IPv6 addresses in brackets."""
    try:
        if ipaddress.ip_address(host).version == 6:
            return f"[{host}]"
    except ValueError:
        pass
    return host


class Guard:
    """ASGI middleware: the Host, Origin and token checks of every request (see the module text).

    ``bind``: an object with ``token``, ``host`` and ``port``, read on every request (``serve``
    sets the port once it has bound a free one)."""

    def __init__(self, app, *, bind):
        self.app = app
        self.bind = bind

    @property
    def token(self) -> str:
        return self.bind.token

    @property
    def host(self) -> str:
        return self.bind.host

    @property
    def port(self) -> int:
        return int(self.bind.port)

    def allowed_hosts(self) -> set[str]:
        names = {_host_literal(self.host), *LOOPBACK_NAMES}
        if _is_wildcard(self.host):
            names.update(_host_literal(a) for a in getattr(self.bind, "addresses", None) or ())
        return {f"{name}:{self.port}" for name in names}

    def host_ok(self, value: str) -> bool:
        return value in self.allowed_hosts()

    def refusal(self, scope) -> tuple[int, str] | None:
        """(status, reason) when the request must be refused, else None."""
        headers = {}
        for key, value in scope.get("headers", ()):
            headers.setdefault(key.decode("latin-1").lower(), value.decode("latin-1"))
        host = headers.get("host", "")
        if not self.host_ok(host):
            return 400, f"this server answers to {_host_literal(self.host)}:{self.port}, not to Host {host!r}"
        origin = headers.get("origin")
        if origin is not None and origin != f"http://{host}":
            return 403, f"requests from {origin} are not allowed here"
        query = parse_qs(scope.get("query_string", b"").decode("latin-1"))
        given = headers.get("x-token") or headers.get("token") or (query.get("token") or [None])[0]
        if not given:
            return 401, "the token is missing: open the URL the server printed, which carries it"
        if not hmac.compare_digest(given.encode(), self.token.encode()):
            return 403, "the token is wrong: open the URL the server printed"
        return None

    async def __call__(self, scope, receive, send):
        if scope["type"] not in ("http", "websocket"):
            return await self.app(scope, receive, send)
        started = False

        async def send_with_headers(message):
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
                message = dict(message)
                message["headers"] = list(message.get("headers", [])) + _HEADERS
            await send(message)

        refused = self.refusal(scope)
        if refused is not None:
            if scope["type"] == "websocket":
                return await send({"type": "websocket.close", "code": 1008})
            return await error(refused[1], refused[0])(scope, receive, send_with_headers)
        try:
            await self.app(scope, receive, send_with_headers)
        except Exception as exc:  # a fault of a route: one line to the client, the server goes on
            if scope["type"] != "http" or started:
                raise
            print(f"{output.program()}: {scope.get('path', '')}: {type(exc).__name__}: {exc}", file=sys.stderr,
                  flush=True)
            await _failure(exc)(scope, receive, send_with_headers)


def _failure(exc: Exception) -> JSONResponse:
    return error(f"the server failed: {type(exc).__name__}: {exc}"[:300], 500)


def make_app(routes: Sequence[BaseRoute], *, token: str, host: str, port: int) -> Starlette:
    """A Starlette app of ``routes`` behind the guard; ``app.state.guard`` holds the guard (its
    ``port`` is set by ``serve`` when the app is made before its port is known: pass 0)."""
    app = Starlette(routes=list(routes))

    async def not_found(request, exc):
        return error(f"nothing at {request.url.path}", 404)

    async def bad_method(request, exc):
        return error(f"{request.method} is not allowed at {request.url.path}", 405)

    async def failed(request, exc):
        return _failure(exc)

    app.add_exception_handler(404, not_found)
    app.add_exception_handler(405, bad_method)
    app.add_exception_handler(500, failed)
    if not token:
        raise ValueError("a server needs a token")
    app.state.token = token
    app.state.host = host
    app.state.port = int(port)
    app.state.addresses = own_addresses() if _is_wildcard(host) else []
    app.add_middleware(Guard, bind=app.state)
    return app


def url_of(app: Starlette, path: str = "/") -> str:
    """The address to open: the server's origin, ``path`` and the token."""
    host = _host_literal(app.state.host)
    if _is_wildcard(app.state.host):
        host = _host_literal(app.state.addresses[0]) if app.state.addresses else "127.0.0.1"
    sep = "&" if "?" in path else "?"
    return f"http://{host}:{app.state.port}{path}{sep}token={app.state.token}"


class _Server(uvicorn.Server):
    """uvicorn's server, with the stop signals of every command: Ctrl-C, SIGTERM and SIGHUP stop it
    gracefully, a second Ctrl-C at once; the first signal's number is kept for the exit status
    instead of being raised again once the server is down."""

    signum: int | None = None

    def handle_exit(self, sig, frame):
        if self.signum is None:
            self.signum = sig
        if self.should_exit and sig == signal.SIGINT:
            self.force_exit = True
        else:
            self.should_exit = True

    def install_signal_handlers(self) -> None:  # older uvicorn
        pass


def serve(app: Starlette, *, host: str = "127.0.0.1", port: int = 0, open_browser: bool = True, title: str,
          path: str = "/", stream=None) -> int:
    """Serves ``app`` until Ctrl-C, SIGTERM or SIGHUP; returns the exit status (0, or 128 + the signal).

    Binds ``host:port`` (a free port when 0), prints the URL with the token as the first line
    (on ``stream``, default standard output), then a line naming ``title``, opens the browser
    unless told not to, and serves."""
    stream = stream or sys.stdout
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.bind((host, port))
    except OSError as exc:
        sock.close()
        raise OSError(f"cannot listen on {_host_literal(host)}:{port}: {exc.strerror or exc}") from None
    sock.listen(128)
    sock.set_inheritable(True)
    bound = sock.getsockname()[1]
    app.state.port = bound
    app.state.host = host
    app.state.addresses = own_addresses() if _is_wildcard(host) else []
    url = url_of(app, path)
    print(url, file=stream, flush=True)
    print(f"{output.program()}: {title} at the address above; Ctrl-C stops it", file=stream, flush=True)
    if not _is_loopback(host):
        where = "every interface of this machine" if _is_wildcard(host) else _host_literal(host)
        print(f"{output.program()}: warning: listening on {where}, not only this machine: anyone who can reach "
              f"it and has the URL's token can use the page (the traffic is not encrypted)", file=sys.stderr,
              flush=True)
    server = _Server(uvicorn.Config(app, log_level="warning", lifespan="off", access_log=False))
    if open_browser:
        threading.Thread(target=_open_when_started, args=(server, url), daemon=True).start()
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        handlers[signal.SIGHUP] = signal.signal(signal.SIGHUP, server.handle_exit)
    try:
        server.run(sockets=[sock])
    finally:
        for sig, old in handlers.items():
            signal.signal(sig, old)
        sock.close()
    if server.signum is not None:
        print(f"{output.program()}: stopped by {signal_name(server.signum)}", file=sys.stderr, flush=True)
        return stopped_status(server.signum)
    return EXIT_OK


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _open_when_started(server: uvicorn.Server, url: str) -> None:
    for _ in range(200):
        if server.started or server.should_exit:
            break
        time.sleep(0.05)
    if server.started:
        try:
            webbrowser.open(url)
        except Exception:  # no browser here: the printed URL is enough
            pass


def json_body(raw: bytes) -> dict:
    """A request's JSON object; ValueError with one line when it is not one."""
    if len(raw or b"") > MAX_BODY:
        raise ValueError(f"the request body is over {MAX_BODY} bytes")
    try:
        body = json.loads(raw or b"null")
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"the request body is not JSON: {exc}") from None
    except RecursionError:
        raise ValueError("the request body is JSON nested too deep") from None
    if not isinstance(body, dict):
        raise ValueError("the request body must be a JSON object")
    return body
