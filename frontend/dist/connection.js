// The connection view: the power button and the connection state, the banners, the route
// modes, the selection strip and the connection path, and the figures of a live tunnel (the
// metric tiles, the rates and the traffic chart).
"use strict";

// The three mode buttons, looked up once: a document-wide query walks every row of an open
// Servers dialog, and the controls are rendered on every status event.
const modeButtons = [...document.querySelectorAll(".mode")];

// ---------- connection state ----------

function setConn(state) {
  const prev = page.conn;
  page.conn = state;
  renderState();
  renderSelection();
  renderControls();
  onAppsStatus(prev);
}

function renderState(figures = true) {
  const st = page.lastStatus;
  const s = UI.STATES[page.conn];
  setAttr($("hero"), "data-state", page.conn);
  setText($("state-tag"), s.tag);
  setText($("state-title"), UI.stateTitle(page.conn, st && page.conn === "connected" ? st.quality : ""));
  setText($("state-explain"), s.explanation);
  setAttr($("power"), "aria-label", s.button);
  setAttr($("power"), "title", s.button);
  if (figures) renderFigures();
}

async function onPower() {
  api().ClearError().catch(() => {});
  hideError();
  if (page.conn === "disconnected") {
    setConn("connecting");
    try {
      await api().Connect();
    } catch (e) {
      setConn("disconnected");
      showError(errText(e));
    }
    return;
  }
  try {
    await api().Disconnect();
  } catch (e) {
    showError(errText(e));
  }
}

async function onReconnect() {
  $("banner-suggest").hidden = true;
  setConn("connecting");
  try {
    await api().Reconnect();
  } catch (e) {
    showError(errText(e));
  }
}

// At sign-out the connection view forgets the last session: its status, the traffic chart, the
// telemetry and the banners.
function resetConnection() {
  page.lastStatus = null;
  page.lastStatusAt = 0;
  page.liveId = "";
  page.liveCountry = "";
  page.conn = "disconnected";
  UI.resetHistory(page.history);
  setHidden($("telemetry"), true);
  setHidden($("banner-suggest"), true);
  setHidden($("banner-warning"), true);
  hideError();
  renderState();
  renderSelection();
  renderControls();
}

// ---------- status ----------

function onStatus(st) {
  if (page.screen !== "main" || !st || typeof st !== "object") return;
  if (UI.MODES.includes(st.route_mode) && st.route_mode !== page.mode && !page.switching) {
    onRouteMode(st.route_mode);
  }
  const prev = page.conn;
  page.lastStatus = st;
  page.lastStatusAt = nowMs();
  page.conn = UI.STATES[st.state] ? st.state : "disconnected";
  if (UI.expireRows(page.rows, nowMs() / 1000)) renderRows();

  if (page.conn === "connected") UI.addTrafficPoint(page.history, st, nowMs());
  else UI.resetHistory(page.history);
  if (page.conn !== "disconnected") {
    page.liveId = st.route_id || "";
    page.liveCountry = st.route_country || "";
  } else {
    page.liveId = "";
    page.liveCountry = "";
  }
  renderTelemetry(st);
  renderState(false);
  renderSelection();

  const suggestion = UI.suggestionText(st);
  setText($("suggest-text"), suggestion);
  setHidden($("banner-suggest"), !suggestion);
  if (st.error) showError(st.error);
  setText($("warning-text"), st.warning || "");
  setHidden($("banner-warning"), !st.warning);

  renderControls();
  onAppsStatus(prev);
  // Last: whatever else this status changed has been placed by now.
  checkCoverage();
  renderFigures();
  if (page.conn !== prev && (page.conn === "connected" || page.conn === "disconnected")) {
    loadAccount();
    loadRelease();
  }
}

function renderTelemetry(st) {
  setHidden($("telemetry"), page.conn !== "connected");
  const chip = UI.routeChip(st);
  setText($("route-chip"), chip.text);
  setAttr($("route-chip"), "class", "chip " + chip.cls);
}

// ---------- figures ----------

// The figures that change with every status event: the session time, the metric tiles, the
// rates and the chart. The Servers dialog is opaque; a figure it covers entirely is not
// redrawn while it stays covered (each redraw would cost a frame nobody sees), and is brought
// up to date the moment any of it could show again.
const figureEls = new Map([
  ["session", $("session-time")],
  ["tiles", $("tiles")],
  ["rates", $("rates")],
  ["chart", $("chart-box")],
]);
const covered = new Set(); // names of the figures the open dialog hides completely

