// The page's shared state and the small DOM helpers every view uses. The page is a set of
// plain scripts loaded in order (index.html): this one first, then one per view (sign-in,
// connection, the Servers dialog, apps, account, updates, inbox), then main.js, which wires
// them and starts. They share one scope: what the views share lives in `page` below, which a
// test or a bench can read; figures and row rules are pure functions in KelvorUI (app-ui.js).
"use strict";
const UI = KelvorUI;
const $ = (id) => document.getElementById(id);

const page = {
  screen: "",                 // "signin" or "main"
  authTab: "login",
  conn: "disconnected",
  mode: "iran",
  revision: 0,                // bumped on every mode change; older answers are dropped
  rows: [],
  selected: "",
  selectionKnown: true,
  liveId: "",
  liveCountry: "",
  loading: false,
  loadingTest: false,
  loadToken: 0,
  saving: false,
  switching: false,
  cancelled: false,
  connectingBest: false,
  entryFilter: "",
  history: UI.newHistory(),
  historyOpen: false,
  lastStatus: null,
  lastStatusAt: 0,            // when it arrived: a figure drawn late shows the time it had
  pollTimer: 0,
  account: null,
  rowsDrawn: 0,               // counts list redraws, so controls know when rows changed
  rowsKey: "",
};

const api = () => window.kelvor;
const errText = (e) => (e instanceof Error ? e.message : String(e));
const nowMs = () => Date.now();

// Status events arrive every second: elements are only touched where something changed, so
// an unchanged page costs no style or layout work.
function setDisabled(el, value) {
  if (el.disabled === value) return;
  const had = value && el === document.activeElement;
  el.disabled = value;
  if (had) parkFocus(el);
  else if (!value) unparkFocus(el);
}

// A control disabled while it has the focus would drop the focus to the page's body, and the
// next Tab would start again at the title bar. The focus waits instead on the control's focus
// home (its dialog, view or the sign-in card), and goes back to the control when it is enabled
// again, unless the user has moved it meanwhile.
let parkedFocus = null;
function parkFocus(el) {
  const home = el.closest("[data-focus-home]");
  if (!home) return;
  parkedFocus = { el, home };
  home.focus({ preventScroll: true });
}
function unparkFocus(el) {
  if (!parkedFocus || parkedFocus.el !== el) return;
  const { home } = parkedFocus;
  parkedFocus = null;
  if (document.activeElement === home && el.isConnected) el.focus({ preventScroll: true });
}
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
function setHidden(el, value) {
  if (el.hidden !== value) el.hidden = value;
}

// Figures change every second: an element holding just its text keeps its text node and only
// the node's data changes, which is cheaper than replacing the node.
function setText(el, text) {
  const node = el.firstChild;
  if (node && node === el.lastChild && node.nodeType === Node.TEXT_NODE) {
    if (node.data !== text) node.data = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

// Sets markup only when it differs, so drawings are not rebuilt every second. Elements set
// here get their content from here alone.
function setHtml(el, html) {
  if (el.dataset.html !== html) {
    el.innerHTML = html;
    el.dataset.html = html;
  }
}

// Keeps one element per id in `list`, in the order of `items`: makes what is new, updates
// each one, moves only what is out of place and removes what has gone. els: id -> element.
function syncList(list, els, items, create, update) {
  const seen = new Set();
  items.forEach((item, i) => {
    let el = els.get(item.id);
    if (!el) {
      el = create(item);
      els.set(item.id, el);
    }
    update(el, item);
    const at = list.children[i];
    if (at !== el) list.insertBefore(el, at || null);
    seen.add(item.id);
  });
  for (const [id, el] of els) {
    if (!seen.has(id)) {
      el.remove();
      els.delete(id);
    }
  }
}

// ---------- the error banner, shared by every view ----------

function showError(text) {
  setText($("error-text"), text);
  setHidden($("banner-error"), false);
}

function hideError() {
  $("banner-error").hidden = true;
  $("error-text").textContent = "";
}

