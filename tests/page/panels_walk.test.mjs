// Every panel end to end over real data: Chromium on an installed Kelvor.exe of build 13
// (headless shell) with its desktop companion on a private session bus, Steam games on disk,
// and the devservice program with a credit code, messages and a published build 14. The walk:
// the apps listed with their icons and one switched, the credit footer and its faults, a code redeemed, messages arriving (toast, notice through
// the companion, a click on it opening the inbox), read and expiring, the update found,
// downloaded with visible progress and installed, and everything reset at sign-out.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { GAMES, steamGame } from "./apps.mjs";
import { PanelWorld } from "./panels_world.mjs";

const GB = 1e9;
const MB = 1e6;
const DAY = 86400;

let w;
let p;
before(async () => {
  w = await PanelWorld.start({
    world: {
      invites: [{ code: "INV-1" }],
      credit_codes: [{ code: "WALK-2GB", bytes: 2 * GB, valid_days: 30, uses: 0 }],
    },
    // The first transfer of the build stops half-way for a while: the dialog shows the
    // download in progress, then the download resumes from there.
    release: { version: "1.6.2", notes: "Faster routes.", faults: {} },
    // Steam games on disk for the program's own app discovery.
    files: (root) => {
      for (const g of GAMES) steamGame(root, g);
    },
  });
  await w.open();
  p = w.page;
});
after(async () => {
  if (w) {
    assert.deepEqual(w.errors, [], "script errors on the page");
    await w.close();
  }
});

const text = (sel) => p.locator(sel).innerText();
const visible = (sel) => p.locator(sel).isVisible();
async function eventually(fn, want, what, ms = 15000) {
  const deadline = performance.now() + ms;
  let got;
  for (;;) {
    got = await fn();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (performance.now() > deadline) assert.deepEqual(got, want, what);
    await p.waitForTimeout(50);
  }
}
const nowSec = () => Math.floor(Date.now() / 1000);
const credit = async () => ({
  left: await text("#credit-left"),
  total: await text("#credit-total"),
  detail: await text("#credit-detail"),
  used: await text("#credit-used"),
  amber: await p.locator("#credit-bar").evaluate((el) => el.classList.contains("amber")),
});
async function refreshCredit() {
  await p.click("#account-btn");
  await p.click("#m-refresh");
}

test("sign-up shows the welcome credit in the footer", async () => {
  await p.click("#tab-signup");
  await p.fill("#f-user", "walker");
  await p.fill("#f-pass", "password-1");
  await p.fill("#f-repeat", "password-1");
  await p.fill("#f-invite", "INV-1");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  await eventually(() => text("#credit-left"), "100 MB left", "welcome credit");
  const c = await credit();
  assert.equal(c.total, "of 100 MB");
  assert.match(c.detail, /^Expires .+ \(30 days\)$/);
  assert.equal(c.used, "30 days: 0 MB");
  assert.equal(c.amber, false);
});

test("apps: the program's catalogue listed with its icons, one switched off", async () => {
  await p.click("#manage-apps");
  const row = (name) => p.locator(".app-row", { has: p.locator(".app-name", { hasText: name }) });
  for (const g of GAMES) await row(g.name).waitFor();
  // A game whose executable carries an icon shows it; one without keeps its initials.
  await eventually(async () => (await row("Counter-Strike 2").locator(".app-icon img").count()) > 0, true, "icon of Counter-Strike 2");
  assert.equal(await row("Rust").locator(".app-icon img").count(), 0);
  assert.equal(await row("Rust").locator(".app-initials").textContent(), "R");
  const sw = row("Dota 2").locator(".app-switch");
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  await sw.click();
  await eventually(() => sw.getAttribute("aria-checked"), "false", "Dota 2 switched off");
  const dota = (await w.call("ListApps")).find((a) => a.name === "Dota 2");
  assert.equal(dota.enabled, false);
  await p.click("#tab-connection");
});

