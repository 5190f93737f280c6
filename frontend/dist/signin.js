// The sign-in screen (log in and create account) and the switch between it and the main
// screen.
"use strict";

// ---------- screens ----------

function showScreen(name) {
  page.screen = name;
  $("signin").hidden = name !== "signin";
  $("main").hidden = name !== "main";
}

function showSignin(message) {
  closeServers();
  closeMenu();
  resetPanels();
  for (const id of ["f-invite", "f-referral"]) $(id).value = "";
  showScreen("signin");
  setAuthTab("login");
  setAuthError(message || "");
  $("f-user").focus();
}

async function showMain() {
  const info = await api().Info();
  $("account-btn").textContent = (info.username || "") + " \u25be";
  $("version-line").textContent = "v" + (info.version || "");
  showInstalledVersion(info.version);
  showScreen("main");
  adoptMode(UI.normalMode(info.route_mode || "iran"), info.selected_route || "", true);
  renderState();
  loadAccount();
  panelsShown();
}

// After signing in the focus would stay on the hidden form: it goes to the power button, or
// to the Connection tab while that button waits.
function focusMain() {
  const power = $("power");
  (power.disabled ? $("tab-connection") : power).focus();
}

// ---------- sign-in ----------

function setAuthTab(tab) {
  page.authTab = tab;
  $("tab-login").setAttribute("aria-selected", String(tab === "login"));
  $("tab-signup").setAttribute("aria-selected", String(tab === "signup"));
  $("signup-fields").hidden = tab !== "signup";
  $("auth-submit").textContent = tab === "login" ? "Log in" : "Create account";
  $("f-pass").autocomplete = tab === "login" ? "current-password" : "new-password";
  setAuthError("");
}

function setAuthError(text) {
  $("auth-error").textContent = text;
}

async function submitAuth(ev) {
  ev.preventDefault();
  const user = $("f-user").value.trim();
  const pass = $("f-pass").value;
  if (!user || !pass) return failAuth("Enter a username and password.");
  const signup = page.authTab === "signup";
  if (signup && $("f-repeat").value !== pass) return failAuth("Passwords don't match.");
  const button = $("auth-submit");
  setDisabled(button, true);
  setAuthError("");
  try {
    if (signup) {
      await api().SignupWithReferral(user, pass, $("f-invite").value.trim(), $("f-referral").value.trim());
    } else {
      await api().Login(user, pass);
    }
    for (const id of ["f-pass", "f-repeat", "f-invite", "f-referral"]) $(id).value = "";
    await showMain();
    focusMain();
  } catch (e) {
    failAuth(errText(e));
  } finally {
    setDisabled(button, false);
  }
}

function failAuth(text) {
  setAuthError(text);
  $("auth-error").focus();
}

function wireSignin() {
  $("tab-login").onclick = () => setAuthTab("login");
  $("tab-signup").onclick = () => setAuthTab("signup");
  const authTabs = [$("tab-login"), $("tab-signup")];
  for (const t of authTabs) t.onkeydown = (ev) => tabKeys(ev, authTabs, (b) => setAuthTab(b === authTabs[0] ? "login" : "signup"));
  $("auth-form").onsubmit = submitAuth;
}
