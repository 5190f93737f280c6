// The Servers dialog: the route list of the current mode with its rows updated in place, the
// entry filter, the route tests with their progress block, the choice of a route and
// "Connect best".
"use strict";

const rowEls = new Map(); // route id -> its row element, kept across updates

function openServers() {
  if (page.switching) return;
  const dialog = $("servers");
  if (!dialog.open) dialog.showModal();
  if (!page.selectionKnown) {
    rereadSelection(
      () => loadRoutes("routes"),
      (e) => setServersStatus(errText(e)),
    );
    return;
  }
  loadRoutes("routes");
}

function closeServers() {
  const dialog = $("servers");
  if (dialog.open) dialog.close();
}

function resetServers() {
  page.entryFilter = "";
  rebuildEntryFilter();
  $("progress").hidden = true;
  $("progress-title").textContent = "";
  $("progress-count").textContent = "";
  $("progress-counts").textContent = "";
  $("progress-left").textContent = "";
  setBar(0);
  setServersStatus("");
  for (const el of rowEls.values()) el.remove();
  rowEls.clear();
  $("route-list").textContent = "";
  $("progress-cancel").hidden = true;
  $("test-all").textContent = "Test all servers";
}

function setServersStatus(text) {
  $("servers-status").textContent = text;
}

function setBar(fraction) {
  const bar = $("progress-bar");
  $("progress-fill").style.width = (fraction == null ? 0 : Math.round(fraction * 1000) / 10) + "%";
  if (fraction == null) bar.removeAttribute("aria-valuenow");
  else bar.setAttribute("aria-valuenow", String(Math.round(fraction * 100)));
}

function openAndTestAll() {
  if (page.conn !== "disconnected" || busy()) return;
  const dialog = $("servers");
  if (!dialog.open) dialog.showModal();
  loadRoutes("all");
}

// kind: "routes" (the list), "all" (test every route) or "selected" (test the selected one).
// A plain list load blocks nothing: a test started meanwhile takes its place, and its answer
// is dropped. Only a test holds the other choices back until it ends.
async function loadRoutes(kind) {
  const test = kind !== "routes";
  if (page.switching || (page.loading && (page.loadingTest || !test))) return;
  const rev = page.revision;
  const token = ++page.loadToken;
  page.loading = true;
  page.loadingTest = test;
  if (test) {
    page.cancelled = false;
    $("progress").hidden = false;
    $("progress-title").textContent = "Testing routes";
    $("progress-count").textContent = "Preparing\u2026";
    $("progress-counts").textContent = "";
    $("progress-left").textContent = "";
    setBar(null);
    $("test-all").textContent = "Testing...";
    $("progress-cancel").hidden = false;
    setDisabled($("progress-cancel"), false);
    setServersStatus(kind === "selected" ? "Testing selected route" : "Testing all " + UI.MODE_TEXT[page.mode].plural);
  } else {
    setServersStatus("Loading servers...");
  }
  renderRows();
  renderControls();
  renderAppsView();
  startPolling();
  try {
    const k = api();
    const rows = await (kind === "routes" ? k.Routes() : kind === "all" ? k.TestAllRoutes() : k.TestRoutes(page.selected, "", ""));
    if (rev !== page.revision || token !== page.loadToken) return;
    page.rows = UI.rowsForMode(rows, page.mode);
    rebuildEntryFilter();
    if (test) {
      try {
        const p = await k.RouteTestProgress();
        if (rev === page.revision) showProgress(p);
      } catch (e) {
        // The list above is the answer; the block keeps its last figures.
      }
    }
    // "Cancelled" belongs to the run that was cancelled, not to the lists loaded after it.
    setServersStatus(UI.listStatus(page.rows, page.mode, test && page.cancelled));
  } catch (e) {
    if (rev !== page.revision || token !== page.loadToken) return;
    if (test) {
      $("progress-title").textContent = "Test stopped";
      $("progress-left").textContent = "";
    }
    // The list loaded behind a closed dialog (after a mode change) fails quietly: opening the
    // dialog loads it again and shows what happens then.
    if (test || $("servers").open) {
      setServersStatus(errText(e) + (page.rows.length ? " Previous results are shown; retry to refresh." : ""));
    }
  } finally {
    if (token === page.loadToken) {
      stopPolling();
      page.loading = false;
      page.loadingTest = false;
      $("progress-cancel").hidden = true;
      $("test-all").textContent = "Test all servers";
      renderRows();
      renderSelection();
      renderControls();
      renderAppsView();
    }
  }
}