function renderFigures() {
  const st = page.lastStatus;
  const connected = page.conn === "connected" && !!st;
  if (!covered.has("session")) setText($("session-time"), UI.formatSession(connected ? st.since : 0, page.lastStatusAt));
  if (!connected) return;
  if (!covered.has("tiles")) renderTiles(st);
  if (!covered.has("rates")) {
    setText($("rate-down"), UI.formatRate(st.rx_rate));
    setText($("rate-up"), UI.formatRate(st.tx_rate));
  }
  if (!page.history.paused && !covered.has("chart")) renderChart();
}

// Which figures the dialog covers: each one's box lies inside the dialog's, off its rounded
// corners, with a pixel to spare at the edges (none of the figures draws outside its box).
// It runs on each status event once everything else is placed, and when the dialog changes
// size or the window does. The layout is clean then unless something really moved, so the
// boxes come without a layout of their own.
// The modal dialogs that may cover the figures.
const coveringDialogs = ["servers", "inbox-dialog", "update-dialog", "redeem-dialog"];

function checkCoverage() {
  const dialog = coveringDialogs.map($).find((d) => d.open) || $("servers");
  const was = [...covered];
  covered.clear();
  if (dialog.open) {
    const d = dialog.getBoundingClientRect();
    const corner = 15; // the dialog's corner radius, and the pixel to spare
    for (const [name, el] of figureEls) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const inside = r.left >= d.left + 1 && r.right <= d.right - 1 && r.top >= d.top + 1 && r.bottom <= d.bottom - 1;
      const nearTop = r.top < d.top + corner;
      const nearBottom = r.bottom > d.bottom - corner;
      const nearSide = r.left < d.left + corner || r.right > d.right - corner;
      if (inside && !(nearSide && (nearTop || nearBottom))) covered.add(name);
    }
  }
  if (was.some((name) => !covered.has(name))) renderFigures();
}

function renderTiles(st) {
  const ping = UI.formatPing(st);
  setText($("rtt-value"), ping.text);
  setText($("rtt-unit"), ping.cls === "none" ? "" : " ms");
  setAttr($("rtt"), "class", "tile-value " + ping.cls);
  const loss = UI.formatLoss(st);
  setText($("loss"), loss);
  setAttr($("loss"), "class", "tile-value" + (loss === UI.DASH ? " none" : ""));
  const jitter = UI.formatJitter(st);
  setText($("jitter"), jitter);
  setAttr($("jitter"), "class", "tile-value" + (jitter === UI.DASH ? " none" : ""));
  setAttr($("tiles"), "title", UI.tilesTooltip(st));
}

function renderChart() {
  // A closed history or a window hidden to the tray draws nothing; the points are still
  // collected and drawn when it shows again.
  if (!page.historyOpen || document.hidden) return;
  const now = page.history.points.length ? page.history.last : nowMs();
  const g = UI.chartPaths(page.history.points, now);
  setAttr($("chart-down"), "d", g.down);
  setAttr($("chart-area"), "d", g.area);
  setAttr($("chart-up"), "d", g.up);
  setText($("chart-msg"), g.message);
  setHidden($("chart-msg"), !g.message);
  const st = page.lastStatus || {};
  setAttr($("chart"), "aria-label", UI.chartDescription(g, UI.formatRate(st.rx_rate), UI.formatRate(st.tx_rate)));
}

function toggleHistory() {
  page.historyOpen = !page.historyOpen;
  $("history").hidden = !page.historyOpen;
  $("history-btn").textContent = page.historyOpen ? "Hide history" : "History";
  $("history-btn").setAttribute("aria-expanded", String(page.historyOpen));
  renderChart();
}

function togglePause() {
  page.history.paused = !page.history.paused;
  $("pause-btn").textContent = page.history.paused ? "Resume chart" : "Pause chart";
  $("axis-now").textContent = page.history.paused ? "Paused" : "Now";
  if (!page.history.paused) renderChart();
}

// ---------- route modes and selection ----------

function adoptMode(mode, selected, known) {
  if (mode !== page.mode) {
    page.revision++;
    page.loadToken++;
    page.rows = [];
    page.loading = false;
    page.cancelled = false;
    page.liveId = "";
    page.liveCountry = "";
    stopPolling();
    resetServers();
  }
  page.mode = mode;
  page.selected = selected;
  page.selectionKnown = known;
  const texts = UI.MODE_TEXT[mode];
  for (const b of modeButtons) b.setAttribute("aria-pressed", String(b.dataset.mode === mode));
  $("mode-description").textContent = texts.description;
  $("servers-text").textContent = texts.dialog;
  $("auto-text").textContent = texts.automatic;
  $("entry-filter-wrap").hidden = mode !== "iran";
  $("strip-kind").textContent = mode === "iran-only" ? "Iran IP" : "Destination server";
  renderSelection();
  renderRows();
  renderControls();
}

