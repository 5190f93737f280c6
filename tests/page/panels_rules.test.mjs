// The rules of the account, update and inbox panels, run in the real page in Chromium: one
// table of edge cases over the page's pure functions (KelvorUI), each naming the function, its
// arguments and what the page must show; then the focus rule through the page itself, counted
// at the service.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { World } from "./harness.mjs";

// The program trusts the service's release key, so that its update checks reach the service.
class CheckingWorld extends World {
  async startService(...args) {
    await super.startService(...args);
    this.kelvorEnv = { KELVOR_DEV_RELEASE_KEY: this.info.release_key };
  }
}

let w;
before(async () => {
  w = await CheckingWorld.start();
  await w.open();
});
after(async () => {
  if (w) {
    assert.deepEqual(w.errors, [], "script errors on the page");
    await w.close();
  }
});

// Runs a table of [fn, args, want, pick] in the page at once; `pick` names the field of the
// answer to compare, when only one matters.
async function check(cases) {
  const got = await w.page.evaluate(
    (cs) => cs.map(([f, a, , pick]) => (pick ? KelvorUI[f](...a)[pick] : KelvorUI[f](...a))),
    cases,
  );
  cases.forEach(([fn, args, want, pick], i) =>
    assert.deepEqual(got[i], want, fn + " " + JSON.stringify(args) + (pick ? " ." + pick : "")),
  );
}

// Tue 14 Nov 2023, 12:13 UTC: dates away from midnight read the same in nearby time zones.
const T = 1_699_964_000;
const acct = (remaining, total, { balance = {}, ...more } = {}) => ({
  balance: { remaining, total, next_expiry: T + 3 * 86400 - 10, ...balance },
  used_30d: 0,
  server_time: T,
  ...more,
});
const msg = (id, expires_at, read = false) => ({ id: String(id), title: "m" + id, body: "", created_at: T - 60, expires_at, read });
const many = (n) => Array.from({ length: n }, (_, i) => msg(i + 1, 0));

test("edge cases of the account, update and inbox panels", async () => {
  await check([
    // The credit bar turns amber below 15 %: at 14 % and not at 15 %.
    ["creditView", [acct(14e6, 100e6)], true, "amber"],
    ["creditView", [acct(15e6, 100e6)], false, "amber"],
    ["creditView", [acct(14e6, 100e6)], 14, "pct"],
    // A zero total draws an empty bar.
    ["creditView", [acct(0, 0)], 0, "pct"],
    ["creditView", [acct(5e6, 0)], 0, "pct"],
    ["creditView", [acct(0, 0)], "No credit", "left"],
    ["creditView", [acct(0, 0)], "", "right"],
    // More remaining than granted never overfills it.
    ["creditView", [acct(2e9, 1e9)], 100, "pct"],
    // Sizes in the units they are computed in: 1 MB = 10^6 bytes, as the service counts.
    ["formatBytes", [0], "0 MB"],
    ["formatBytes", [-5], "0 MB"],
    ["formatBytes", [100e6], "100 MB"],
    ["formatBytes", [999.4e6], "999 MB"],
    ["formatBytes", [999.6e6], "1.00 GB"],
    ["formatBytes", [1.5e9], "1.50 GB"],
    ["formatBytes", [9.99e9], "9.99 GB"],
    ["formatBytes", [10e9], "10.0 GB"],
    ["formatBytes", [150e9], "150 GB"],
    ["creditView", [acct(1.5e9, 2e9)], "1.50 GB left", "left"],
    ["creditView", [acct(150e9, 200e9)], "150 GB left", "left"],
    ["creditView", [acct(1.5e9, 2e9)], "of 2.00 GB", "right"],
    // A disabled account says so whatever its credit.
    ["creditView", [acct(50e6, 100e6, { disabled: true })], "Account disabled", "detail"],
    ["creditView", [acct(0, 100e6, { disabled: true })], "Account disabled", "detail"],
    ["creditView", [acct(0, 100e6)], "Data remaining", "detail"],
    ["creditView", [acct(50e6, 100e6, { balance: { next_expiry: 0 } })], "Data remaining", "detail"],
    // Whole days to the expiry, rounded up.
    ["creditView", [acct(50e6, 100e6), "en-US"], "Expires Nov 17 (3 days)", "detail"],
    ["creditView", [acct(50e6, 100e6, { balance: { next_expiry: T + 3600 } }), "en-US"], "Expires Nov 14 (1 day)", "detail"],
    // 120 unread messages show 99+ on the badge.
    ["badgeCount", [120], "99+"],
    ["badgeCount", [100], "99+"],
    ["badgeCount", [99], "99"],
    ["badgeCount", [0], ""],
    ["unreadCount", [many(120), T], 120],
    ["bellLabel", [3], "Notifications, 3 unread"],
    ["bellLabel", [0], "Notifications"],
    // A message that expires while the page is open stops counting at the next redraw.
    ["unreadCount", [[msg(1, T + 30), msg(2, 0)], T + 29], 2],
    ["unreadCount", [[msg(1, T + 30), msg(2, 0)], T + 30], 1],
    ["unreadCount", [[msg(1, T + 30, true), msg(2, 0)], T], 1],
    ["inboxSummary", [[msg(1, T + 30), msg(2, 0, true)], T], "1 unread · 2 messages"],
    // The toast: new unread visible messages only; ids compared as text.
    ["toastText", [[msg(1, 0), msg(2, 0)], [], T], "2 new messages from Kelvor"],
    ["toastText", [[msg(1, 0), msg(2, 0)], ["1"], T], "m2"],
    ["toastText", [[msg(1, 0, true), msg(2, T - 1)], [], T], null],
    // One update check for two focuses within 10 s.
    ["focusCheckDue", [0, T * 1000], true],
    ["focusCheckDue", [T * 1000, T * 1000 + 10000], false],
    ["focusCheckDue", [T * 1000, T * 1000 + 10001], true],
  ]);
});

