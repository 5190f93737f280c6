// The Apps view and the connection view's "Apps using Kelvor" list.
"use strict";

// Both lists start empty again after sign-out.
function resetApps() {
  $("apps-list").textContent = "";
  $("apps-view").textContent = "";
}

function wireApps() {
  $("manage-apps").onclick = () => setView("apps");
}

function subscribeApps(k) {
  k.on("apps-changed", () => {});
}
