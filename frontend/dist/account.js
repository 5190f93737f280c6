// The account: its menu (redeem a credit code, refresh credit, updates, log out, quit), the
// credit footer drawn from the account record, the credit-code dialog, and signing out.
"use strict";

// Asks for the account again. From the menu (`report`), a failure goes to the error banner;
// the background reloads after a connect or disconnect keep what the footer had.
async function loadAccount(report = false) {
  try {
    page.account = await api().Account();
    renderCredit();
    if (!$("banner-error").hidden && $("error-text").textContent.startsWith("Can't reach")) hideError();
  } catch (e) {
    // A rejected session also arrives as "loggedout".
    if (report && page.screen === "main") showError(errText(e));
  }
}

// ---------- the credit footer ----------

function renderCredit() {
  const acct = page.account;
  setHidden($("credit"), !acct);
  if (!acct) return;
  const v = UI.creditView(acct);
  setText($("credit-left"), v.left);
  setText($("credit-total"), v.right);
  const fill = $("credit-fill");
  const width = v.pct.toFixed(1) + "%";
  if (fill.style.width !== width) fill.style.width = width;
  $("credit-bar").classList.toggle("amber", v.amber);
  setAttr($("credit-bar"), "aria-valuenow", String(Math.round(v.pct)));
  setText($("credit-detail"), v.detail);
  setText($("credit-used"), v.used);
}

// ---------- the credit-code dialog ----------

const redeem = {
  generation: 0, // bumped by every reset: answers of an abandoned redemption are dropped
  busy: false,
};

function resetRedeem() {
  redeem.generation++;
  redeem.busy = false;
  const field = $("redeem-code");
  field.value = "";
  field.disabled = false;
  field.removeAttribute("aria-invalid");
  $("redeem-submit").disabled = false;
  $("redeem-submit").textContent = "Redeem";
  setRedeemError("");
  setRedeemMessage("", false);
}

function setRedeemError(text) {
  $("redeem-error").textContent = text;
  $("redeem-error").hidden = !text;
}

function setRedeemMessage(text, refresh) {
  $("redeem-message").textContent = text;
  $("redeem-message").hidden = !text;
  $("redeem-refresh").hidden = !refresh;
}

function openRedeem() {
  closeMenu();
  if (!redeem.busy) resetRedeem();
  const d = $("redeem-dialog");
  if (!d.open) d.showModal();
  $("redeem-code").focus();
}

function closeRedeem() {
  const d = $("redeem-dialog");
  if (d.open) d.close();
}

async function submitRedeem(ev) {
  ev.preventDefault();
  const field = $("redeem-code");
  const code = field.value.trim();
  if (!code) {
    field.focus();
    return;
  }
  const gen = redeem.generation;
  redeem.busy = true;
  field.disabled = true;
  $("redeem-submit").disabled = true;
  $("redeem-submit").textContent = "Redeeming...";
  setRedeemError("");
  setRedeemMessage("", false);
  let res = null;
  let failure = "";
  try {
    res = await api().RedeemCreditCode(code);
  } catch (e) {
    failure = errText(e);
  }
  if (gen !== redeem.generation) return;
  redeem.busy = false;
  field.disabled = false;
  $("redeem-submit").disabled = false;
  $("redeem-submit").textContent = "Redeem";
  if (failure) {
    setRedeemError(failure);
    field.setAttribute("aria-invalid", "true");
    field.focus();
    return;
  }
  const msg = UI.redeemMessage(res);
  if (res && res.account) {
    page.account = res.account;
    renderCredit();
  }
  field.value = "";
  setRedeemMessage(msg.text, msg.refresh);
}

async function refreshBalance() {
  const gen = redeem.generation;
  try {
    const acct = await api().Account();
    if (gen !== redeem.generation) return;
    page.account = acct;
    renderCredit();
    setRedeemMessage("Balance refreshed.", false);
  } catch (e) {
    if (gen !== redeem.generation) return;
    setRedeemMessage("Credit was redeemed, but the balance could not be refreshed. " + errText(e), true);
  }
}

// The account panels start empty again after sign-out.
function resetAccount() {
  page.account = null;
  renderCredit();
  resetRedeem();
  closeRedeem();
}

// ---------- the account menu ----------

function openMenu() {
  $("account-menu").hidden = false;
  $("account-btn").setAttribute("aria-expanded", "true");
  $("account-menu").querySelector("button").focus();
}
function closeMenu() {
  $("account-menu").hidden = true;
  $("account-btn").setAttribute("aria-expanded", "false");
}

async function logout() {
  closeMenu();
  try {
    await api().Logout();
    showSignin("");
  } catch (e) {
    showError(errText(e));
  }
}

function wireAccount() {
  // Figures the dialog covers are not redrawn while it is open, and are drawn again as it
  // closes or shrinks.
  $("redeem-dialog").addEventListener("close", checkCoverage);
  new ResizeObserver(checkCoverage).observe($("redeem-dialog"));
  $("account-btn").onclick = () => ($("account-menu").hidden ? openMenu() : closeMenu());
  $("account-menu").onkeydown = (ev) => {
    const items = [...$("account-menu").querySelectorAll("button")];
    const i = items.indexOf(document.activeElement);
    if (ev.key === "Escape") {
      closeMenu();
      $("account-btn").focus();
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      items[(i + (ev.key === "ArrowDown" ? 1 : items.length - 1)) % items.length].focus();
    }
  };
  document.addEventListener("click", (ev) => {
    if (!$("account-menu").hidden && !ev.target.closest(".account")) closeMenu();
  });
  // Tab out of the menu (or the focus going anywhere else) closes it.
  document.querySelector(".account").addEventListener("focusout", (ev) => {
    if (!$("account-menu").hidden && !(ev.relatedTarget && ev.relatedTarget.closest(".account"))) closeMenu();
  });
  $("m-refresh").onclick = () => {
    closeMenu();
    loadAccount(true);
  };
  $("m-redeem").onclick = openRedeem;
  $("m-logout").onclick = logout;
  $("m-quit").onclick = () => {
    closeMenu();
    windowCall("QuitApp");
  };
  $("redeem-form").onsubmit = submitRedeem;
  $("redeem-code").oninput = () => {
    setRedeemError("");
    setRedeemMessage("", false);
    $("redeem-code").removeAttribute("aria-invalid");
  };
  $("redeem-refresh").onclick = refreshBalance;
  $("redeem-close").onclick = closeRedeem;
}

function subscribeAccount(k) {
  k.on("account", (acct) => {
    if (page.screen !== "main" || !acct || typeof acct !== "object") return;
    page.account = acct;
    renderCredit();
  });
}
