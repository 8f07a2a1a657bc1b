"""The dashboard's page: one HTML document with its style and script inline (nothing is fetched
but the app's own ``api/run``, ``game`` and ``file``). The script draws every chart as inline SVG
from the run's JSON and asks for it again every few seconds; an unchanged run costs a 304."""
from __future__ import annotations

import html
import json

from tarnex.drawing import PLAYER_COLOURS, PLAYER_NAMES

from ..base.plotting import SERIES_COLOURS

__all__ = ["dashboard_html"]

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       color: #222; background: #fafafa; margin: 20px 24px; }
h1 { font-size: 20px; font-weight: 600; margin: 0 0 4px; }
h2 { font-size: 15px; font-weight: 600; margin: 0 0 8px; }
h2 .muted { font-weight: 400; }
.muted { color: #666; font-size: 13px; }
#status { margin: 2px 0 14px; font-size: 14px; }
#live { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; background: #ddd;
        margin-left: 8px; }
#live.on { background: #d8f0e4; color: #05603a; }
#live.off { background: #fbe2d5; color: #8a2c00; }
#live.done { background: #e4e4f4; color: #333366; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(520px, 1fr)); gap: 16px; }
.card { background: #fff; border-radius: 6px; box-shadow: 0 1px 4px rgba(0,0,0,.12); padding: 12px 14px; min-width: 0; }
.card.wide { grid-column: 1 / -1; }
svg.chart { width: 100%; height: auto; display: block; }
svg.chart text { font-size: 11px; fill: #444; }
svg.chart .axis { stroke: #999; stroke-width: 1; }
svg.chart .gridline { stroke: #eee; stroke-width: 1; }
table.data { border-collapse: collapse; width: 100%; font-size: 13px; }
table.data th, table.data td { padding: 4px 8px; border-bottom: 1px solid #eee; text-align: right;
                               font-variant-numeric: tabular-nums; white-space: nowrap; }
table.data th { font-weight: 600; background: #f5f5f5; }
table.data th:first-child, table.data td:first-child { text-align: left; }
table.data tr.promoted td { background: #f2f7fb; }
.scroll { overflow-x: auto; }
.swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px; border: 1px solid rgba(0,0,0,.25);
          margin-right: 3px; vertical-align: -1px; }
pre#log { background: #1e1e1e; color: #ddd; padding: 8px 10px; border-radius: 4px; font-size: 12px;
          max-height: 260px; overflow: auto; white-space: pre-wrap; margin: 0; }
a { color: #0072B2; }
#files a { margin-right: 12px; }
.hidden { display: none; }
#error { color: #a00; font-size: 13px; }
"""

_SCRIPT = r"""
(() => {
"use strict";
const CONFIG = JSON.parse(document.getElementById("config").textContent);
const NS = "http://www.w3.org/2000/svg";
const token = new URLSearchParams(location.search).get("token");
const $ = id => document.getElementById(id);
let etag = null;

function withToken(url) {
  return token ? url + (url.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : url;
}
function node(name, attrs, parent, text) {
  const e = name.startsWith("svg:") ? document.createElementNS(NS, name.slice(4)) : document.createElement(name);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== null && v !== undefined) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
const fmt = (v, digits = 3) => (v === null || v === undefined || Number.isNaN(v)) ? "–" : Number(v).toFixed(digits);
const pct = v => (v === null || v === undefined) ? "–" : (100 * v).toFixed(0) + "%";
const big = v => (v === null || v === undefined) ? "–"
  : v >= 100 ? Math.round(v).toLocaleString("en") : Number(v).toFixed(1);
const seconds = s => {
  if (s === null || s === undefined) return "–";
  if (s < 10) return s.toFixed(1) + " s";
  if (s < 90) return s.toFixed(0) + " s";
  if (s < 5400) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
};
const cpuText = s => (s.cpu_use === null || s.cpu_use === undefined) ? "–"
  : s.cpu_use.toFixed(1) + (s.cpu_utilisation ? ` (${pct(s.cpu_utilisation)})` : "");
const shareText = b => b ? `${fmt(b.share)} [${fmt(b.low)}, ${fmt(b.high)}]` + (b.too_short ? " *" : "") : "–";

// ---- charts ------------------------------------------------------------------------
function ticks(lo, hi, wanted, integer) {
  const span = hi - lo || 1;
  const raw = span / wanted, mag = Math.pow(10, Math.floor(Math.log10(raw)));
  let step = [1, 2, 2.5, 5, 10].map(m => m * mag).find(s => span / s <= wanted) || 10 * mag;
  if (integer) step = Math.max(1, Math.round(step));
  const out = [];
  for (let v = Math.ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * span; v += step) out.push(+v.toPrecision(12));
  return out;
}
function tickText(v) { return Math.abs(v) >= 1000 ? Math.round(v).toLocaleString("en") : String(+v.toPrecision(4)); }

function chart(svg, o) {
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  const W = 600, H = o.height || 280, R = 14, T = 30, B = 40;
  let L = 58;  // widened below to the y tick labels, so that the axis title never lies over them
  svg.setAttribute("viewBox", `0 0 ${W} ${H}`);
  svg.setAttribute("class", "chart");
  const pts = o.series.flatMap(s => s.points);
  if (!pts.length) {
    node("svg:text", {x: W / 2, y: H / 2, "text-anchor": "middle", class: "empty"}, svg, o.empty || "nothing yet");
    return;
  }
  let [x0, x1] = o.x || [Math.min(...pts.map(p => p.x)), Math.max(...pts.map(p => p.x))];
  if (x0 === x1) { x0 -= 1; x1 += 1; }
  const ys = pts.flatMap(p => [p.y, p.lo, p.hi]).concat((o.hlines || []).map(h => h.y))
    .filter(v => v !== null && v !== undefined);
  let [y0, y1] = o.y || [Math.min(...ys), Math.max(...ys)];
  if (!o.y) {
    const pad = (y1 - y0) * 0.08 || Math.abs(y1) * 0.1 || 1;
    y0 = o.zero ? Math.min(0, y0) : y0 - pad;
    y1 += pad;
  }
  const yTicks = ticks(y0, y1, 5, false);
  L = Math.max(L, 30 + 7 * Math.max(...yTicks.map(v => tickText(v).length)));
  const px = x => L + (x - x0) / (x1 - x0) * (W - L - R), py = y => H - B - (y - y0) / (y1 - y0) * (H - T - B);
  for (const band of o.bands || []) {
    node("svg:rect", {x: px(band[0]), y: T, width: Math.max(1, px(band[1]) - px(band[0])), height: H - T - B,
                      fill: "#eef3f8", class: "band"}, svg);
  }
  for (const v of yTicks) {
    node("svg:line", {x1: L, x2: W - R, y1: py(v), y2: py(v), class: "gridline"}, svg);
    node("svg:text", {x: L - 6, y: py(v) + 4, "text-anchor": "end"}, svg, tickText(v));
  }
  for (const v of (o.xTicks || ticks(x0, x1, 8, o.integerX))) {
    node("svg:line", {x1: px(v), x2: px(v), y1: H - B, y2: H - B + 4, class: "axis"}, svg);
    node("svg:text", {x: px(v), y: H - B + 16, "text-anchor": "middle"}, svg, tickText(v));
  }
  for (const m of o.marks || []) {
    node("svg:line", {x1: px(m.x), x2: px(m.x), y1: T, y2: H - B, stroke: "#ccc", "stroke-dasharray": "2 3"}, svg);
    node("svg:text", {x: px(m.x) + 3, y: T + 10, class: "mark"}, svg, m.label);
  }
  node("svg:line", {x1: L, x2: L, y1: T, y2: H - B, class: "axis"}, svg);
  node("svg:line", {x1: L, x2: W - R, y1: H - B, y2: H - B, class: "axis"}, svg);
  for (const h of (o.hlines || []).concat(o.hline ? [o.hline] : [])) {
    node("svg:line", {x1: L, x2: W - R, y1: py(h.y), y2: py(h.y), stroke: "#555", "stroke-dasharray": "5 4",
                      class: "hline"}, svg);
    node("svg:text", {x: W - R - 2, y: py(h.y) - 4, "text-anchor": "end"}, svg, h.label);
  }
  node("svg:text", {x: (L + W - R) / 2, y: H - 6, "text-anchor": "middle"}, svg, o.xlabel);
  node("svg:text", {x: 12, y: (T + H - B) / 2, "text-anchor": "middle",
                    transform: `rotate(-90 12 ${(T + H - B) / 2})`}, svg, o.ylabel);
  let lx = L;
  o.series.forEach((s, k) => {
    const offset = (s.offset || 0);
    const g = node("svg:g", {class: "series", "data-series": s.name}, svg);
    const shown = s.points.filter(p => p.y !== null && p.y !== undefined);
    if (s.line !== false && shown.length > 1) {
      const d = shown.map((p, i) => (i ? "L" : "M") + px(p.x + offset).toFixed(1) + " " + py(p.y).toFixed(1));
      node("svg:path", {d: d.join(" "),
                        fill: "none", stroke: s.colour, "stroke-width": s.width || 1.8}, g);
    }
    for (const p of shown) {
      const x = px(p.x + offset);
      if (p.lo !== null && p.lo !== undefined && p.hi !== null && p.hi !== undefined) {
        const lo = py(p.lo), hi = py(p.hi);
        node("svg:path", {d: `M${x} ${lo} L${x} ${hi} M${x - 3} ${lo} L${x + 3} ${lo} M${x - 3} ${hi} L${x + 3} ${hi}`,
                          stroke: s.colour, "stroke-width": 1.2, fill: "none", class: "interval"}, g);
      }
      if (s.markers !== false || shown.length < 3) {
        const c = node("svg:circle", {cx: x, cy: py(p.y), r: s.r || 3.5, fill: s.hollow ? "#fff" : s.colour,
                                      stroke: s.colour, "stroke-width": 1.5, class: "point",
                                      "data-x": p.x, "data-y": p.y}, g);
        node("svg:title", {}, c, p.title || `${s.name}: ${tickText(p.x)}, ${fmt(p.y)}`);
      }
    }
    node("svg:rect", {x: lx, y: 8, width: 10, height: 10, fill: s.colour}, svg);
    const t = node("svg:text", {x: lx + 14, y: 17}, svg, s.name);
    lx += 24 + 6.2 * s.name.length;
  });
}

// ---- the run ------------------------------------------------------------------------
function status(d) {
  const parts = [];
  if (d.kind === "loop") {
    const gens = d.generations.length, loop = d.loop || {};
    parts.push(`${gens} generation${gens === 1 ? "" : "s"} done`);
    parts.push("best network: " + (loop.best ? "generation " + loop.best : "uniform"));
    for (const p of d.in_progress || []) {
      let what = `generation ${p.generation}` + (p.stage ? `, stage ${p.stage}` : "");
      what += `: self-play ${p.selfplay_games}/${p.selfplay_planned ?? "?"} games`;
      if (p.train_step !== null) what += `, training step ${p.train_step}/${p.train_steps ?? "?"}`;
      for (const [name, m] of Object.entries(p.matches)) what += `, ${name} ${m.games}/${m.planned ?? "?"} games`;
      parts.push(what);
    }
  } else if (d.kind === "selfplay") {
    parts.push(`self-play folder, ${d.games.length ? "latest game " + d.games[0].name : "no games yet"}`);
  } else {
    parts.push("nothing in this folder yet");
  }
  if (d.updated) parts.push("last written " + new Date(d.updated * 1000).toLocaleString("en-GB"));
  $("status-text").textContent = parts.join(" · ");
}

function strength(d) {
  const gens = d.generations;
  const series = [["vs uniform, same simulations", g => g.anchors.uniform, -0.12],
                  ["vs greedy", g => g.anchors.greedy, 0], ["gate vs best", g => g.gate, 0.12]];
  chart($("strength-chart"), {
    series: series.map(([name, pick, offset], k) => ({
      name, colour: CONFIG.colours[k], offset, line: k < 2,
      points: gens.filter(g => pick(g)).map(g => ({x: g.generation, y: pick(g).share, lo: pick(g).low, hi: pick(g).high,
        title: `generation ${g.generation}, ${name}: ${shareText(pick(g))} over ${pick(g).games} games`}))})),
    x: gens.length ? [gens[0].generation - 0.5, gens[gens.length - 1].generation + 0.5] : undefined,
    xTicks: gens.map(g => g.generation),
    y: [0, Math.max(0.7, ...gens.flatMap(g => [g.gate, g.anchors.uniform, g.anchors.greedy])
                               .filter(Boolean).map(b => b.high || 0))],
    bands: gens.filter(g => g.accepted).map(g => [g.generation - 0.4, g.generation + 0.4]),
    hline: {y: 0.25, label: "equal strength (0.25)"}, xlabel: "generation (shaded: promoted)",
    ylabel: "payoff share, 95% interval", empty: "no generation finished yet"});
  const body = $("generations").tBodies[0];
  body.replaceChildren();
  for (const g of gens.slice().reverse()) {
    const s = g.selfplay, t = g.timings;
    const tr = node("tr", {"data-generation": g.generation, class: g.accepted ? "promoted" : null}, body);
    const cells = [g.generation, g.accepted ? "yes" : "no", shareText(g.gate), shareText(g.anchors.uniform),
                   shareText(g.anchors.greedy), s.games, big(s.games_per_hour), big(s.evaluations_per_second),
                   pct(s.cache_share), cpuText(s),
                   seconds(t.selfplay), seconds(t.train), seconds((t.gate || 0) + (t.anchors || 0)),
                   fmt(g.train.train ? g.train.train.loss : null)];
    cells.forEach(c => node("td", {}, tr, String(c)));
  }
}

function losses(d) {
  const rows = d.losses, train = rows.filter(r => r.kind === "train"), val = rows.filter(r => r.kind === "validation");
  const keys = [["loss", "total"], ["policy_loss", "policy"], ["value_loss", "value"]];
  const series = keys.map(([key, name], k) => ({name: "train " + name, colour: CONFIG.colours[k], markers: false,
    points: train.filter(r => r[key] !== undefined).map(r => ({
      x: r.step, y: r[key], title: `generation ${r.generation}, step ${r.step}: ${name} ${fmt(r[key])}`}))}));
  series.push({name: "validation total", colour: CONFIG.colours[3], line: false, hollow: true,
    points: val.filter(r => r.loss !== undefined).map(r => ({
      x: r.step, y: r.loss, title: `generation ${r.generation}, step ${r.step}: validation ${fmt(r.loss)}`}))});
  const starts = [];
  let last = null;
  for (const r of rows) {
    if (r.generation !== last) starts.push({x: r.step, label: "g" + r.generation});
    last = r.generation;
  }
  chart($("loss-chart"), {series, marks: starts.length > 1 ? starts : [], integerX: true,
                          xlabel: "training step (all generations)",
                          ylabel: "loss", zero: true, empty: "no training step logged yet"});
}

function throughput(d) {
  const gens = d.generations;
  const axis = gens.length ? [gens[0].generation - 0.5, gens[gens.length - 1].generation + 0.5] : undefined;
  const perGeneration = (key, name, colour) => ({name, colour, points: gens
    .filter(g => g.selfplay[key] !== null && g.selfplay[key] !== undefined)
    .map(g => ({x: g.generation, y: g.selfplay[key]}))});
  chart($("rate-chart"), {height: 220, series: [perGeneration("games_per_hour", "games an hour", CONFIG.colours[0])],
    xTicks: gens.map(g => g.generation), x: axis, xlabel: "generation", ylabel: "games / hour", zero: true,
    empty: "no self-play timed yet"});
  chart($("evals-chart"), {height: 220,
    series: [perGeneration("evaluations_per_second", "evaluations a second", CONFIG.colours[2])],
    xTicks: gens.map(g => g.generation), x: axis, xlabel: "generation", ylabel: "evaluations / s", zero: true,
    empty: "no self-play summary yet"});
}

function ladder(d) {
  const box = $("ladder-card"), body = $("ladder").tBodies[0];
  if (!d.ladder) { box.classList.add("hidden"); return; }
  box.classList.remove("hidden");
  const rows = d.ladder.table;
  $("ladder-note").textContent = `${d.ladder.file}: ${d.ladder.games ?? "?"} arena games` +
    (d.ladder.model ? `, ${d.ladder.model}` : "");
  const ours = rows.filter(r => r.generation !== null).sort((a, b) => a.generation - b.generation);
  chart($("ladder-chart"), {height: 240,
    series: [{name: "generation's network, mu ± 2 sigma", colour: CONFIG.colours[0], points: ours.map(r => ({
      x: r.generation, y: r.mu, lo: r.mu - 2 * r.sigma, hi: r.mu + 2 * r.sigma,
      title: `${r.player}: mu ${fmt(r.mu, 2)}, sigma ${fmt(r.sigma, 2)}, ${r.games} games`}))}],
    hlines: rows.filter(r => r.generation === null).map(r => ({y: r.mu, label: r.player})),
    xTicks: ours.map(r => r.generation),
    x: ours.length ? [ours[0].generation - 0.5, ours[ours.length - 1].generation + 0.5] : undefined,
    xlabel: "generation (dashed: the anchors)", ylabel: "rating", empty: "no rated games yet"});
  body.replaceChildren();
  for (const r of rows) {
    const tr = node("tr", {"data-player": r.player}, body);
    [r.player, fmt(r.mu, 2), fmt(r.sigma, 2), fmt(r.ordinal, 2), r.games ?? "–", fmt(r.share)]
      .forEach(c => node("td", {}, tr, String(c)));
  }
}

function summaries(d) {
  const body = $("summaries").tBodies[0];
  body.replaceChildren();
  for (const s of d.summaries) {
    const tr = node("tr", {"data-file": s.file}, body);
    [s.file, s.finished, seconds(s.wall_seconds), big(s.summary_games_per_hour), big(s.evaluations_per_second),
     big(s.moves_per_second), pct(s.cache_share), cpuText(s)]
      .forEach(c => node("td", {}, tr, String(c)));
  }
}

function games(d) {
  const body = $("games").tBodies[0];
  body.replaceChildren();
  for (const g of d.games) {
    const tr = node("tr", {"data-record": g.record}, body);
    const a = node("a", {href: withToken("game?record=" + encodeURIComponent(g.record)), "data-record": g.record},
                   node("td", {}, tr), (g.generation ? `gen ${g.generation} · ` : "") + g.name);
    node("td", {}, tr, String(g.moves));
    const best = Math.max(...g.scores);
    g.scores.forEach((s, p) => {
      const td = node("td", {title: CONFIG.names[p]}, tr);
      node("span", {class: "swatch", style: "background:" + CONFIG.players[p]}, td);
      node(s === best ? "b" : "span", {}, td, String(s));
    });
  }
}

function log(d) {
  const pre = $("log"), atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.hidden = !d.log.length;
  $("no-log").hidden = d.log.length > 0;
  pre.textContent = d.log.join("\n");
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function files(d) {
  const box = $("files");
  box.replaceChildren();
  for (const name of d.files) {
    node("a", {href: withToken("file?path=" + encodeURIComponent(name)), target: "_blank"}, box, name);
  }
}

function render(d) {
  document.body.dataset.kind = d.kind;
  for (const e of document.querySelectorAll("[data-for]")) {
    e.classList.toggle("hidden", !e.dataset.for.split(" ").includes(d.kind));
  }
  status(d);
  if (d.kind === "loop") { strength(d); losses(d); throughput(d); ladder(d); }
  if (d.kind === "selfplay") summaries(d);
  games(d); log(d); files(d);
}

let finished = false;  // the run has ended: the page still follows its folder, the badge says so
function live(on, text) {
  const e = $("live");
  if (on && finished) { e.className = "done"; e.textContent = "run ended"; return; }
  e.className = on ? "on" : "off";
  e.textContent = text;
}

async function refresh() {
  try {
    const headers = etag ? {"If-None-Match": etag} : {};
    const response = await fetch(withToken("api/run"), {headers, cache: "no-store"});
    if (response.status === 304) {
      live(true, "live");
    } else if (response.ok) {
      etag = response.headers.get("ETag");
      const d = await response.json();
      finished = !!d.finished;
      render(d);
      $("error").textContent = "";
      live(true, "live");
      document.body.dataset.refreshes = String(1 + Number(document.body.dataset.refreshes || 0));
    } else {
      const body = await response.json().catch(() => ({error: response.statusText}));
      $("error").textContent = body.error || response.statusText;
      live(false, "refused");
    }
  } catch (error) {
    live(false, "no connection");
  }
  setTimeout(refresh, CONFIG.refresh * 1000);
}
refresh();
})();
"""


def dashboard_html(name: str, refresh_seconds: float) -> str:
    """The page for the run folder called ``name``; it asks for the run every ``refresh_seconds``."""
    config = {"refresh": refresh_seconds, "colours": list(SERIES_COLOURS), "players": list(PLAYER_COLOURS),
              "names": list(PLAYER_NAMES)}
    title = html.escape(f"{name}: run dashboard")
    players = "".join(f"<th>{html.escape(n)}</th>" for n in PLAYER_NAMES)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<link rel="icon" href="data:,">
<style>{_STYLE}</style>
</head>
<body>
<h1>{html.escape(name)} <span id="live">connecting</span></h1>
<div id="status"><span id="status-text" class="muted"></span> <span id="error"></span></div>
<div class="grid">
<div class="card" data-for="loop"><h2>Strength over generations</h2><svg id="strength-chart" class="chart"></svg></div>
<div class="card" data-for="loop"><h2>Training losses</h2><svg id="loss-chart" class="chart"></svg></div>
<div class="card wide hidden" id="ladder-card" data-for="loop">
<h2>Rating ladder <span class="muted" id="ladder-note"></span></h2>
<div class="grid"><svg id="ladder-chart" class="chart"></svg>
<div class="scroll"><table class="data" id="ladder"><thead><tr><th>player</th><th>mu</th><th>sigma</th>
<th>ordinal</th><th>games</th><th>share</th></tr></thead><tbody></tbody></table></div></div></div>
<div class="card wide" data-for="loop"><h2>Generations</h2><div class="scroll"><table class="data" id="generations">
<thead><tr><th>gen</th><th>promoted</th><th>gate vs best</th><th>vs uniform</th><th>vs greedy</th><th>games</th>
<th>games/h</th><th>eval/s</th><th>cache</th><th>CPU</th><th>self-play</th><th>training</th><th>arena</th>
<th>loss</th></tr></thead><tbody></tbody></table></div>
<p class="muted">Shares are the candidate's payoff share with its 95% interval (0.25: as strong as the other side).
* the match was too short to tell the two sides apart. CPU: cores busy on average during self-play (and
that share of the usable cores). Cache: share of evaluations the cache answered.</p></div>
<div class="card" data-for="loop"><h2>Self-play: games an hour</h2><svg id="rate-chart" class="chart"></svg></div>
<div class="card" data-for="loop"><h2>Self-play: evaluations a second</h2>
<svg id="evals-chart" class="chart"></svg></div>
<div class="card wide hidden" data-for="selfplay"><h2>Self-play summaries</h2>
<div class="scroll"><table class="data" id="summaries">
<thead><tr><th>summary</th><th>games</th><th>time</th><th>games/h</th><th>eval/s</th><th>moves/s</th><th>cache</th>
<th>CPU</th></tr></thead><tbody></tbody></table></div></div>
<div class="card"><h2>Latest games</h2><div class="scroll"><table class="data" id="games">
<thead><tr><th>game</th><th>moves</th>{players}</tr></thead><tbody></tbody></table></div>
<p class="muted">A game's name opens its replay (its "all games" link comes back here).</p></div>
<div class="card"><h2>Log</h2><pre id="log" hidden></pre><p class="muted" id="no-log">no log yet</p><p class="muted" id="files"></p></div>
</div>
<script type="application/json" id="config">{json.dumps(config)}</script>
<script>{_SCRIPT}</script>
</body>
</html>
"""
