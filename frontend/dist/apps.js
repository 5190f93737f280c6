// The Apps view (the catalogue of apps with their switches, the search, the category filter,
// "Add app +" and "Refresh") and the connection view's "Apps using Kelvor" list. Both lists keep
// one element per app id and update it in place, so icons, focus and switches survive every
// status event; each icon is asked for once per key.
"use strict";

function newAppsState() {
  return {
    cat: UI.newCatalogue(),
    saving: new Set(), // ids whose switch change is in flight
    icons: new Map(), // icon key -> "" (asked, or no picture) or a usable data URL
    search: "",
    category: "",
    adding: false,
    dirty: true, // the Apps view missed a redraw while it was hidden
    statusKey: "", // what the lists last showed of a status (appsStatusKey)
  };
}
page.apps = newAppsState();

const appRowEls = new Map(); // app id -> its row in the Apps view
const liveAppEls = new Map(); // app id -> its row in "Apps using Kelvor"

// Both lists start empty again after sign-out, and every answer still on its way is dropped:
// each one checks that the state it was asked for is still the page's.
function resetApps() {
  page.apps = newAppsState();
  for (const el of appRowEls.values()) el.remove();
  appRowEls.clear();
  for (const el of liveAppEls.values()) el.remove();
  liveAppEls.clear();
  $("apps-list").textContent = "";
  $("apps-view").textContent = "";
  $("apps-search").value = "";
  $("apps-category").value = "";
  setAppsStatus("", false);
  setText($("apps-summary"), UI.appsSummary(null));
  setDisabled($("add-app"), false);
  setDisabled($("apps-refresh"), false);
  renderLiveApps();
}

// ---------- the catalogue ----------

// ListApps, or RefreshApps (discovery runs again, and the icons are asked for afresh).
async function loadApps(refresh) {
  const a = page.apps;
  const n = UI.catalogueRequest(a.cat);
  if (refresh) a.icons = new Map();
  renderAppsView();
  let rows;
  try {
    rows = await (refresh ? api().RefreshApps() : api().ListApps());
  } catch (e) {
    if (page.apps !== a || !UI.catalogueAnswer(a.cat, n)) return;
    setAppsStatus(errText(e), true);
    if (!a.cat.rows) a.cat.rows = [];
    renderAppsView();
    return;
  }
  if (page.apps !== a || !UI.catalogueAnswer(a.cat, n, rows)) return;
  if ($("apps-status").classList.contains("error")) setAppsStatus("", false);
  renderAppsView();
  renderLiveApps();
}

function setAppsStatus(text, error) {
  setText($("apps-status"), text);
  $("apps-status").classList.toggle("error", !!error);
}

// The live entry of each app while connected, by id.
function liveAppsById() {
  const st = page.lastStatus;
  const byId = new Map();
  if (page.conn !== "connected" || !st || !Array.isArray(st.routed_apps)) return byId;
  for (const entry of st.routed_apps) if (entry && typeof entry.id === "string") byId.set(entry.id, entry);
  return byId;
}

function appsTesting() {
  return page.loading && page.loadingTest;
}

// Draws the Apps view: only while it shows; a hidden view is drawn when it opens.
function renderAppsView() {
  const a = page.apps;
  if ($("view-apps").hidden) {
    a.dirty = true;
    return;
  }
  a.dirty = false;
  const rows = a.cat.rows;
  setText($("apps-summary"), UI.appsSummary(rows));
  setDisabled($("apps-refresh"), a.cat.loading);
  const list = $("apps-view");
  // Placeholders and the empty text come first or alone; the rows follow.
  while (list.firstElementChild && !list.firstElementChild.dataset.id) list.firstElementChild.remove();
  while (list.lastElementChild && !list.lastElementChild.dataset.id) list.lastElementChild.remove();
  if (!rows || (a.cat.loading && rows.length === 0)) {
    if (a.cat.loading) {
      for (let i = 0; i < 4; i++) {
        const ph = document.createElement("div");
        ph.className = "app-row placeholder";
        ph.setAttribute("aria-hidden", "true");
        list.append(ph);
      }
    }
    return;
  }
  const shown = UI.filterApps(rows, a.search, a.category);
  const live = liveAppsById();
  const ctx = { conn: page.conn, testing: appsTesting(), saving: false };
  syncList(
    list,
    appRowEls,
    shown,
    (app) => createAppRow(app.id),
    (el, app) => {
      ctx.saving = a.saving.has(app.id);
      updateAppRow(el, app, live.get(app.id), ctx);
    },
  );
  if (shown.length === 0) {
    const empty = document.createElement("p");
    empty.className = "apps-empty";
    empty.textContent = UI.appsEmptyText(rows);
    list.append(empty);
  }
}

