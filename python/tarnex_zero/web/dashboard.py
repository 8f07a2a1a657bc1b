"""The live dashboard of a run folder: what a loop or a self-play run has written so far, as JSON
for the page to draw, the page itself, the replay page of any of its games and its raw files.

A loop folder (``loop.json``, ``loop.log``, ``gen-NNNN/``) gives the strength over generations
with the intervals of its matches, the rating ladder when the folder has one, the training losses
of every generation on one step axis, the self-play throughput of every generation (games an hour,
evaluations a second, the cache's share, CPU use when its self-play summary has them), the
generation in progress and the latest games. A plain self-play folder (``game-NNNNNN.npz``) gives
its summaries (any JSON summary file in it) and its latest games.

Routes, relative to the page (every one answers bad input with a 4xx and a one-line JSON error):

* ``GET /``: the page; it asks ``api/run`` again every two seconds and redraws what changed;
* ``GET /api/run?log=N&games=N``: the run as JSON (the last ``log`` lines of its log, the newest
  ``games`` games), with an ETag: a request with ``If-None-Match`` gets 304 while nothing changed;
* ``GET /game?record=PATH``: the replay page of a record of the run (``PATH`` relative to the folder);
* ``GET /file?path=PATH``: a picture, JSON, JSON-lines or log file of the run.

Nothing outside the folder is ever read: a path with ``..``, an absolute path, or one that leads
out through a link is refused. Only regular files are read (a named pipe or a device in the folder
is passed over, never waited on), each up to a bound, and the view names the folder, never its
place on the machine.
"""
from __future__ import annotations

import hashlib
import json
import math
import os
import re
import stat
import time
from collections import deque
from pathlib import Path, PurePosixPath

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, HTMLResponse, JSONResponse, Response
from starlette.routing import Route

from ..loop import LADDER_NAME, LADDER_PICTURE, SELFPLAY_SUMMARY_NAME, STATE_NAME
from ..records import RecordError, read_record, record_files
from ..show.pages import GameView, page_html
from .dashboard_page import dashboard_html

__all__ = ["dashboard_routes", "RunReader", "DashboardError", "LADDER_NAMES", "LIMITS", "SERVED_SUFFIXES"]

LOG_NAME = "loop.log"
# Rating ladders a loop folder may hold, first found wins.
LADDER_NAMES = (LADDER_NAME,)
SERVED_SUFFIXES = {".png": "image/png", ".json": "application/json", ".jsonl": "application/x-ndjson",
                   ".log": "text/plain; charset=utf-8", ".txt": "text/plain; charset=utf-8",
                   ".svg": "image/svg+xml", ".gif": "image/gif"}
_GENERATION = re.compile(r"gen-(\d{4,})")
_RECORD = re.compile(r"game-\d{6,}\.npz")
_LADDER_GENERATION = re.compile(r"gen (\d+)")
LIMITS = {"log": (0, 1000, 40), "games": (0, 200, 12)}
LOSS_KEYS = ("loss", "policy_loss", "value_loss")
# The most read of one file: a JSON file, a JSON-lines file, and the end of a log.
MAX_JSON_BYTES = 16 << 20
MAX_JSONL_BYTES = 64 << 20
MAX_TAIL_BYTES = 1 << 20
# A loop that has written nothing for this long after a generation's end has stopped.
LOOP_QUIET_SECONDS = 60
# The closing lines of a self-play run's log (selfplay.summary writes them).
_DONE = re.compile(r"selfplay (?:done|incomplete): (\d+) games? played this run")
_ENDED = re.compile(r"selfplay (?:done|incomplete):")
_FIGURES = re.compile(r"(\d+) moves, (\d+) evaluations in ([0-9.]+) s: ([0-9.]+) evaluations/s, ([0-9.]+) moves/s"
                      r"(?:, CPU utilisation (\d+)%)?")
_CACHE = re.compile(r"answered by the cache \((\d+)% of requests\)")