async function switchMode(mode) {
  if (!modesAllowed() || mode === page.mode) return;
  page.switching = true;
  renderControls();
  let accepted = false;
  try {
    await api().SetRouteMode(mode);
    accepted = true;
    try {
      const info = await api().Info();
      adoptMode(UI.normalMode(info.route_mode), info.selected_route || "", true);
    } catch (e) {
      adoptMode(mode, "", false);
      showError(errText(e));
    }
  } catch (e) {
    showError(errText(e));
  } finally {
    page.switching = false;
    renderControls();
  }
  if (accepted && page.selectionKnown) loadRoutes("routes");
}

function onRouteMode(mode) {
  if (!UI.MODES.includes(mode) || mode === page.mode || page.switching) return;
  adoptMode(mode, "", false);
  rereadSelection(() => loadRoutes("routes"));
}

// Reads the mode's selection from the program again and draws it; then runs `next`. An answer
// for an older route revision is dropped; a failure goes to `failed`.
function rereadSelection(next, failed = () => {}) {
  const rev = page.revision;
  api().Info().then((info) => {
    if (rev !== page.revision) return;
    page.selected = info.selected_route || "";
    page.selectionKnown = true;
    renderSelection();
    renderRows();
    renderControls();
    if (next) next();
  }, failed);
}

function shownRouteId() {
  const live = (page.conn === "connected" || page.conn === "connecting") && page.liveId;
  return live ? page.liveId : page.selected;
}

function renderSelection() {
  const id = shownRouteId();
  const row = page.rows.find((r) => r.id === id);
  const exit = UI.exitOf(id);
  let country = "";
  if (id) country = (row && row.country) || (id === page.liveId ? page.liveCountry : "") || UI.serverCountry(exit);
  let title;
  if (!page.selectionKnown && !(id && id === page.liveId)) title = "Selection unavailable";
  else if (!id) title = "Automatic";
  else title = UI.exitTitle(exit, country);
  setText($("strip-title"), title);
  setHtml($("strip-symbol"), id && country ? UI.flagSvg(country) : UI.compassSvg());
  const path = $("path");
  if (!page.selectionKnown && !(id && id === page.liveId)) {
    setHtml(path, UI.escapeHtml("Open More to refresh your selection."));
  } else if (id) {
    setHtml(path, UI.hopsHtml(UI.pathHops(id, country)));
  } else {
    setHtml(path, UI.escapeHtml(UI.MODE_TEXT[page.mode].best));
  }
}

// A route test, a route being saved, a mode change or "Connect best" holds every other choice
// back until it ends; loading the list does not.
function busy() {
  return page.loadingTest || page.saving || page.switching || page.connectingBest;
}
function modesAllowed() {
  return page.conn === "disconnected" && !busy();
}

function renderControls() {
  const disconnected = page.conn === "disconnected";
  setDisabled(
    $("power"),
    busy() || !page.selectionKnown || page.conn === "connecting" || page.conn === "disconnecting",
  );
  let modeTip = "";
  if (!disconnected) modeTip = "Disconnect to change connection mode.";
  else if (page.loadingTest) modeTip = "Finish or cancel the route test first.";
  for (const b of modeButtons) {
    setDisabled(b, !modesAllowed());
    setAttr(b, "title", modeTip);
  }
  setDisabled($("more-btn"), page.switching);
  const idle = disconnected && !busy();
  setDisabled($("test-routes-btn"), !idle);
  setDisabled($("test-all"), !idle);
  setDisabled($("auto-btn"), !idle);
  setAttr($("auto-btn"), "aria-pressed", String(page.selectionKnown && page.selected === ""));
  setDisabled($("connect-best"), !idle || page.connectingBest || !UI.bestRow(page.rows));
  setDisabled($("test-selected"), !idle || !page.selected);
  // The rows' buttons change only with the rows or with idleness.
  const rowsKey = idle + ":" + page.rowsDrawn;
  if (rowsKey === page.rowsKey) return;
  page.rowsKey = rowsKey;
  const byId = new Map(page.rows.map((r) => [r.id, r]));
  for (const [id, el] of rowEls) {
    const row = byId.get(id);
    setDisabled(el.selectButton, !idle || !row || !(row.up && row.eligible));
  }
}

function wireConnection() {
  $("power").onclick = onPower;
  $("suggest-reconnect").onclick = onReconnect;
  $("error-dismiss").onclick = () => {
    api().ClearError().catch(() => {});
    hideError();
  };
  for (const b of modeButtons) b.onclick = () => switchMode(b.dataset.mode);
  $("more-btn").onclick = openServers;
  $("test-routes-btn").onclick = openAndTestAll;
  $("history-btn").onclick = toggleHistory;
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && !page.history.paused) renderChart();
  });
  $("pause-btn").onclick = togglePause;
  $("world").innerHTML = UI.worldDots();
}
