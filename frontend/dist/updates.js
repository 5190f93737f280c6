// Updates: the release state behind the update badge and the Updates item of the account menu.
"use strict";

function loadRelease() {
  api().ReleaseStatus().then(
    () => {},
    () => {},
  );
}

// The update panels start empty again after sign-out.
function resetUpdates() {}

function wireUpdates() {
  $("m-updates").onclick = closeMenu;
}

function subscribeUpdates(k) {
  k.on("release", () => {});
}