class DashboardError(Exception):
    """A request the dashboard refuses: the status and one line."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _refusal(error: DashboardError) -> JSONResponse:
    return JSONResponse({"error": str(error)}, status_code=error.status)


# ---------------------------------------------------------------------------
# Reading the folder
# ---------------------------------------------------------------------------
def _stamp(path: Path) -> tuple[int, int] | None:
    try:
        st = path.stat()
    except OSError:
        return None
    return st.st_mtime_ns, st.st_size


def is_regular(path: Path) -> bool:
    """Whether ``path`` is a regular file (a link followed), without opening it."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def read_regular(path: Path, limit: int, *, tail: bool = False) -> bytes:
    """The bytes of the regular file ``path``, at most ``limit`` of them (its last ones with ``tail``,
    else ValueError when it is longer). Opened without waiting (a named pipe or a device never holds up
    the reader: OSError for anything but a regular file)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(f"{path.name} is not a regular file")
        if st.st_size > limit and not tail:
            raise ValueError(f"{path.name} is over {limit} bytes")
        if tail and st.st_size > limit:
            os.lseek(fd, st.st_size - limit, os.SEEK_SET)
        chunks, left = [], limit
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def _load_json(path: Path):
    try:
        return json.loads(read_regular(path, MAX_JSON_BYTES).decode("utf-8"))
    except RecursionError:
        raise ValueError(f"{path.name} is nested too deep") from None


class RunReader:
    """Reads a run folder into the JSON the page draws; a file is parsed again only when its
    modification time or size has changed, so that asking every two seconds stays cheap on a long run."""

    def __init__(self, folder: Path):
        self.root = Path(folder).resolve()
        self.folder = self.root
        self._cache: dict[tuple[str, str], tuple[tuple[int, int], object]] = {}
        self._plain: dict[str, bool] = {}  # during one view: path -> not a link
        self._gens: list[tuple[int, Path]] | None = None  # during one view: the generation folders

    # -- cached parsing ---------------------------------------------------------
    def within(self, path: Path) -> bool:
        """Whether ``path`` (a path the reader made under the folder) is in the folder once every
        link on the way is followed. Links are rare: each step is looked at once a view, and only
        a path through a link is resolved."""
        try:
            parts = path.relative_to(self.root).parts
        except ValueError:
            return False
        current = str(self.root)
        for part in parts:
            current = os.path.join(current, part)
            plain = self._plain.get(current)
            if plain is None:
                try:
                    plain = not stat.S_ISLNK(os.lstat(current).st_mode)
                except OSError:  # not there: nothing to read
                    plain = True
                self._plain[current] = plain
            if not plain:
                try:
                    return Path(os.path.realpath(path)).is_relative_to(self.root)
                except (OSError, ValueError):
                    return False
        return True

    def _cached(self, kind: str, path: Path, parse):
        stamp = _stamp(path) if self.within(path) else None
        if stamp is None:
            self._cache.pop((kind, str(path)), None)
            return None
        key = (kind, str(path))
        hit = self._cache.get(key)
        if hit is not None and hit[0] == stamp:
            return hit[1]
        try:
            value = parse(path)
        except (OSError, ValueError, RecordError, RecursionError):
            value = None
        self._cache[key] = (stamp, value)
        return value

    def _json(self, path: Path):
        return self._cached("json", path, _load_json)

    def _jsonl(self, path: Path) -> list[dict]:
        def parse(p: Path) -> list[dict]:
            rows = []
            for line in read_regular(p, MAX_JSONL_BYTES).decode("utf-8", errors="replace").splitlines():
                try:
                    row = json.loads(line)
                except (ValueError, RecursionError):  # a line being written, or a damaged one
                    continue
                if isinstance(row, dict):
                    rows.append(row)
            return rows

        return self._cached("jsonl", path, parse) or []

    def _records(self, folder: Path) -> list[tuple[int, Path]]:
        """The folder's records that lie inside the run folder, listed again when the folder changes."""
        return self._cached("records", folder, lambda p: [(i, f) for i, f in record_files(p) if self.within(f)]) or []

    def _game(self, path: Path) -> dict | None:
        def parse(p: Path) -> dict:
            if not is_regular(p):
                raise OSError(f"{p.name} is not a regular file")
            record = read_record(p)
            return {"moves": int(record.history.shape[0]), "scores": [int(s) for s in record.scores],
                    "payoff": [float(v) for v in record.payoff],
                    "network": str((record.metadata.get("network") or {}).get("name", ""))
                    if isinstance(record.metadata.get("network"), dict) else ""}

        return self._cached("game", path, parse)

    # -- the run ------------------------------------------------------------------
    def kind(self) -> str:
        if (self.folder / STATE_NAME).is_file() or any(self._generation_dirs()):
            return "loop"
        if self._records(self.folder) or (self.folder / "logs").is_dir():
            return "selfplay"
        return "empty"

    def _generation_dirs(self) -> list[tuple[int, Path]]:
        if self._gens is None:
            self._gens = self._list_generation_dirs()
        return self._gens

    def _list_generation_dirs(self) -> list[tuple[int, Path]]:
        found = []
        try:
            entries = list(self.folder.iterdir())
        except OSError:
            return []
        for entry in entries:
            match = _GENERATION.fullmatch(entry.name)
            if match and entry.is_dir():
                found.append((int(match.group(1)), entry))
        return sorted(found)

    def view(self, *, log: int = LIMITS["log"][2], games: int = LIMITS["games"][2]) -> dict:
        self._plain, self._gens = {}, None
        kind = self.kind()
        view: dict = {"kind": kind, "name": self.root.name}
        if kind == "loop":
            view.update(self._loop_view())
            view["games"] = self._latest_games(self._loop_records(games), games)
            view["log"] = self._tail(self.folder / LOG_NAME, log)
        else:
            logs = sorted((self.folder / "logs").glob("selfplay-*.log")) if (self.folder / "logs").is_dir() else []
            view["summaries"] = self._selfplay_summaries() or self._log_summaries(logs)
            view["games"] = self._latest_games([(None, i, p) for i, p in self._records(self.folder)], games)
            view["log"] = self._tail(logs[-1], log) if logs else []
        view["files"] = self._files(kind)
        view["updated"] = self._updated(kind)
        view["finished"] = self._finished(kind, view)
        return view

    def _finished(self, kind: str, view: dict) -> bool:
        """Whether the run has ended: a loop whose last generation is done and that has written nothing
        since, a self-play folder whose newest run said it was done."""
        if kind == "loop":  # a loop between generations starts the next one at once: quiet there, it has ended
            updated = view.get("updated")
            return (not view.get("in_progress") and bool(view.get("generations")) and updated is not None
                    and time.time() - updated > LOOP_QUIET_SECONDS)
        if kind == "selfplay":
            return any(_ENDED.search(line) for line in view.get("log") or [])
        return False

    # -- a loop --------------------------------------------------------------------
    def _loop_view(self) -> dict:
        state = self._json(self.folder / STATE_NAME)
        state = state if isinstance(state, dict) else {}
        history = {int(h["generation"]): h for h in state.get("history", []) if isinstance(h, dict)
                   and isinstance(h.get("generation"), int)}
        generations, losses, offset = [], [], 0
        # Unfinished generations, oldest first: the one whose matches still run beside the next
        # generation's stages, and that next one.
        in_progress = []
        for g, folder in self._generation_dirs():
            entry = history.get(g) or self._json(folder / "generation.json")
            metrics = self._jsonl(folder / "train" / "metrics.jsonl")
            last_step = 0
            for row in metrics:
                step = _number(row.get("step"))
                if step is None:
                    continue
                last_step = max(last_step, int(step))
                point = {"generation": g, "step": offset + int(step), "kind": row.get("kind")}
                point.update({k: row[k] for k in LOSS_KEYS if _number(row.get(k)) is not None})
                losses.append(point)
            offset += last_step
            selfplay = self._throughput(folder, entry)
            if isinstance(entry, dict) and "anchors" in entry:
                generations.append({"generation": g, "accepted": bool(entry.get("accepted")),
                                    "best_before": entry.get("best_before"),
                                    "gate": _share(entry.get("gate"), self._json(folder / "gate.json")),
                                    "anchors": {name: _share(v, self._json(folder / f"anchor-{name}.json"))
                                                for name, v in (entry.get("anchors") or {}).items()},
                                    "timings": entry.get("timings") or {}, "selfplay": selfplay,
                                    "train": _last_losses(metrics)})
            else:
                in_progress.append(self._in_progress(g, folder, state, selfplay, metrics))
        loop = {k: state.get(k) for k in ("generation", "stage", "best", "settings")}
        return {"loop": loop, "generations": generations, "in_progress": in_progress, "losses": losses,
                "ladder": self._ladder()}

    def _throughput(self, folder: Path, entry) -> dict:
        records = folder / "records"
        games = len(self._records(records))
        timings = self._json(folder / "timings.json")
        seconds = timings.get("selfplay") if isinstance(timings, dict) else None
        out = {"games": games, "seconds": seconds,
               "games_per_hour": games / seconds * 3600 if isinstance(seconds, (int, float)) and seconds > 0 else None}
        summary = self._json(folder / SELFPLAY_SUMMARY_NAME)
        if isinstance(summary, dict):
            out.update(_summary_figures(summary))
        return out

    def _in_progress(self, g: int, folder: Path, state: dict, selfplay: dict, metrics: list[dict]) -> dict:
        matches = {}
        for name in ("gate", "anchor-greedy", "anchor-uniform"):
            log = folder / f"{name}.games.jsonl"
            rows = self._jsonl(log)
            if rows:
                played = [r for r in rows if "payoff" in r]
                matches[name] = {"games": len(played), "planned": rows[0].get("planned_games"),
                                 "done": (folder / f"{name}.json").is_file()}
        trained = [r for r in metrics if r.get("kind") == "train"]
        settings = state.get("settings") if isinstance(state.get("settings"), dict) else {}
        planned = settings.get("first_games") if g == 1 and settings.get("first_games") else settings.get("games")
        steps = settings.get("first_steps") if g == 1 and settings.get("first_steps") else settings.get("steps")
        return {"generation": g, "stage": state.get("stage") if state.get("generation") == g else None,
                "selfplay_games": selfplay["games"], "selfplay_planned": planned,
                "train_step": trained[-1].get("step") if trained else None, "train_steps": steps, "matches": matches}

    def _ladder(self) -> dict | None:
        """The loop's rating table, best first: each player's rating (mu, sigma, ordinal = mu - 3 sigma),
        games and payoff share; ``generation`` for the loop's own networks ("gen N")."""
        for name in LADDER_NAMES:
            data = self._json(self.folder / name)
            rows = data.get("table") if isinstance(data, dict) else data
            if not isinstance(rows, list):
                continue
            table = []
            for row in rows:
                if not isinstance(row, dict) or not isinstance(row.get("player"), str):
                    continue
                mu, sigma = _number(row.get("mu")), _number(row.get("sigma"))
                if mu is None or sigma is None:
                    continue
                ours = _LADDER_GENERATION.fullmatch(row["player"])
                table.append({"player": row["player"], "generation": int(ours.group(1)) if ours else None,
                              "mu": mu, "sigma": sigma, "ordinal": _number(row.get("ordinal")),
                              "games": row.get("games"), "share": _number(row.get("share"))})
            return {"file": name, "games": data.get("games") if isinstance(data, dict) else None,
                    "model": data.get("rating_model") if isinstance(data, dict) else None, "table": table}
        return None

    def _loop_records(self, count: int) -> list[tuple[int | None, int, Path]]:
        """The records of the newest generations, at least ``count`` of them when there are."""
        found = []
        for g, folder in reversed(self._generation_dirs()):
            if len(found) >= count:
                break
            found += [(g, i, p) for i, p in self._records(folder / "records")]
        return found

    # -- a self-play folder -------------------------------------------------------------
    def _selfplay_summaries(self) -> list[dict]:
        found = []
        for path in sorted(self.folder.glob("*.json")):
            data = self._json(path)
            if isinstance(data, dict) and {"evaluations", "wall_seconds", "requested"} <= set(data):
                found.append({"file": path.name, **_summary_figures(data)})
        return found

    def _log_summaries(self, logs: list[Path]) -> list[dict]:
        """A run without a summary file: each log's closing lines (games, time, evaluations, moves, the
        cache's share, CPU use), or for a run still going its records so far."""
        found = []
        for path in logs:
            text = "\n".join(self._cached("log", path, lambda p: self._tail(p, 200)) or [])
            done, figures = _DONE.search(text), _FIGURES.search(text)
            if done and figures:
                wall = float(figures.group(3))
                cache = _CACHE.search(text)
                found.append({"file": f"logs/{path.name}", "finished": int(done.group(1)), "wall_seconds": wall,
                              "evaluations_per_second": float(figures.group(4)),
                              "moves_per_second": float(figures.group(5)),
                              "cache_share": int(cache.group(1)) / 100 if cache else None, "cpu_use": None,
                              "cpu_utilisation": int(figures.group(6)) / 100 if figures.group(6) else None,
                              "summary_games_per_hour": int(done.group(1)) / wall * 3600 if wall > 0 else None})
        if found:
            return found
        records = self._records(self.folder)
        if not records:
            return []
        return [{"file": "records so far", "finished": len(records), "wall_seconds": None,
                 "evaluations_per_second": None, "moves_per_second": None, "cache_share": None, "cpu_use": None,
                 "cpu_utilisation": None, "summary_games_per_hour": None}]

    # -- shared ----------------------------------------------------------------------------
    def _latest_games(self, found: list[tuple[int | None, int, Path]], count: int) -> list[dict]:
        games = []
        for g, index, path in sorted(found, key=lambda t: (t[0] or 0, t[1]), reverse=True)[:count]:
            info = self._game(path)
            if info is None:
                continue
            games.append({"record": path.relative_to(self.folder).as_posix(), "generation": g, "index": index,
                          "name": path.stem, **info})
        return games

    def _tail(self, path: Path, lines: int) -> list[str]:
        if lines == 0 or not self.within(path):
            return []
        try:
            text = read_regular(path, MAX_TAIL_BYTES, tail=True).decode("utf-8", errors="replace")
        except (OSError, ValueError):
            return []
        return list(deque(text.splitlines(), maxlen=lines))

    def _files(self, kind: str) -> list[str]:
        names = [STATE_NAME, LOG_NAME, "strength.png", *LADDER_NAMES, LADDER_PICTURE] if kind == "loop" else []
        names += [p.name for p in sorted(self.folder.glob("*.json"))] if kind != "loop" else []
        return [n for n in dict.fromkeys(names) if (self.folder / n).is_file()]

    def _updated(self, kind: str) -> float | None:
        paths = [self.folder / STATE_NAME, self.folder / LOG_NAME] if kind == "loop" else [self.folder]
        for _, folder in self._generation_dirs()[-1:]:
            paths += [folder, folder / "records", folder / "train" / "metrics.jsonl",
                      *folder.glob("*.games.jsonl")]
        stamps = [s[0] for s in map(_stamp, paths) if s is not None]
        return max(stamps) / 1e9 if stamps else None

    # -- paths asked for --------------------------------------------------------------------
    def inside(self, relative: str) -> Path:
        """The file ``relative`` (a path inside the folder, with forward slashes) names;
        DashboardError 400 when it would lead outside the folder, 404 when there is no such file."""
        if not relative or "\x00" in relative or "\\" in relative:
            raise DashboardError(400, "a path inside the run folder is needed")
        pure = PurePosixPath(relative)
        if pure.is_absolute() or any(part in ("..", "") for part in relative.split("/")):
            raise DashboardError(400, f"{relative!r} is not a path inside the run folder")
        path = self.root.joinpath(*pure.parts)
        try:
            resolved = path.resolve(strict=True)
        except (OSError, RuntimeError):
            raise DashboardError(404, f"no file {relative!r} in the run folder") from None
        if not resolved.is_relative_to(self.root):
            raise DashboardError(400, f"{relative!r} leads outside the run folder")
        if not resolved.is_file():
            raise DashboardError(404, f"no file {relative!r} in the run folder")
        return resolved