test("update dialog rules", async () => {
  const on = { disconnected: true, busy: false };
  const s = (fields) => ({ state: "idle", available: false, download_kind: "", total: 0, received: 0, ...fields });
  await check([
    ["releaseView", [s({}), on], "", "badge"],
    ["releaseView", [s({}), on], "You're up to date", "version"],
    ["releaseView", [s({ error: "No route." }), on], "Couldn't check for updates", "version"],
    ["releaseView", [s({ state: "available", available: true, version: "1.6.2" }), on], "Update available", "badge"],
    ["releaseView", [s({ state: "available", available: true, version: "1.6.2" }), on], "Kelvor 1.6.2", "version"],
    ["releaseView", [s({ state: "available", available: true, download_kind: "delta", total: 2.5e6 }), on], "Only changes will be downloaded (3 MB).", "summary"],
    ["releaseView", [s({ state: "available", available: true, download_kind: "delta", total: 2.5e6 }), on], { text: "Download changes", action: "download", disabled: false }, "main"],
    ["releaseView", [s({ state: "downloading", download_kind: "full", total: 40e6, received: 10e6 }), on], { pct: 25, label: "25%", sizes: "10 MB / 40 MB" }, "progress"],
    ["releaseView", [s({ state: "downloading", download_kind: "full", total: 40e6, received: 10e6 }), on], "Downloading...", "badge"],
    ["releaseView", [s({ state: "downloading", total: 40e6, received: 10e6 }), on], { text: "Cancel download", disabled: false }, "cancel"],
    ["releaseView", [s({ state: "applying", total: 40e6, received: 40e6 }), on], { pct: null, label: "Preparing...", sizes: "40 MB / 40 MB" }, "progress"],
    ["releaseView", [s({ state: "verifying", total: 40e6, received: 40e6 }), on], { text: "Cancel update", disabled: true }, "cancel"],
    ["releaseView", [s({ state: "ready", can_install: true }), on], { text: "Install and restart", action: "install", disabled: false }, "main"],
    ["releaseView", [s({ state: "ready", can_install: true }), { disconnected: false, busy: false }], "Update is ready. Disconnect before installing.", "summary"],
    ["releaseView", [s({ state: "ready", can_install: true }), { disconnected: false, busy: false }], { text: "Install and restart", action: "install", disabled: true }, "main"],
    ["releaseView", [s({ state: "ready", can_install: true }), on], false, "checkAgain"],
    ["releaseView", [s({ state: "available", available: true }), on], true, "checkAgain"],
    ["releaseView", [s({ state: "available", available: true }), { disconnected: true, busy: true }], { text: "Download update", action: "download", disabled: true }, "main"],

    ["releaseView", [s({ state: "ready", can_install: false }), on], "Open the installed Kelvor app to install this update.", "summary"],
    ["releaseView", [s({ portable: true }), on], "Portable edition", "version"],
    ["releaseView", [s({ portable: true, state: "available", available: true }), on], { text: "Check for updates", action: "check", disabled: false }, "main"],
  ]);
});

test("focusing the window twice within 10 seconds checks for updates once", async () => {
  const p = w.page;
  // Signed in: focus checks run on the main screen only.
  await w.call("SignupWithReferral", "focus", "password-1", "KELVOR-DEMO", "");
  await p.reload();
  await p.waitForSelector("#main:not([hidden])");
  const checks = async () => (await w.admin("/admin/requests")).requests.filter((r) => r.path === "/api/releases/latest").length;
  await w.admin("/admin/requests/clear", {});
  // The page's focus handler, awaited: every call it makes has been answered when it returns.
  for (const [advance, want] of [
    [0, 1], // the first focus checks
    [9000, 1], // 9 s later: no second check
    [2000, 2], // 11 s after the first: checks again
  ]) {
    await p.clock.fastForward(advance);
    await p.evaluate(() => onWindowFocus());
    assert.equal(await checks(), want, "after " + advance + " ms");
  }
});