function startPolling() {
  stopPolling();
  const rev = page.revision;
  page.pollTimer = setInterval(() => {
    api().RouteTestProgress().then(
      (p) => {
        if (rev !== page.revision || !page.loading || !page.loadingTest || !p || !p.running) return;
        showProgress(p);
      },
      () => {},
    );
  }, 700);
}

function stopPolling() {
  if (page.pollTimer) clearInterval(page.pollTimer);
  page.pollTimer = 0;
}

function showProgress(p) {
  if (!p || (p.mode && p.mode !== page.mode)) return;
  // Whole seconds, as the run's start is written.
  const v = UI.progressView(p, Math.floor(nowMs() / 1000));
  $("progress").hidden = false;
  $("progress-count").textContent = v.count;
  // Once Cancel is pressed the run says so until it has really stopped.
  $("progress-title").textContent = page.cancelled && p.running ? "Cancelling\u2026" : v.title;
  $("progress-cancel").hidden = !v.cancel;
  setBar(v.fraction);
  $("progress-counts").textContent = v.counts;
  $("progress-left").textContent = v.remaining;
  if (Array.isArray(p.rows) && p.rows.length) {
    page.rows = UI.mergeRows(page.rows, UI.rowsForMode(p.rows, page.mode));
    rebuildEntryFilter();
    renderRows();
    renderControls();
  }
}

async function cancelTest() {
  if (page.cancelled) return;
  page.cancelled = true;
  $("progress-title").textContent = "Cancelling\u2026";
  setDisabled($("progress-cancel"), true);
  try {
    await api().CancelRouteTest();
  } catch (e) {
    page.cancelled = false;
    setDisabled($("progress-cancel"), false);
    setServersStatus(errText(e));
  }
}

function rebuildEntryFilter() {
  const select = $("entry-filter");
  const names = UI.entryNames(page.rows);
  if (page.entryFilter && !names.includes(page.entryFilter)) page.entryFilter = "";
  const want = ["", ...names].join("\n");
  if (select.dataset.names !== want) {
    select.textContent = "";
    const all = new Option("All entries", "");
    select.add(all);
    for (const n of names) select.add(new Option(UI.serverName(n), n));
    select.dataset.names = want;
  }
  select.value = page.entryFilter;
}

function visibleRows() {
  if (page.mode === "iran" && page.entryFilter) return page.rows.filter((r) => r.entry === page.entryFilter);
  return page.rows;
}

function renderRows() {
  page.rowsDrawn++;
  const list = $("route-list");
  for (const ph of list.querySelectorAll(".placeholder, .empty")) ph.remove();
  if (page.loading && !page.loadingTest && page.rows.length === 0) {
    for (let i = 0; i < 4; i++) {
      const ph = document.createElement("div");
      ph.className = "row placeholder";
      ph.setAttribute("aria-hidden", "true");
      list.append(ph);
    }
    return;
  }
  const rows = visibleRows();
  const best = UI.bestRow(page.rows);
  syncList(
    list,
    rowEls,
    rows,
    (row) => createRow(row.id),
    (el, row) => updateRow(el, row, row === best),
  );
  if (rows.length === 0 && !page.loading) {
    const empty = document.createElement("p");
    empty.className = "empty";
    empty.textContent = "No routes match these filters.";
    list.append(empty);
  }
}

