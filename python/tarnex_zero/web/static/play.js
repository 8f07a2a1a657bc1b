// The play page: the board, the person's tray, what the computers did, the analysis and the review.
// Every request carries the page's token (from its own address) in the X-Token header.
"use strict";
(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const N = 20, CELLS = 400, COLUMNS = "ABCDEFGHIJKLMNOPQRST";
  const SVG = "http://www.w3.org/2000/svg";
  const $ = (id) => document.getElementById(id);
  let pieces = [];          // the catalogue: {id, size, name, title, variants: [[[r, c], ...]], orient: [8 indices]}
  let NAMES = ["blue", "yellow", "vermillion", "green"], COLOURS = [];
  let state = null;         // the server's view of the game
  let selected = null;      // the piece id in hand
  let turn = 0, flipped = 0;
  let pointer = null;       // the cell under the pointer
  let preview = null;       // {anchor, cells, fits}
  let view = null;          // the position shown: null for the position now, else a number of picks
  let hint = null, heat = null, polling = null, rowPiece = null;
  let review = null, reviewPolling = null, mistakeShown = null;
  const cells = [];

  async function api(path, body) {
    const options = {headers: {"X-Token": TOKEN}};
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const reply = await fetch(path, options);
    const data = await reply.json();
    if (!reply.ok) throw new Error(data.error || reply.statusText);
    return data;
  }

  function say(text) { $("message").textContent = text || ""; }

  async function act(path, body) {
    try {
      say("");
      show(await api(path, Object.assign({game: state && state.game}, body || {})));
    } catch (e) { say(e.message); }
  }

  const cellName = (c) => COLUMNS[c % N] + String(Math.floor(c / N) + 1);

  // A piece's squares as a small picture (for the move list, the search table and the mistakes).
  function mini(cellsOf, player) {
    const rs = cellsOf.map((c) => Math.floor(c / N)), cs = cellsOf.map((c) => c % N);
    const r0 = Math.min(...rs), c0 = Math.min(...cs), s = 6;
    const w = (Math.max(...cs) - c0 + 1) * s, h = (Math.max(...rs) - r0 + 1) * s;
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "mini");
    svg.setAttribute("width", String(w)); svg.setAttribute("height", String(h));
    for (const c of cellsOf) {
      const r = document.createElementNS(SVG, "rect");
      r.setAttribute("x", String((c % N - c0) * s)); r.setAttribute("y", String((Math.floor(c / N) - r0) * s));
      r.setAttribute("width", String(s - 1)); r.setAttribute("height", String(s - 1));
      r.setAttribute("fill", player === null || player === undefined ? "#a0a" : COLOURS[player] || "#888");
      svg.appendChild(r);
    }
    return svg;
  }

  // --- the board -------------------------------------------------------------------
  function buildBoard() {
    const board = $("board");
    for (let c = 0; c < CELLS; c++) {
      const d = document.createElement("div");
      d.className = "cell";
      d.dataset.cell = String(c);
      d.title = cellName(c);
      d.addEventListener("mouseenter", () => { pointer = c; drawPreview(); });
      d.addEventListener("click", () => clickCell(c));
      board.appendChild(d);
      cells.push(d);
    }
    board.addEventListener("mouseleave", () => { pointer = null; drawPreview(); });
    for (let k = 0; k < N; k++) {
      const col = document.createElement("div"); col.textContent = COLUMNS[k]; $("columns").appendChild(col);
      const row = document.createElement("div"); row.textContent = String(k + 1); $("rows").appendChild(row);
    }
  }

  function shownMoves() { return view === null ? state.history.length : view; }
  function live() { return view === null || view === state.history.length; }

  // The outer edges of a set of cells, drawn on each cell as an edge span of the given kind.
  function outline(set, kind, marks) {
    const inSet = new Set(set);
    for (const c of set) {
      const r = Math.floor(c / N), col = c % N;
      const m = marks.get(c) || [];
      m.push({kind, top: r === 0 || !inSet.has(c - N), bottom: r === N - 1 || !inSet.has(c + N),
              left: col === 0 || !inSet.has(c - 1), right: col === N - 1 || !inSet.has(c + 1)});
      marks.set(c, m);
    }
  }

  function drawBoard() {
    const at = shownMoves();
    const history = state.history.slice(0, at);
    const owner = new Array(CELLS).fill(-1);
    for (const [p, c] of history) owner[c] = p;
    const legal = new Set(live() && state.person_to_move ? state.legal : []);
    const picked = new Set(live() ? state.turn_picks : []);
    const marks = new Map();
    // Each player's last piece up to the position shown.
    const last = [null, null, null, null];
    for (const t of state.turns) if (t.end <= at) last[t.player] = t;
    const mistakeHere = mistakeShown && at === mistakeShown.end;
    if (!mistakeHere) for (const t of last) if (t) outline(t.cells, "last", marks);
    const ghost = new Set();
    if (mistakeHere) {
      outline(mistakeShown.played.cells, "played", marks);
      if (!mistakeShown.same) {
        outline(mistakeShown.preferred.cells, "preferred", marks);
        for (const c of mistakeShown.preferred.cells) ghost.add(c);
      }
    }
    const hinted = new Set();
    for (const h of [live() ? hint : null, rowPiece]) {
      if (!h) continue;
      outline(h.cells, "hint", marks);
      for (const c of h.cells) hinted.add(c);
    }
    for (let c = 0; c < CELLS; c++) {
      const d = cells[c];
      let cls = "cell";
      if (owner[c] >= 0) cls += " o" + owner[c];
      if (legal.has(c)) cls += " legal";
      if (picked.has(c)) cls += " picked";
      if (hinted.has(c)) cls += " hint";
      if (ghost.has(c)) cls += " ghost";
      d.className = cls;
      d.replaceChildren();
      if (heat && heat.at === at && heat.policy[String(c)] !== undefined) {
        const h = document.createElement("span");
        h.className = "heat";
        h.style.opacity = String(Math.min(0.9, Math.sqrt(heat.policy[String(c)])));
        d.appendChild(h);
      }
      for (const m of marks.get(c) || []) {
        const e = document.createElement("span");
        e.className = "edge " + m.kind;
        const w = m.kind === "last" ? 2 : 3;
        e.style.borderWidth = `${m.top ? w : 0}px ${m.right ? w : 0}px ${m.bottom ? w : 0}px ${m.left ? w : 0}px`;
        d.appendChild(e);
      }
    }
    drawPreview();
  }

  // --- the piece in hand -------------------------------------------------------------
  function variantNow() { return pieces[selected].orient[4 * flipped + turn]; }

  function squaresOf(piece, variant) {  // board offsets from the anchor
    return pieces[piece].variants[variant].map(([r, c]) => ({r, c, off: r * N + c}));
  }

  function placementCells(piece, variant, anchor) {
    const ar = Math.floor(anchor / N), ac = anchor % N;
    const out = [];
    for (const s of squaresOf(piece, variant)) {
      const r = ar + s.r, c = ac + s.c;
      if (r < 0 || r >= N || c < 0 || c >= N) return null;
      out.push(r * N + c);
    }
    return out;
  }

  function legalAnchors(piece, variant) {
    const out = [];
    for (const [p, v, a] of state.placements) if (p === piece && v === variant) out.push(a);
    return out;
  }

  function findPreview() {
    if (selected === null || pointer === null || !live() || !state.person_to_move) return null;
    const v = variantNow();
    const squares = squaresOf(selected, v);
    const pr = Math.floor(pointer / N), pc = pointer % N;
    // The square nearest the middle of the piece sits under the pointer when that fits.
    const mr = squares.reduce((t, s) => t + s.r, 0) / squares.length;
    const mc = squares.reduce((t, s) => t + s.c, 0) / squares.length;
    const handle = squares.slice().sort((x, y) => (Math.hypot(x.r - mr, x.c - mc) - Math.hypot(y.r - mr, y.c - mc))
                                         || (x.off - y.off))[0];
    let best = null;
    for (const a of legalAnchors(selected, v)) {
      const covered = placementCells(selected, v, a);
      if (!covered || !covered.includes(pointer)) continue;
      const ar = Math.floor(a / N) + handle.r, ac = a % N + handle.c;
      const d = Math.hypot(ar - pr, ac - pc);
      if (best === null || d < best.d) best = {anchor: a, cells: covered, fits: true, d};
    }
    if (best) return best;
    const anchor = (pr - handle.r) * N + (pc - handle.c);
    const ghost = pr - handle.r >= 0 && pc - handle.c >= 0 ? placementCells(selected, v, anchor) : null;
    return {anchor, cells: ghost || [], fits: false};
  }

  function drawPreview() {
    for (const d of cells) d.classList.remove("preview", "nofit");
    preview = state ? findPreview() : null;
    if (!preview) return;
    for (const c of preview.cells) cells[c].classList.add(preview.fits ? "preview" : "nofit");
  }

  function clickCell(c) {
    if (!state || !live() || !state.person_to_move) return;
    if (selected !== null) {
      pointer = c;
      drawPreview();
      if (preview && preview.fits) {
        const body = {piece: selected, variant: variantNow(), anchor: preview.anchor};
        selected = null;
        act("/api/place", body);
      }
      return;
    }
    if (state.legal.includes(c)) act("/api/pick", {cell: c});
  }

  function turnPiece() { turn = (turn + 1) % 4; drawTray(); drawPreview(); }
  function flipPiece() { flipped = 1 - flipped; turn = (4 - turn) % 4; drawTray(); drawPreview(); }

  function mover() {
    if (state.person_to_move) return state.to_move;
    const seat = state.seats.findIndex((s) => s.person);
    return seat < 0 ? null : seat;
  }

  function drawTray() {
    const tray = $("tray");
    tray.replaceChildren();
    const who = mover();
    if (who === null) return;
    const colour = `var(--p${who})`;
    $("board").style.setProperty("--mine", COLOURS[who] || "#0072B2");
    const usable = new Set(state.person_to_move ? state.placements.map(([p]) => p) : []);
    if (selected !== null && !state.pieces_left[who].includes(selected)) selected = null;
    for (const id of state.pieces_left[who]) {
      const v = id === selected ? variantNow() : 0;
      const squares = pieces[id].variants[v];
      const rows = 1 + Math.max(...squares.map((s) => s[0])), cols = 1 + Math.max(...squares.map((s) => s[1]));
      const box = document.createElement("div");
      box.className = "piece" + (id === selected ? " selected" : "");
      box.dataset.piece = String(id);
      box.title = `${pieces[id].name}: ${pieces[id].title}`;
      box.style.gridTemplateColumns = `repeat(${cols}, 9px)`;
      box.style.setProperty("--mine", colour);
      if (!usable.has(id)) box.style.opacity = "0.45";
      const on = new Set(squares.map(([r, c]) => r * 8 + c));
      for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) {
        const s = document.createElement("div");
        if (on.has(r * 8 + c)) s.className = "on";
        box.appendChild(s);
      }
      box.addEventListener("click", () => {
        if (selected === id) { selected = null; } else { selected = id; turn = 0; flipped = 0; }
        drawTray(); drawPreview();
      });
      tray.appendChild(box);
    }
  }

  // --- the state --------------------------------------------------------------------
  // The positions the stepper goes through: every piece's start, and the position now.
  function stops() {
    const out = state.turn_starts.slice();
    if (out[out.length - 1] !== state.history.length) out.push(state.history.length);
    return out;
  }

  function stepIndex() {
    const at = shownMoves(), s = stops();
    let k = 0;
    while (k + 1 < s.length && s[k + 1] <= at) k++;
    return k;
  }

  function winnerText() {
    const w = state.winners.map((p) => NAMES[p]);
    const best = state.points[state.winners[0]];
    if (!w.length) return "";
    return (w.length === 1 ? `${w[0]} wins` : `${w.slice(0, -1).join(", ")} and ${w[w.length - 1]} share the win`)
      + ` with ${best} squares`;
  }

  function show(next) {
    const changed = !state || state.game !== next.game || state.version !== next.version;
    const newGame = !state || state.game !== next.game;
    state = next;
    if (changed) { hint = null; rowPiece = null; clearSearch(); }
    if (newGame) { review = null; mistakeShown = null; drawReview(); }
    if (view !== null && view >= state.history.length) view = null;
    const s = stops(), k = stepIndex();
    const step = $("step");
    step.max = String(s.length - 1);
    step.value = String(k);
    $("step-label").textContent = `piece ${k} of ${s.length - 1}`;
    $("continue").disabled = live();
    $("turn").textContent = state.over ? "The game is over."
      : `${NAMES[state.to_move]} to move (${state.seats[state.to_move].name})`;
    $("thinking").hidden = !state.thinking;
    const over = $("game-over");
    over.hidden = !state.over;
    over.textContent = state.over ? `Game over: ${winnerText()}. Squares: `
      + state.points.map((v, p) => `${NAMES[p]} ${v}`).join(", ") : "";
    $("notice").textContent = state.notice || "";
    $("failure").hidden = !state.failure;
    $("failure").textContent = state.failure || "";
    $("undo").disabled = !state.can_undo;
    $("hint").disabled = !state.person_to_move;
    $("review-game").disabled = !state.over;
    $("saved").textContent = state.saved ? "saved as " + state.saved : "";
    if (document.activeElement !== $("pace")) $("pace").value = String(state.pace);
    const seats = $("seats");
    seats.replaceChildren();
    state.seats.forEach((seat, p) => {
      const li = document.createElement("li");
      li.value = p;
      li.dataset.player = String(p);
      li.innerHTML = `<span class="swatch" style="background: var(--p${p})"></span>`;
      li.append(`${NAMES[p]}: ${seat.name} — ${state.points[p]} squares` + (state.out[p] && !state.over ? " (no move left)" : ""));
      li.title = `score ${state.scores[p]} (squares on the board less 89, with the bonus for placing every piece)`;
      if (p === state.to_move) li.className = "now";
      else if (state.out[p]) li.className = "out";
      seats.appendChild(li);
    });
    if (changed) {
      const inputs = $("seat-inputs");
      if (!inputs.children.length || document.activeElement.parentNode !== inputs) {
        inputs.replaceChildren(...state.seats.map((seat, p) => {
          const i = document.createElement("input");
          i.value = seat.name; i.title = NAMES[p]; i.dataset.seat = String(p);
          return i;
        }));
      }
    }
    drawMoves();
    drawTray();
    drawBoard();
    if (changed) refreshAnalysis();
    if (state.review && state.review.state === "done" && (!review || review.state !== "done")) fetchReview();
    clearTimeout(polling);
    if (state.thinking) polling = setTimeout(refresh, 120);
  }

  function drawMoves() {
    const body = $("moves").querySelector("tbody");
    const at = shownMoves();
    const reviewed = review && review.state === "done" && review.review
      ? new Map(review.review.points.map((q) => [q.turn, q.value])) : null;
    const rows = state.turns.map((t) => {
      const tr = document.createElement("tr");
      tr.dataset.turn = String(t.n);
      if (t.end === at) tr.className = "shown";
      const who = document.createElement("td");
      who.className = "name";
      who.innerHTML = `<span class="swatch" style="background: var(--p${t.player})"></span>`;
      who.append(`${NAMES[t.player]}`);
      const name = document.createElement("td");
      name.className = "name";
      name.append(mini(t.cells, t.player), t.name);
      name.title = pieces[t.piece] ? pieces[t.piece].title : "";
      const place = document.createElement("td");
      place.textContent = t.place;
      const value = document.createElement("td");
      let v = t.value;
      if ((v === null || v === undefined) && reviewed) v = reviewed.get(t.n);  // a loaded game: the review's
      value.textContent = v === null || v === undefined ? "–" : v.toFixed(3);
      const n = document.createElement("td");
      n.textContent = String(t.n + 1);
      tr.append(n, who, name, place, value);
      tr.addEventListener("click", () => goTo(t.end));
      return tr;
    });
    const scroll = $("moves-scroll");
    const atEnd = scroll.scrollTop + scroll.clientHeight >= scroll.scrollHeight - 4;
    body.replaceChildren(...rows);
    if (atEnd && live()) scroll.scrollTop = scroll.scrollHeight;
  }

  async function refresh() {
    try { show(await api("/api/state?game=" + encodeURIComponent(state.game))); } catch (e) { say(e.message); }
  }

  // --- analysis -----------------------------------------------------------------------
  async function refreshAnalysis() {
    if (!$("heat").checked && !$("analysis").open) { heat = null; return; }
    try {
      const at = shownMoves();
      const a = await api(`/api/analysis?game=${encodeURIComponent(state.game)}&at=${at}`);
      if (at !== shownMoves()) return;
      heat = $("heat").checked ? {...a, at} : null;  // drawn only over the position it is of
      $("values").textContent = a.values ? "value: " + a.values.map((v, p) => `${NAMES[p]} ${v.toFixed(3)}`).join(", ")
        : "the game is over here";
      drawBoard();
    } catch (e) { say(e.message); }
  }

  function clearSearch() {
    $("search-table").querySelector("tbody").replaceChildren();
    $("search-note").textContent = "";
    rowPiece = null;
  }

  async function runSearch(forHint) {
    const sims = parseInt($("sims").value, 10) || 1;
    const at = shownMoves(), version = state.version, game = state.game;
    clearSearch();
    $("search-note").textContent = `searching ${sims} simulations…`;
    try {
      const r = await api("/api/search", {game, at, sims});
      if (state.game !== game || state.version !== version || shownMoves() !== at) { clearSearch(); return; }
      const body = $("search-table").querySelector("tbody");
      body.replaceChildren(...r.top.map((t) => {
        const tr = document.createElement("tr");
        const first = document.createElement("td"); first.textContent = t.where;
        const piece = document.createElement("td"); piece.className = "name";
        if (t.piece) { piece.append(mini(t.piece.cells, null), `${t.piece.name} at ${t.piece.place}`); }
        else piece.textContent = "–";
        tr.append(first, piece);
        tr.insertAdjacentHTML("beforeend", `<td>${t.visits}</td><td>${t.prior.toFixed(3)}</td>` +
                                           `<td>${t.value === null ? "–" : t.value.toFixed(3)}</td>`);
        if (t.piece) {
          tr.addEventListener("mouseenter", () => { rowPiece = t.piece; drawBoard(); });
          tr.addEventListener("mouseleave", () => { rowPiece = null; drawBoard(); });
        }
        return tr;
      }));
      const p = r.piece;
      $("search-note").textContent = `${r.network}, ${r.visits} visits: lays ${p.name} (${pieces[p.piece].title}) `
        + `at ${p.place}, first cell ${r.where} (value ${r.root_value.toFixed(3)})`;
      if (forHint) { hint = p; drawBoard(); }
    } catch (e) { $("search-note").textContent = ""; say(e.message); }
  }

  function goTo(at) {
    const n = state.history.length;
    at = Math.max(0, Math.min(n, at));
    view = at === n ? null : at;
    hint = null; rowPiece = null;
    clearSearch();
    show(state);
    drawReview();
    refreshAnalysis();
  }

  function step(k) {
    const s = stops();
    goTo(s[Math.max(0, Math.min(s.length - 1, k))]);
  }

  // --- the review ----------------------------------------------------------------------
  async function fetchReview() {
    clearTimeout(reviewPolling);
    try {
      const r = await api("/api/review?game=" + encodeURIComponent(state.game));
      review = r;
      if (r.state === "running") {
        $("review-note").textContent = `reviewing: ${r.done} of ${r.total} pieces searched…`;
        reviewPolling = setTimeout(fetchReview, 250);
      } else if (r.state === "done") {
        $("review-note").textContent = `${r.review.network.name}, ${r.sims} simulations a search`
          + (r.kept ? ` (kept in ${r.kept})` : "");
      } else if (r.state === "failed") {
        $("review-note").textContent = "the review failed: " + r.error;
      } else {
        $("review-note").textContent = "";
      }
      drawReview();
      drawMoves();
    } catch (e) { say(e.message); }
  }

  async function startReview() {
    const sims = parseInt($("sims").value, 10) || 1;
    try {
      say("");
      review = await api("/api/review", {game: state.game, sims});
      fetchReview();
    } catch (e) { say(e.message); }
  }

  function drawReview() {
    const box = $("review-box"), list = $("mistakes"), svg = $("value-chart");
    const done = review && review.state === "done" && review.review;
    box.hidden = !done;
    list.replaceChildren();
    svg.replaceChildren();
    if (!done) return;
    const points = review.review.points, mistakes = review.review.mistakes;
    const W = 560, H = 170, L = 34, R = 8, T = 8, B = 22;
    const n = Math.max(points.length - 1, 1);
    const vs = points.map((p) => p.value);
    const lo = Math.min(0, ...vs), hi = Math.max(0.5, ...vs);
    const px = (i) => L + i / n * (W - L - R), py = (v) => H - B - (v - lo) / (hi - lo) * (H - T - B);
    const el = (name, attrs, text) => {
      const e = document.createElementNS(SVG, name);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    };
    for (const v of [0, 0.25, 0.5, 0.75, 1].filter((v) => v >= lo && v <= hi)) {
      el("line", {x1: L, x2: W - R, y1: py(v), y2: py(v), stroke: "#eee"});
      el("text", {x: L - 4, y: py(v) + 3, "text-anchor": "end"}, v.toFixed(2));
    }
    el("text", {x: (L + W) / 2, y: H - 5, "text-anchor": "middle"}, "piece");
    const shownAt = shownMoves();
    const current = points.findIndex((p) => p.at <= shownAt && shownAt < p.end);
    if (current >= 0) el("line", {x1: px(current), x2: px(current), y1: T, y2: H - B, class: "now"});
    for (let p = 0; p < 4; p++) {
      const own = points.map((q, i) => [q, i]).filter(([q]) => q.player === p);
      if (own.length > 1) {
        el("polyline", {points: own.map(([q, i]) => `${px(i).toFixed(1)},${py(q.value).toFixed(1)}`).join(" "),
                        fill: "none", stroke: COLOURS[p], "stroke-width": 1.5});
      }
    }
    const marked = new Set(mistakes.map((m) => m.turn));
    points.forEach((q, i) => {
      const c = el("circle", {cx: px(i), cy: py(q.value), r: marked.has(q.turn) ? 4.5 : 2.5, fill: COLOURS[q.player],
                              "data-turn": q.turn, "data-at": q.at, class: marked.has(q.turn) ? "mistake" : ""});
      const t = document.createElementNS(SVG, "title");
      t.textContent = `piece ${q.turn + 1}, ${NAMES[q.player]} lays ${q.name} at ${q.place}: value ${q.value.toFixed(3)}`;
      c.appendChild(t);
      c.addEventListener("click", () => { mistakeShown = null; goTo(q.at); });
    });
    for (const m of mistakes) {
      const li = document.createElement("li");
      li.dataset.turn = String(m.turn);
      if (mistakeShown === m) li.className = "shown";
      li.innerHTML = `<span class="swatch" style="background: var(--p${m.player})"></span>`;
      li.append(`${NAMES[m.player]}, piece ${m.turn + 1}: `, mini(m.played.cells, m.player),
                `${m.played.name} at ${m.played.place} lost ${m.drop.toFixed(3)}; the search preferred `,
                mini(m.preferred.cells, null), m.same ? "the same piece" : `${m.preferred.name} at ${m.preferred.place}`);
      li.addEventListener("click", () => { mistakeShown = m; goTo(m.end); });
      list.appendChild(li);
    }
  }

  // --- saved games -----------------------------------------------------------------------
  async function listSaved() {
    try {
      const s = await api("/api/saved");
      $("saved-games").replaceChildren(...s.files.map((f) => {
        const o = document.createElement("option"); o.value = f; return o;
      }));
      $("load-path").placeholder = `a game saved in ${s.folder}`;
    } catch (e) { say(e.message); }
  }

  // --- wiring --------------------------------------------------------------------------
  function seatsWanted() { return [...$("seat-inputs").querySelectorAll("input")].map((i) => i.value.trim()); }

  function wire() {
    $("turn-piece").addEventListener("click", turnPiece);
    $("flip-piece").addEventListener("click", flipPiece);
    $("undo").addEventListener("click", () => act("/api/undo"));
    $("hint").addEventListener("click", () => runSearch(true));
    $("search").addEventListener("click", () => runSearch(false));
    $("new-game").addEventListener("click", () => { view = null; act("/api/new"); });
    $("save").addEventListener("click", async () => { await act("/api/save"); listSaved(); });
    $("load").addEventListener("click", () => { view = null; act("/api/load", {path: $("load-path").value.trim()}); });
    $("apply-seats").addEventListener("click", () => act("/api/seats", {seats: seatsWanted()}));
    $("new-with-seats").addEventListener("click", () => { view = null; act("/api/new", {seats: seatsWanted()}); });
    $("pace").addEventListener("change", () => act("/api/pace", {seconds: parseFloat($("pace").value) || 0}));
    $("review-game").addEventListener("click", startReview);
    $("heat").addEventListener("change", refreshAnalysis);
    $("analysis").addEventListener("toggle", refreshAnalysis);
    $("step").addEventListener("input", () => step(parseInt($("step").value, 10)));
    $("step-first").addEventListener("click", () => step(0));
    $("step-back").addEventListener("click", () => step(stepIndex() - 1));
    $("step-next").addEventListener("click", () => step(stepIndex() + 1));
    $("step-last").addEventListener("click", () => goTo(state.history.length));
    $("continue").addEventListener("click", () => {
      const moves = shownMoves();
      view = null;
      act("/api/truncate", {moves});
    });
    document.addEventListener("keydown", (e) => {
      if (e.target instanceof HTMLInputElement) return;
      if (e.key === "r" || e.key === "R") turnPiece();
      else if (e.key === "f" || e.key === "F") flipPiece();
      else if (e.key === "Escape") { selected = null; drawTray(); drawPreview(); }
      else if (e.key === "ArrowLeft") step(stepIndex() - 1);
      else if (e.key === "ArrowRight") step(stepIndex() + 1);
    });
  }

  async function start() {
    buildBoard();
    wire();
    try {
      const catalogue = await api("/api/pieces");
      pieces = catalogue.pieces;
      NAMES = catalogue.players.names;
      COLOURS = catalogue.players.colours;
      COLOURS.forEach((c, p) => document.documentElement.style.setProperty("--p" + p, c));
      show(await api("/api/state"));
      listSaved();
    } catch (e) { say(e.message); }
  }

  start();
})();
