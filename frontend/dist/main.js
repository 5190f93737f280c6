// Wiring and start-up: the window buttons, the view tabs, the events of the application, and
// the reset of every panel at sign-out. Each view wires its own controls.
"use strict";

// The connection view, the Apps view and every panel start empty again after sign-out.
function resetPanels() {
  resetConnection();
  resetAccount();
  resetApps();
  resetUpdates();
  resetInbox();
  setView("connection");
}

// ---------- views and window ----------

function setView(name) {
  const connection = name === "connection";
  $("tab-connection").setAttribute("aria-selected", String(connection));
  $("tab-apps").setAttribute("aria-selected", String(!connection));
  $("view-connection").hidden = !connection;
  $("view-apps").hidden = connection;
  setText($("view-heading"), connection ? "Your connection" : "App routing");
  if (!connection) onAppsShown();
}

// Arrow keys, Home and End move between the tabs of one tab list.
function tabKeys(ev, tabs, activate) {
  const i = tabs.indexOf(ev.target);
  if (i < 0) return;
  let next = -1;
  if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = (i + 1) % tabs.length;
  else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = (i - 1 + tabs.length) % tabs.length;
  else if (ev.key === "Home") next = 0;
  else if (ev.key === "End") next = tabs.length - 1;
  if (next < 0) return;
  ev.preventDefault();
  tabs[next].focus();
  activate(tabs[next]);
}

function windowCall(name) {
  api()[name]().catch((e) => {
    if (page.screen === "main") showError(errText(e));
    else setAuthError(errText(e));
  });
}

function wire() {
  $("btn-min").onclick = () => windowCall("MinimizeWindow");
  $("btn-max").onclick = () => windowCall("ToggleMaximizeWindow");
  $("btn-close").onclick = () => windowCall("HideWindow");
  $("drag-area").ondblclick = () => windowCall("ToggleMaximizeWindow");

  const viewTabs = [$("tab-connection"), $("tab-apps")];
  $("tab-connection").onclick = () => setView("connection");
  $("tab-apps").onclick = () => setView("apps");
  for (const t of viewTabs) t.onkeydown = (ev) => tabKeys(ev, viewTabs, (b) => setView(b === viewTabs[0] ? "connection" : "apps"));

  wireSignin();
  wireConnection();
  wireServers();
  wireApps();
  wireAccount();
  wireUpdates();
  wireInbox();
}

// ---------- start-up ----------

function subscribe() {
  const k = api();
  k.on("status", onStatus);
  k.on("loggedout", () => showSignin("Your session ended. Please log in again."));
  k.on("route-mode", onRouteMode);
  subscribeApps(k);
  subscribeAccount(k);
  subscribeUpdates(k);
  subscribeInbox(k);
}

async function start() {
  wire();
  renderState();
  renderSelection();
  try {
    subscribe();
    const info = await api().Info();
    if (info.logged_in) await showMain();
    else showSignin("");
  } catch (e) {
    showSignin(errText(e));
    return;
  }
  // Two rendered frames prove the page really works; a freshly installed build waits for this.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      api().AcknowledgeUpdate().catch(() => {});
    }),
  );
}

(function waitForBridge() {
  const k = window.kelvor;
  if (k && typeof k.on === "function" && typeof k.Info === "function") start();
  else setTimeout(waitForBridge, 30);
})();