def _finite(value):
    """``value`` with every NaN or infinity (which a damaged file may hold, and JSON cannot) as None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def _number(value) -> float | None:
    """A finite number, else None (JSON has no NaN: a diverged loss is shown as missing)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _share(brief, result=None) -> dict | None:
    """A match's share and interval from the generation's brief; ``too_short`` from the match's own
    result when it says so (an interval too wide to tell the players apart)."""
    if not isinstance(brief, dict) or _number(brief.get("share")) is None:
        return None
    interval = brief.get("interval")
    low, high = (interval if isinstance(interval, list) and len(interval) == 2 else (None, None))
    return {"share": brief["share"], "low": _number(low), "high": _number(high), "games": brief.get("games"),
            "verdict": brief.get("verdict"),
            "too_short": bool(result.get("too_short")) if isinstance(result, dict) else False}


def _summary_figures(summary: dict) -> dict:
    wall = _number(summary.get("wall_seconds")) or 0.0
    evaluations = _number(summary.get("evaluations")) or 0.0
    cpu = _number(summary.get("cpu_seconds"))
    finished = _number(summary.get("finished")) or 0.0
    return {"finished": int(finished), "wall_seconds": wall,
            "evaluations_per_second": evaluations / wall if wall > 0 else None,
            "moves_per_second": _number(summary.get("moves_per_second")),
            "cache_share": (_number(summary.get("cache_hits")) or 0.0) / evaluations if evaluations else None,
            "cpu_use": cpu / wall if cpu is not None and wall > 0 else None,
            "cpu_utilisation": _number(summary.get("cpu_utilisation")),
            "summary_games_per_hour": finished / wall * 3600 if wall > 0 else None}


