// The inbox: the bell with its count, the inbox dialog with one card per message, and the
// in-page toast for messages that arrived since the page last looked. Message ids are decimal
// text on the page (64-bit numbers do not fit JavaScript numbers) and go back to the program
// as they came.
"use strict";

const inbox = {
  items: [],         // the last list of messages
  seen: new Set(),   // ids (text) already counted for a toast
  loaded: false,     // the first list arrived
  toastTimer: 0,
  expiryTimer: 0,    // redraws when the next message expires
  cards: new Map(),  // id -> its card, updated in place
  pendingOpen: "",   // a desktop request that came before the main screen
};

const TOAST_MS = 6500;
const nowSec = () => Math.floor(nowMs() / 1000);

function loadInbox() {
  return api().Notifications().then(
    (items) => {
      if (page.screen !== "main") return;
      takeMessages(items);
    },
    (e) => {
      if ($("inbox-dialog").open) setInboxError(errText(e));
    },
  );
}

function takeMessages(items) {
  inbox.items = Array.isArray(items) ? items : [];
  const first = !inbox.loaded;
  inbox.loaded = true;
  renderInbox();
  if (!first) maybeToast();
  for (const m of UI.visibleMessages(inbox.items, nowSec())) inbox.seen.add(String(m.id));
}

// After the first list, unread messages the page has not seen before are announced at the
// bottom of the window, unless the inbox is open or the main screen is not shown.
function maybeToast() {
  if (page.screen !== "main" || $("inbox-dialog").open) return;
  const text = UI.toastText(inbox.items, inbox.seen, nowSec());
  if (text === null) return;
  setText($("toast-text"), text);
  setHidden($("toast"), false);
  clearTimeout(inbox.toastTimer);
  inbox.toastTimer = setTimeout(hideToast, TOAST_MS);
}

function hideToast() {
  clearTimeout(inbox.toastTimer);
  inbox.toastTimer = 0;
  setHidden($("toast"), true);
}

// The bell and, while open, the dialog. Expiry is judged at every redraw, so a message that
// expires while the page is open stops counting at the next one.
function renderInbox() {
  const now = nowSec();
  scheduleExpiry(now);
  const unread = UI.unreadCount(inbox.items, now);
  const count = $("bell-count");
  setText(count, UI.badgeCount(unread));
  setHidden(count, unread === 0);
  setAttr($("bell"), "aria-label", UI.bellLabel(unread));
  if (!$("inbox-dialog").open) return;
  const visible = UI.visibleMessages(inbox.items, now);
  setText($("inbox-summary"), UI.inboxSummary(inbox.items, now));
  setHidden($("inbox-empty"), visible.length > 0);
  const list = $("inbox-list");
  const keep = new Set(visible.map((m) => String(m.id)));
  for (const [id, card] of inbox.cards) {
    if (!keep.has(id)) {
      card.remove();
      inbox.cards.delete(id);
    }
  }
  let before = list.firstChild;
  for (const m of visible) {
    const id = String(m.id);
    let card = inbox.cards.get(id);
    if (!card) {
      card = createCard(id);
      inbox.cards.set(id, card);
    }
    updateCard(card, m);
    if (card !== before) list.insertBefore(card, before);
    before = card.nextSibling;
  }
}

// A message that expires while the page is open stops counting at the redraw this timer
// makes at its expiry.
function scheduleExpiry(now) {
  clearTimeout(inbox.expiryTimer);
  inbox.expiryTimer = 0;
  const next = UI.nextExpiry(inbox.items, now);
  if (!next) return;
  // Timers cannot wait longer than about 24.8 days; a later expiry is looked at again then.
  const wait = Math.min((next - now) * 1000 + 50, 0x7fffffff);
  inbox.expiryTimer = setTimeout(renderInbox, wait);
}

function createCard(id) {
  const card = document.createElement("article");
  card.className = "message";
  card.dataset.id = id;
  card.innerHTML =
    '<span class="message-dot" aria-hidden="true"></span>' +
    '<div class="message-text"><h3 class="message-title"></h3><p class="message-body"></p>' +
    '<div class="message-foot"><span class="message-date"></span>' +
    '<button type="button" class="small message-read">Mark read</button></div></div>';
  card.querySelector(".message-read").onclick = () => markRead(id);
  return card;
}

function updateCard(card, m) {
  card.classList.toggle("unread", !m.read);
  card.classList.toggle("warning", m.severity === "warning");
  setText(card.querySelector(".message-title"), String(m.title || ""));
  setText(card.querySelector(".message-body"), String(m.body || ""));
  setText(card.querySelector(".message-date"), UI.messageDate(m.created_at));
  setHidden(card.querySelector(".message-read"), !!m.read);
}

async function markRead(id) {
  setInboxError("");
  try {
    await api().MarkNotificationRead(id);
  } catch (e) {
    setInboxError(errText(e));
    return;
  }
  for (const m of inbox.items) if (String(m.id) === id) m.read = true;
  renderInbox();
}

function setInboxError(text) {
  setText($("inbox-error"), text);
  setHidden($("inbox-error"), !text);
}

function openInbox() {
  closeMenu();
  hideToast();
  setInboxError("");
  const d = $("inbox-dialog");
  if (!d.open) d.showModal();
  renderInbox();
  loadInbox();
}

function closeInbox() {
  const d = $("inbox-dialog");
  if (d.open) d.close();
}

// The inbox starts empty again after sign-out.
function resetInbox() {
  inbox.items = [];
  inbox.seen = new Set();
  inbox.loaded = false;
  clearTimeout(inbox.expiryTimer);
  inbox.expiryTimer = 0;
  hideToast();
  closeInbox();
  for (const card of inbox.cards.values()) card.remove();
  inbox.cards.clear();
  renderInbox();
}

// The desktop companion's notices and icon name what to open ("inbox" or "update"); one that
// arrives before the main screen is shown waits for it.
function onDesktopOpen(action) {
  if (page.screen !== "main") {
    inbox.pendingOpen = String(action || "");
    return;
  }
  if (action === "inbox") openInbox();
  else if (action === "update") openUpdates();
}

// The main screen is shown: the panels read their state, and a pending desktop request is
// carried out.
function panelsShown() {
  loadRelease();
  loadInbox();
  const pending = inbox.pendingOpen;
  inbox.pendingOpen = "";
  if (pending) onDesktopOpen(pending);
}

function wireInbox() {
  // Figures the dialog covers are not redrawn while it is open, and are drawn again as it
  // closes or shrinks.
  $("inbox-dialog").addEventListener("close", checkCoverage);
  new ResizeObserver(checkCoverage).observe($("inbox-dialog"));
  $("bell").onclick = openInbox;
  $("inbox-close").onclick = closeInbox;
  $("toast-view").onclick = openInbox;
  $("toast-close").onclick = hideToast;
}

function subscribeInbox(k) {
  k.on("desktop-open", onDesktopOpen);
  k.on("notifications", (items) => {
    if (page.screen !== "main") return;
    takeMessages(items);
  });
}
