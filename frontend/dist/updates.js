// Updates: the release state behind the update badge and the update dialog (check, download
// with its progress, cancel, install), the Updates item of the account menu, and the check
// made when the window gains focus.
"use strict";

const updates = {
  status: null,   // the last release status
  busy: false,    // an action of the dialog runs
  lastFocusCheck: 0,
};

function loadRelease() {
  return api().ReleaseStatus().then(
    (s) => {
      if (page.screen !== "main") return;
      updates.status = s;
      renderUpdates();
    },
    () => {},
  );
}

function renderUpdates() {
  const s = updates.status;
  const v = UI.releaseView(s, { disconnected: page.conn === "disconnected", busy: updates.busy });
  const badge = $("update-badge");
  setText(badge, v.badge);
  setHidden(badge, !s || !v.badge);
  if (!$("update-dialog").open) return;
  setText($("update-version"), v.version);
  setText($("update-summary"), v.summary);
  setText($("update-notes"), v.notes);
  setHidden($("update-notes"), !v.notes || !!(s && s.portable));
  const progress = $("update-progress");
  setHidden(progress, !v.progress);
  if (v.progress) {
    const bar = $("update-bar");
    const fill = $("update-fill");
    if (v.progress.pct === null) {
      bar.removeAttribute("aria-valuenow");
      bar.classList.add("indeterminate");
      if (fill.style.width !== "100%") fill.style.width = "100%";
    } else {
      bar.classList.remove("indeterminate");
      setAttr(bar, "aria-valuenow", String(v.progress.pct));
      const width = v.progress.pct + "%";
      if (fill.style.width !== width) fill.style.width = width;
    }
    setText($("update-pct"), v.progress.label);
    setText($("update-sizes"), v.progress.sizes);
  }
  setText($("update-error"), v.error);
  setHidden($("update-error"), !v.error);
  const main = $("update-main");
  setText(main, v.main.text);
  setDisabled(main, v.main.disabled);
  main.dataset.action = v.main.action;
  const cancel = $("update-cancel");
  setHidden(cancel, !v.cancel);
  if (v.cancel) {
    setText(cancel, v.cancel.text);
    setDisabled(cancel, v.cancel.disabled);
  }
  setHidden($("update-again"), !v.checkAgain);
  setDisabled($("update-again"), updates.busy);
}

// Runs one action of the dialog, then reads the state again; its error goes to the dialog.
async function updateAction(name) {
  if (updates.busy) return;
  updates.busy = true;
  renderUpdates();
  let failure = "";
  try {
    await api()[name]();
  } catch (e) {
    failure = errText(e);
  }
  updates.busy = false;
  await loadRelease();
  if (failure && $("update-dialog").open) {
    setText($("update-error"), failure);
    setHidden($("update-error"), false);
  }
}

function onUpdateMain() {
  const s = updates.status || {};
  const action = $("update-main").dataset.action;
  if (s.portable || action === "check") updateAction("CheckUpdates");
  else if (action === "install") updateAction("InstallUpdate");
  else if (action === "download") updateAction("DownloadUpdate");
}

function openUpdates() {
  closeMenu();
  const d = $("update-dialog");
  if (!d.open) d.showModal();
  renderUpdates();
  loadRelease();
}

function closeUpdates() {
  const d = $("update-dialog");
  if (d.open) d.close();
}

// Focus: the state is read again; the service is asked at most once in 10 seconds.
async function onWindowFocus() {
  if (page.screen !== "main") return;
  loadRelease();
  loadInbox();
  const now = nowMs();
  if (!UI.focusCheckDue(updates.lastFocusCheck, now)) return;
  updates.lastFocusCheck = now;
  try {
    await api().CheckUpdates();
  } catch (e) {
    // A failed background check shows nothing; the dialog's own check reports.
  }
  loadRelease();
}

// The dialog's top line: the version that runs.
function showInstalledVersion(version) {
  setText($("update-installed"), "Installed version " + (version || ""));
}

// The update panels start empty again after sign-out.
function resetUpdates() {
  updates.status = null;
  updates.busy = false;
  closeUpdates();
  renderUpdates();
}

function wireUpdates() {
  // Figures the dialog covers are not redrawn while it is open, and are drawn again as it
  // closes or shrinks.
  $("update-dialog").addEventListener("close", checkCoverage);
  new ResizeObserver(checkCoverage).observe($("update-dialog"));
  $("m-updates").onclick = openUpdates;
  $("update-badge").onclick = openUpdates;
  $("update-main").onclick = onUpdateMain;
  $("update-again").onclick = () => updateAction("CheckUpdates");
  $("update-cancel").onclick = () => updateAction("CancelUpdate");
  $("update-close").onclick = closeUpdates;
  window.addEventListener("focus", onWindowFocus);
}

function subscribeUpdates(k) {
  k.on("release", (s) => {
    if (page.screen !== "main" || !s || typeof s !== "object") return;
    updates.status = s;
    renderUpdates();
  });
}