function createAppRow(id) {
  const el = document.createElement("div");
  el.className = "app-row";
  el.dataset.id = id;
  el.innerHTML =
    '<div class="app-main">' +
    '<span class="app-icon" aria-hidden="true"><span class="app-initials"></span></span>' +
    '<span class="app-names"><span class="app-name"></span><span class="app-state"></span></span>' +
    '<button type="button" class="switch app-switch" role="switch" aria-checked="false"></button>' +
    "</div>" +
    '<div class="app-downloads" hidden>' +
    '<span class="app-names"><span class="app-dl-title">Downloads / updates</span><span class="app-note"></span></span>' +
    '<button type="button" class="switch dl-switch" role="switch" aria-checked="false"></button>' +
    "</div>";
  el.icon = el.querySelector(".app-icon");
  el.nameEl = el.querySelector(".app-name");
  el.stateEl = el.querySelector(".app-state");
  el.appSwitch = el.querySelector(".app-switch");
  el.downloads = el.querySelector(".app-downloads");
  el.noteEl = el.querySelector(".app-note");
  el.dlSwitch = el.querySelector(".dl-switch");
  el.appSwitch.addEventListener("click", () => toggleApp(id, false));
  el.dlSwitch.addEventListener("click", () => toggleApp(id, true));
  return el;
}

// A row is touched only when something it shows changed: with hundreds of apps and a status
// every second, the view costs what its changes cost. The key holds everything drawn below.
function updateAppRow(el, app, live, ctx) {
  const name = String(app.name || "");
  const state = UI.appState(app, live);
  const sw = UI.appSwitches(app, ctx);
  const key = [name, app.icon_key, app.enabled, app.downloads_enabled, state.text, state.cls, sw.disabled, sw.tip, sw.launcher, sw.downloadsDisabled, sw.downloadsNote, page.apps.icons.get(app.icon_key || app.id)].join("\u0000");
  if (el.drawn === key) return;
  el.drawn = key;
  setText(el.nameEl, name);
  setIcon(el.icon, app);
  setText(el.stateEl, state.text);
  setAttr(el.stateEl, "class", "app-state " + state.cls);
  setAttr(el.appSwitch, "aria-checked", String(app.enabled === true));
  setAttr(el.appSwitch, "aria-label", "Use Kelvor for " + name);
  setAttr(el.appSwitch, "title", sw.tip);
  setDisabled(el.appSwitch, sw.disabled);
  setHidden(el.downloads, !sw.launcher);
  if (sw.launcher) {
    setText(el.noteEl, sw.downloadsNote);
    setAttr(el.dlSwitch, "aria-checked", String(app.downloads_enabled === true));
    setAttr(el.dlSwitch, "aria-label", "Tunnel known downloads for " + name);
    setAttr(el.dlSwitch, "title", sw.tip);
    setDisabled(el.dlSwitch, sw.downloadsDisabled);
  }
}

// ---------- icons ----------

// Shows the app's initials until its picture arrives. The picture is asked for once per icon
// key; an answer that is not a small PNG, WebP or icon data URL, or a picture that does not
// load, leaves the initials.
function setIcon(box, app) {
  const key = app.icon_key || app.id;
  setText(box.firstChild, UI.appInitials(app.name));
  if (box.dataset.key !== key) {
    box.dataset.key = key;
    showPicture(box, "");
  }
  const icons = page.apps.icons;
  const data = icons.get(key);
  if (data === undefined) requestIcon(icons, key, app.id);
  else showPicture(box, data);
}

function requestIcon(icons, key, id) {
  icons.set(key, "");
  api()
    .AppIcon(id)
    .then(
      (data) => {
        if (page.apps.icons !== icons || !UI.iconUsable(data)) return;
        icons.set(key, data);
        for (const el of appRowEls.values()) if (el.icon.dataset.key === key) showPicture(el.icon, data);
        for (const el of liveAppEls.values()) if (el.icon.dataset.key === key) showPicture(el.icon, data);
      },
      () => {},
    );
}

function showPicture(box, data) {
  if ((box.picture || "") === data) return;
  box.picture = data;
  let img = box.querySelector("img");
  if (!data) {
    if (img) img.remove();
    box.classList.remove("picture");
    return;
  }
  if (!img) {
    img = document.createElement("img");
    img.alt = "";
    img.addEventListener("error", () => {
      // A picture the browser cannot show: this key keeps its initials everywhere.
      const key = box.dataset.key;
      if (page.apps.icons.get(key) === img.getAttribute("src")) page.apps.icons.set(key, "");
      showPicture(box, "");
    });
    box.append(img);
  }
  img.src = data;
  box.classList.add("picture");
}

// ---------- switches and adding ----------

async function toggleApp(id, downloads) {
  const a = page.apps;
  const app = a.cat.rows && a.cat.rows.find((r) => r.id === id);
  if (!app || a.saving.has(id)) return;
  a.saving.add(id);
  renderAppsView();
  try {
    if (downloads) await api().SetLauncherDownloads(id, app.downloads_enabled !== true);
    else await api().SetAppRouting(id, app.enabled !== true);
    if (page.apps === a) setAppsStatus("", false);
  } catch (e) {
    if (page.apps === a) setAppsStatus(errText(e), true);
  } finally {
    a.saving.delete(id);
    if (page.apps === a) await loadApps(false);
  }
}