function createRow(id) {
  const el = document.createElement("div");
  el.className = "row";
  el.dataset.id = id;
  el.innerHTML =
    '<div class="row-main">' +
    '<span class="row-flag"></span>' +
    '<span class="row-names"><span class="row-name"></span><span class="iran-ip" hidden>Iran IP</span>' +
    '<span class="row-path"></span></span>' +
    '<span class="row-rtt"><span class="rtt-label">Tunnel RTT</span><span class="rtt-value"></span><span class="rtt-note"></span></span>' +
    '<span class="row-side"><span class="tag"></span><button type="button" class="select small"></button></span>' +
    "</div>" +
    '<details class="details" hidden><summary>Test details</summary>' +
    '<p class="d-reason"></p><p class="d-quality"></p><p class="d-packets"></p></details>';
  el.selectButton = el.querySelector(".select");
  el.selectButton.addEventListener("click", () => chooseRoute(id));
  return el;
}

function updateRow(el, row, isBest) {
  el.classList.toggle("best", isBest);
  el.classList.toggle("down", !row.up);
  const exit = row.exit || UI.exitOf(row.id);
  setHtml(el.querySelector(".row-flag"), UI.flagSvg(row.country));
  setText(el.querySelector(".row-name"), UI.exitTitle(exit, row.country));
  el.querySelector(".iran-ip").hidden = row.iran_ip !== true;
  setHtml(el.querySelector(".row-path"), UI.hopsHtml(UI.pathHops(row.id, row.country)));
  const rtt = UI.rowRtt(row);
  setText(el.querySelector(".rtt-value"), rtt.value + rtt.unit);
  setText(el.querySelector(".rtt-note"), rtt.note);
  const tag = UI.rowTag(row, isBest);
  const tagEl = el.querySelector(".tag");
  setText(tagEl, tag.text);
  tagEl.className = "tag " + tag.cls;
  tagEl.title = tag.tip;
  const select = el.selectButton;
  const chosen = page.selectionKnown && page.selected === row.id;
  setText(select, chosen ? "Selected" : "Select");
  select.setAttribute("aria-pressed", String(chosen));
  select.setAttribute("aria-label", UI.selectLabel(row));
  const details = UI.testDetails(row);
  const d = el.querySelector(".details");
  d.hidden = !details;
  if (details) {
    setText(d.querySelector(".d-reason"), details.reason);
    setText(d.querySelector(".d-quality"), details.quality);
    setText(d.querySelector(".d-packets"), details.packets);
  }
}

async function chooseRoute(id) {
  if (page.conn !== "disconnected" || busy()) return;
  const rev = page.revision;
  page.saving = true;
  renderControls();
  try {
    await api().SetRoute(id);
    if (rev === page.revision) {
      page.selected = id;
      page.selectionKnown = true;
      setServersStatus(id ? "Route saved. Close this panel and connect." : "Automatic route selection enabled.");
    }
  } catch (e) {
    setServersStatus(errText(e));
  } finally {
    page.saving = false;
    renderRows();
    renderSelection();
    renderControls();
    const el = id && rowEls.get(page.selected);
    (el ? el.selectButton : $("auto-btn")).focus();
  }
}

async function connectBest() {
  if (page.conn !== "disconnected" || busy() || page.connectingBest) return;
  const button = $("connect-best");
  page.connectingBest = true;
  button.textContent = "Connecting\u2026";
  renderControls();
  try {
    const id = await api().ConnectBestRoute();
    page.selected = id || "";
    page.selectionKnown = true;
    closeServers();
    renderSelection();
  } catch (e) {
    setServersStatus(errText(e));
    rereadSelection();
  } finally {
    page.connectingBest = false;
    button.textContent = "Connect best";
    renderControls();
  }
}

function wireServers() {
  $("servers-close").onclick = closeServers;
  // Figures the dialog covered are drawn again the moment they could show.
  $("servers").addEventListener("close", checkCoverage);
  new ResizeObserver(checkCoverage).observe($("servers"));
  window.addEventListener("resize", checkCoverage);
  $("auto-btn").onclick = () => chooseRoute("");
  $("entry-filter").onchange = () => {
    page.entryFilter = $("entry-filter").value;
    renderRows();
    renderControls();
  };
  $("test-all").onclick = () => loadRoutes("all");
  $("test-selected").onclick = () => loadRoutes("selected");
  $("connect-best").onclick = connectBest;
  $("progress-cancel").onclick = cancelTest;
}
