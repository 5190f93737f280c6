// Placeholder page: shows what Info answers, to prove the page reaches the application.
(() => {
  const $ = (id) => document.getElementById(id);

  function showInfo(info) {
    $("version").textContent = info.version;
    $("mode").textContent = info.route_mode;
    $("route").textContent = info.selected_route || "automatic";
    $("user").textContent = info.logged_in ? info.username : "no";
    $("info").hidden = false;
    $("status").textContent = "Ready.";
  }

  function showError(text) {
    $("error").textContent = String(text);
    $("error").hidden = false;
  }

  window.kelvor.Info().then(showInfo, showError);
  window.kelvor.on("loggedout", () => window.kelvor.Info().then(showInfo, showError));
  window.kelvor.on("route-mode", () => window.kelvor.Info().then(showInfo, showError));
})();