async function addApp() {
  const a = page.apps;
  if (a.adding) return;
  a.adding = true;
  setDisabled($("add-app"), true);
  const before = a.cat.rows ? a.cat.rows.slice() : [];
  try {
    const id = await api().AddApp();
    if (page.apps !== a) return;
    const text = UI.appAddedText(id, before, page.conn === "connected");
    if (!text) return;
    await loadApps(!before.some((r) => r.id === id));
    if (page.apps === a) setAppsStatus(text, false);
  } catch (e) {
    if (page.apps === a) setAppsStatus(errText(e), true);
  } finally {
    if (page.apps === a) {
      a.adding = false;
      setDisabled($("add-app"), false);
    }
  }
}

// ---------- Apps using Kelvor ----------

function renderLiveApps() {
  const list = $("apps-list");
  const entries = UI.liveApps(page.conn === "connected" ? page.lastStatus : null);
  const names = new Map((page.apps.cat.rows || []).map((r) => [r.id, r]));
  syncList(list, liveAppEls, entries, createLiveApp, (el, entry) => {
    const known = names.get(entry.id);
    const app = { id: entry.id, icon_key: entry.icon_key || (known && known.icon_key), name: entry.name || (known && known.name) || "" };
    const key = [app.name, app.icon_key, entry.state, page.apps.icons.get(app.icon_key || app.id)].join("\u0000");
    if (el.drawn === key) return;
    el.drawn = key;
    setText(el.nameEl, app.name);
    setIcon(el.icon, app);
    const state = UI.liveAppState(entry);
    setText(el.stateEl, state.text);
    setAttr(el.stateEl, "class", "app-state " + state.cls);
  });
  let empty = list.querySelector(".apps-empty");
  if (entries.length === 0) {
    if (!empty) {
      empty = document.createElement("p");
      empty.className = "apps-empty";
      list.append(empty);
    }
    setText(empty, UI.liveEmptyText(page.conn));
  } else if (empty) {
    empty.remove();
  }
}

function createLiveApp() {
  const el = document.createElement("div");
  el.className = "live-app";
  el.innerHTML =
    '<span class="app-icon" aria-hidden="true"><span class="app-initials"></span></span>' +
    '<span class="app-name"></span><span class="app-state"></span>';
  el.icon = el.querySelector(".app-icon");
  el.nameEl = el.querySelector(".app-name");
  el.stateEl = el.querySelector(".app-state");
  return el;
}

// ---------- events ----------

// Each status: the live list, and the Apps view's labels and switches where they changed.
// Most statuses change nothing either list shows; those cost one comparison. When the
// connection comes up or goes down the catalogue is read again, since which apps wait for a
// reconnect is decided only while connected.
function onAppsStatus(prevConn) {
  const a = page.apps;
  const settled = page.conn !== prevConn && (page.conn === "connected" || page.conn === "disconnected");
  const seen = appsStatusKey();
  if (seen === a.statusKey && !settled) return;
  a.statusKey = seen;
  renderLiveApps();
  if (settled && a.cat.rows) loadApps(false);
  else if (!$("view-apps").hidden) renderAppsView();
}

// What of a status the lists show: the connection state, whether a route test runs, and each
// routed app's name, state and activity.
function appsStatusKey() {
  const st = page.lastStatus;
  let key = page.conn + "|" + appsTesting();
  if (page.conn === "connected" && st && Array.isArray(st.routed_apps)) {
    for (const e of st.routed_apps) {
      if (e) key += "|" + e.id + "\u0000" + e.name + "\u0000" + e.icon_key + "\u0000" + e.state + "\u0000" + e.running + "\u0000" + e.pending + "\u0000" + ((Number(e.tcp) || 0) + (Number(e.udp) || 0) > 0);
    }
  }
  return key;
}

// The view tabs: opening the Apps view loads the catalogue when there is none yet and none is
// on its way, and draws what it missed while hidden.
function onAppsShown() {
  const a = page.apps;
  if (!a.cat.rows && !a.cat.loading) loadApps(false);
  else if (a.dirty) renderAppsView();
}

function wireApps() {
  $("manage-apps").onclick = () => {
    setView("apps");
    $("tab-apps").focus();
  };
  $("add-app").onclick = addApp;
  $("apps-refresh").onclick = () => loadApps(true);
  $("apps-search").oninput = () => {
    page.apps.search = $("apps-search").value;
    renderAppsView();
  };
  $("apps-category").onchange = () => {
    page.apps.category = $("apps-category").value;
    renderAppsView();
  };
  renderLiveApps();
}

function subscribeApps(k) {
  k.on("apps-changed", () => {
    if (page.screen === "main" && (page.apps.cat.rows || page.apps.cat.loading)) loadApps(false);
  });
}
