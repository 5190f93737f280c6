// The account: its menu (redeem a credit code, refresh credit, updates, log out, quit), the
// account record behind the credit footer, and signing out.
"use strict";

async function loadAccount() {
  try {
    page.account = await api().Account();
    if (!$("banner-error").hidden && $("error-text").textContent.startsWith("Can't reach")) hideError();
  } catch (e) {
    // The credit footer keeps what it had; a rejected session arrives as "loggedout".
  }
}

// The account panels start empty again after sign-out.
function resetAccount() {
  page.account = null;
  $("credit-footer").textContent = "";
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
    loadAccount();
  };
  $("m-redeem").onclick = closeMenu;
  $("m-logout").onclick = logout;
  $("m-quit").onclick = () => {
    closeMenu();
    windowCall("QuitApp");
  };
}

function subscribeAccount(k) {
  k.on("account", (acct) => {
    page.account = acct;
  });
}