test("credit footer: amber below 15 %, a disabled account, a failed refresh in the banner", async () => {
  const expires = nowSec() + 10 * DAY;
  const cases = [
    {
      name: "86 MB of 100 used",
      account: { grants: [{ bytes_total: 100 * MB, bytes_used: 86 * MB, expires_at: expires }], used_30d: 86 * MB },
      want: { left: "14 MB left", total: "of 100 MB", used: "30 days: 86 MB", amber: true, disabled: false },
    },
    {
      name: "85 MB of 100 used",
      account: { grants: [{ bytes_total: 100 * MB, bytes_used: 85 * MB, expires_at: expires }], used_30d: 85 * MB },
      want: { left: "15 MB left", total: "of 100 MB", used: "30 days: 85 MB", amber: false, disabled: false },
    },
    {
      name: "disabled, with credit left",
      account: { disabled: true, grants: [{ bytes_total: 100 * MB, bytes_used: 0, expires_at: expires }], used_30d: 0 },
      want: { left: "100 MB left", total: "of 100 MB", used: "30 days: 0 MB", amber: false, disabled: true },
    },
    {
      name: "nothing granted",
      account: { disabled: false, grants: [], used_30d: 0 },
      want: { left: "No credit", total: "", used: "30 days: 0 MB", amber: true, disabled: false },
    },
  ];
  for (const c of cases) {
    await w.admin("/admin/account", { username: "walker", disabled: false, ...c.account });
    await refreshCredit();
    await eventually(async () => (await credit()).left + (await credit()).used, c.want.left + c.want.used, c.name);
    const got = await credit();
    assert.equal(got.total, c.want.total, c.name);
    assert.equal(got.amber, c.want.amber, c.name);
    if (c.want.disabled) assert.equal(got.detail, "Account disabled", c.name);
    else if (c.account.grants.length) assert.match(got.detail, /^Expires .+ \(10 days\)$/, c.name);
    else assert.equal(got.detail, "Data remaining", c.name);
    if (!c.account.grants.length) {
      // An empty bar, not one filled by a division by zero.
      assert.equal(await p.locator("#credit-fill").evaluate((el) => el.style.width), "0%");
    }
  }

  // The service fails the next account request: the menu's refresh says so in the banner.
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/me", mode: "status", status: 400, text: "Account service is resting.", times: 0 });
  await refreshCredit();
  await eventually(() => text("#error-text"), "Account service is resting.", "refresh failure in the banner");
  assert.equal(await visible("#banner-error"), true);
  await w.admin("/admin/faults/clear", {});
  await p.click("#error-dismiss");
  await w.admin("/admin/account", {
    username: "walker",
    disabled: false,
    grants: [{ bytes_total: 100 * MB, bytes_used: 0, expires_at: expires }],
    used_30d: 0,
  });
  await refreshCredit();
  await eventually(() => text("#credit-left"), "100 MB left", "credit restored");
});

test("credit-code dialog: errors, a redemption, the same code again", async () => {
  await p.click("#account-btn");
  await p.click("#m-redeem");
  assert.equal(await visible("#redeem-dialog"), true);
  assert.equal(await p.evaluate(() => document.activeElement.id), "redeem-code");
  // Empty: only focuses the field.
  await p.click("#redeem-submit");
  assert.equal(await visible("#redeem-error"), false);
  assert.equal(await p.evaluate(() => document.activeElement.id), "redeem-code");
  // Unknown code: the service's words under the field, the field marked.
  await p.fill("#redeem-code", " NOPE ");
  await p.click("#redeem-submit");
  await eventually(async () => (await text("#redeem-error")).length > 0, true, "unknown code");
  assert.equal(await p.getAttribute("#redeem-code", "aria-invalid"), "true");
  assert.equal(await p.inputValue("#redeem-code"), " NOPE ");
  // Typing hides it.
  await p.fill("#redeem-code", "WALK-2GB");
  assert.equal(await visible("#redeem-error"), false);
  await p.click("#redeem-submit");
  await eventually(async () => (await text("#redeem-message")).startsWith("2.00 GB added to your account. Credit expires "), true, "redeemed");
  assert.equal(await p.inputValue("#redeem-code"), "");
  assert.equal(await visible("#redeem-refresh"), false);
  // The footer took the account that came with the answer.
  await eventually(() => text("#credit-left"), "2.10 GB left", "footer after redeeming");
  assert.equal(await text("#credit-total"), "of 2.10 GB");
  await w.shot("panels-credit-dialog");

  await p.fill("#redeem-code", "WALK-2GB");
  await p.click("#redeem-submit");
  await eventually(
    async () => (await text("#redeem-message")).startsWith("You already redeemed this code. No additional credit was added. Original credit expiry: "),
    true,
    "redeemed again",
  );
  await p.click("#redeem-close");
  assert.equal(await visible("#redeem-dialog"), false);
});