def _last_losses(metrics: list[dict]) -> dict:
    out = {}
    for kind in ("train", "validation"):
        rows = [r for r in metrics if r.get("kind") == kind]
        if rows:
            out[kind] = {k: rows[-1][k] for k in ("step", *LOSS_KEYS) if _number(rows[-1].get(k)) is not None}
    return out


# ---------------------------------------------------------------------------
# Routes
# ---------------------------------------------------------------------------
def _whole(request: Request, name: str) -> int:
    low, high, default = LIMITS[name]
    text = request.query_params.get(name)
    if text is None:
        return default
    if not re.fullmatch(r"[0-9]{1,7}", text):
        raise DashboardError(400, f"{name} must be a whole number from {low} to {high}, not {text!r}")
    value = int(text)
    if not low <= value <= high:
        raise DashboardError(400, f"{name} must be a whole number from {low} to {high}, not {value}")
    return value


def _only(request: Request, *names: str) -> None:
    unknown = sorted(set(request.query_params) - {"token", *names})
    if unknown:
        raise DashboardError(400, f"unknown query parameter {unknown[0]!r}")


def _token_query(request: Request) -> str:
    token = request.query_params.get("token")
    return f"?token={token}" if token else ""


def dashboard_routes(run_folder: Path, *, prefix: str = "", refresh_seconds: float = 2.0) -> list[Route]:
    """The dashboard's routes for ``run_folder`` under ``prefix`` (e.g. "/run"; the page is at
    ``prefix + "/"``); the page asks for the run again every ``refresh_seconds``."""
    reader = RunReader(run_folder)

    def guarded(handler):
        async def endpoint(request: Request) -> Response:
            try:  # the folder is read on a worker thread: a slow disk never holds up the server
                return await run_in_threadpool(handler, request)
            except DashboardError as error:
                return _refusal(error)
        return endpoint

    def page(request: Request) -> Response:
        _only(request)
        return HTMLResponse(dashboard_html(reader.root.name, refresh_seconds))

    def run(request: Request) -> Response:
        _only(request, *LIMITS)
        body = json.dumps(_finite(reader.view(log=_whole(request, "log"), games=_whole(request, "games"))),
                          separators=(",", ":"), allow_nan=False, default=str).encode()
        etag = '"' + hashlib.sha1(body).hexdigest()[:20] + '"'
        headers = {"ETag": etag}
        if request.headers.get("if-none-match") == etag:
            return Response(status_code=304, headers=headers)
        return Response(body, media_type="application/json", headers=headers)

    def game(request: Request) -> Response:
        _only(request, "record", "move")
        relative = request.query_params.get("record", "")
        path = reader.inside(relative)
        if not _RECORD.fullmatch(path.name):
            raise DashboardError(400, f"{relative!r} is not a game record (game-NNNNNN.npz)")
        try:
            view = GameView(read_record(path), name=path.stem)
        except RecordError as error:
            raise DashboardError(422, str(error)) from None
        start = None
        if "move" in request.query_params:
            text = request.query_params["move"]
            if not re.fullmatch(r"[0-9]{1,6}", text) or int(text) > view.moves:
                raise DashboardError(400, f"move must be a whole number from 0 to {view.moves}, not {text!r}")
            start = int(text)
        title = relative.removesuffix(".npz")
        view.name = title
        return HTMLResponse(page_html(view, index_link="./" + _token_query(request), start=start))

    def file(request: Request) -> Response:
        _only(request, "path")
        relative = request.query_params.get("path", "")
        path = reader.inside(relative)
        media = SERVED_SUFFIXES.get(path.suffix.lower())
        if media is None:
            raise DashboardError(403, f"{relative!r}: the dashboard serves only "
                                      + ", ".join(sorted(SERVED_SUFFIXES)) + " files")
        return FileResponse(path, media_type=media)

    base = prefix.rstrip("/")
    return [Route(f"{base}/", guarded(page), methods=["GET"]),
            Route(f"{base}/api/run", guarded(run), methods=["GET"]),
            Route(f"{base}/game", guarded(game), methods=["GET"]),
            Route(f"{base}/file", guarded(file), methods=["GET"])]