test("messages arrive: toast, a notice through the companion, the inbox opened by its click", async () => {
  const now = nowSec();
  const ids = [];
  for (const m of [
    { title: "Maintenance tonight", body: "Route de-fra is down 02:00-03:00.", severity: "warning" },
    { title: "New routes", body: "Two new exits in Dubai.", severity: "info", expires_in: 3600 },
    { title: "Welcome", body: "Thanks for trying Kelvor.", severity: "info" },
  ]) {
    ids.push((await w.admin("/admin/notifications", { username: "walker", created_at: now - 60, ...m })).id);
  }
  // The release loop's next refresh (within 30 s) brings them: the page's toast, and the
  // companion's notice through the desktop's notification service.
  await p.waitForSelector("#toast:not([hidden])", { timeout: 45000 });
  assert.equal(await text("#toast-text"), "3 new messages from Kelvor");
  assert.equal(await text("#bell-count"), "3");
  assert.equal(await p.getAttribute("#bell", "aria-label"), "Notifications, 3 unread");
  // (An update notice may come first: the release was published before the program started.)
  const notice = await w.peer.expect("notify ", 45000, (l) => l.includes("Kelvor notifications|"));
  assert.match(notice, /^notify \d+ Kelvor notifications\|3 unread messages are waiting in your inbox\.$/);
  const [, noticeId] = notice.split(" ");

  // The window is hidden to the tray; the page goes with it. A click on the notice shows the
  // window again, and the new page opens the inbox.
  await p.click("#btn-close");
  await p.goto("about:blank");
  await w.peer.command("click " + noticeId);
  await p.goto(w.bridge.url);
  await p.waitForSelector("#inbox-dialog[open]");
  assert.equal(await text("#inbox-summary"), "3 unread · 3 messages");
  const titles = await p.locator(".message-title").allInnerTexts();
  assert.deepEqual(titles.sort(), ["Maintenance tonight", "New routes", "Welcome"]);
  assert.equal(await p.locator(".message.warning").count(), 1);
  assert.equal(await p.locator(".message.unread").count(), 3);
  // Ids are decimal text on the page, as the program sent them.
  const pageIds = await p.locator(".message").evaluateAll((els) => els.map((e) => e.dataset.id));
  assert.deepEqual(pageIds.sort(), ids.map(String).sort());
  await w.shot("panels-inbox");

  // Marked read: the card loses its dot, the count drops, the service has the mark.
  const welcome = p.locator(".message", { hasText: "Welcome" });
  await welcome.locator(".message-read").click();
  await eventually(() => text("#inbox-summary"), "2 unread · 3 messages", "after a read mark");
  assert.equal(await welcome.evaluate((el) => el.classList.contains("unread")), false);
  assert.equal(await text("#bell-count"), "2");
  await eventually(
    async () => (await w.admin("/admin/notifications")).reads.map((r) => [r.username, String(r.id)]),
    [["walker", String(ids[2])]],
    "the read mark at the service",
  );

  // "New routes" expires in an hour: an hour later by the page's clock it stops counting at
  // the next redraw (the next status event).
  await p.clock.fastForward(3601 * 1000);
  await eventually(() => text("#inbox-summary"), "1 unread · 2 messages", "after the expiry");
  assert.equal(await text("#bell-count"), "1");
  await p.click("#inbox-close");
});

test("an update found, downloaded with visible progress, installed", async () => {
  // Focus asks the service (the update was published before the program started; the badge
  // shows what the program found).
  await p.evaluate(() => window.dispatchEvent(new Event("focus")));
  await p.waitForSelector("#update-badge:not([hidden])");
  assert.equal(await text("#update-badge"), "Update available");

  // The first transfer stalls half-way, long enough to be seen.
  w.publish({ version: "1.6.2", notes: "Faster routes.", faults: { stall_at: Math.floor(w.artifactSize / 2), stall_ms: 4000, times: 1 } });
  await p.click("#update-badge");
  await p.waitForSelector("#update-dialog[open]");
  assert.match(await text("#update-installed"), /^Installed version \d+\.\d+\.\d+$/);
  assert.equal(await text("#update-version"), "Kelvor 1.6.2");
  assert.match(await text("#update-summary"), /^A full download is needed for this version \(\d+ MB\)\.$/);
  assert.equal(await text("#update-notes"), "Faster routes.");
  assert.equal(await text("#update-main"), "Download update");
  await p.click("#update-main");
  await p.waitForFunction(() => {
    const v = Number(document.getElementById("update-bar").getAttribute("aria-valuenow"));
    return !document.getElementById("update-progress").hidden && v >= 40 && v < 60;
  });
  assert.equal(await text("#update-main"), "Downloading...");
  assert.equal(await p.isDisabled("#update-main"), true);
  assert.equal(await text("#update-cancel"), "Cancel download");
  assert.match(await text("#update-sizes"), /^\d+ MB \/ \d+ MB$/);
  assert.equal(await text("#update-badge"), "Downloading...");
  await w.shot("panels-update-download");

  await eventually(() => text("#update-main"), "Install and restart", "downloaded", 120000);
  assert.equal(await text("#update-summary"), "Ready to install. Your settings will be kept.");
  assert.equal(await visible("#update-progress"), false);
  fs.rmSync(path.join(w.root, "bridge.json"), { force: true });
  await p.click("#update-main");
  // The helper puts build 14 in place and starts it; its page is signed in and up to date.
  await w.reopenAfterInstall();
  await p.waitForSelector("#main:not([hidden])");
  await eventually(() => text("#credit-left"), "2.10 GB left", "signed in after the update", 30000);
  assert.equal(await visible("#update-badge"), false);
});

test("sign-out resets every panel", async () => {
  // Something in every panel first: the inbox open, a toast due, the update dialog's state.
  await p.click("#bell");
  await p.waitForSelector("#inbox-dialog[open]");
  await eventually(async () => (await p.locator(".message").count()) > 0, true, "messages after the update");
  await p.click("#inbox-close");
  await p.click("#account-btn");
  await p.click("#m-logout");
  await p.waitForSelector("#signin:not([hidden])");
  const state = await p.evaluate(() => ({
    credit: document.getElementById("credit").hidden,
    badge: document.getElementById("update-badge").hidden,
    bell: document.getElementById("bell-count").hidden,
    toast: document.getElementById("toast").hidden,
    cards: document.querySelectorAll(".message").length,
    dialogs: [...document.querySelectorAll("dialog")].filter((d) => d.open).length,
    redeem: document.getElementById("redeem-code").value,
    apps: document.getElementById("view-apps").hidden,
    appRows: document.querySelectorAll(".app-row").length,
  }));
  assert.deepEqual(state, { credit: true, badge: true, bell: true, toast: true, cards: 0, dialogs: 0, redeem: "", apps: true, appRows: 0 });
  // Signing in again shows the same messages without announcing them as new.
  await p.fill("#f-user", "walker");
  await p.fill("#f-pass", "password-1");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  await eventually(async () => (await text("#bell-count")).length > 0, true, "the inbox again after sign-in");
  assert.equal(await visible("#toast"), false);
});
