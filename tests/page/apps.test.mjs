// The Apps view end to end: Chromium on the real Kelvor.exe (headless shell) and devservice,
// with Steam games and two launchers on disk for the program's own discovery. Listing with the
// icons taken from the executables, the switches and the launcher download switches, search
// and category, adding an application, the live list's text while disconnected, the switches
// held during a route test, and the reset at sign-out.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { battleNet, epicLauncher, GAMES, looseApp, looseAppPath, steamGame } from "./apps.mjs";
import { waitFor, World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

let w;
let p;
const iconCalls = new Map(); // app id -> AppIcon calls the page made
before(async () => {
  w = await World.start({
    world: { invites: [{ code: "INV-A" }] },
    plan: PLAN,
    files: (root) => {
      for (const g of GAMES) steamGame(root, g);
      epicLauncher(root);
      battleNet(root);
      looseApp(root);
    },
    // What the program's open-file dialog answers for "Add app +".
    env: (root) => ({ KELVOR_DEV_OPEN_FILE: looseAppPath(root) }),
  });
  p = w.page;
  p.on("request", (req) => {
    if (!req.url().endsWith("/bridge/call")) return;
    const body = JSON.parse(req.postData() || "{}");
    if (body.method === "AppIcon") iconCalls.set(body.args[0], (iconCalls.get(body.args[0]) || 0) + 1);
  });
});
after(async () => {
  if (w) {
    assert.deepEqual(w.errors, [], "script errors on the page");
    await w.close();
  }
});

const text = (sel) => p.locator(sel).innerText();
const until = waitFor;
const row = (name) => p.locator(".app-row", { has: p.locator(".app-name", { hasText: name }) });
const rowView = (name) =>
  row(name).evaluate((el) => ({
    state: el.querySelector(".app-state").textContent,
    on: el.querySelector(".app-switch").getAttribute("aria-checked"),
    label: el.querySelector(".app-switch").getAttribute("aria-label"),
    disabled: el.querySelector(".app-switch").disabled,
    picture: (el.querySelector(".app-icon img") || { src: "" }).src.slice(0, 22),
    initials: el.querySelector(".app-initials").textContent,
    downloads: el.querySelector(".app-downloads").hidden
      ? null
      : {
          on: el.querySelector(".dl-switch").getAttribute("aria-checked"),
          label: el.querySelector(".dl-switch").getAttribute("aria-label"),
          disabled: el.querySelector(".dl-switch").disabled,
          note: el.querySelector(".app-note").textContent,
        },
  }));
const catalogue = () => w.call("ListApps");

test("sign up, then the Apps view lists what the program found, with its icons", async () => {
  await w.open();
  await p.click("#tab-signup");
  await p.fill("#f-user", "ari");
  await p.fill("#f-pass", "password-a");
  await p.fill("#f-repeat", "password-a");
  await p.fill("#f-invite", "INV-A");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await text("#apps-list"), "Connect, then open a game or app.");
  assert.equal(await p.locator("#view-heading").textContent(), "Your connection");

  await p.click("#manage-apps");
  assert.equal(await p.evaluate(() => document.activeElement.id), "tab-apps");
  assert.equal(await p.locator("#view-heading").textContent(), "App routing");
  const apps = await catalogue();
  const names = apps.map((a) => a.name).sort();
  assert.deepEqual(names, ["Apex Legends", "Battle.net", "Counter-Strike 2", "Dota 2", "Epic Games", "Rust"]);
  await until(() => p.locator(".app-row:not(.placeholder)").count(), apps.length, "rows drawn");
  assert.equal(await text("#apps-summary"), `${apps.length} apps · ${apps.filter((a) => a.enabled).length} enabled`);

  // Each picture comes from its executable; an executable without icons keeps the initials.
  await until(() => rowView("Counter-Strike 2"), (v) => v.picture === "data:image/png;base64,", "CS2 icon");
  await until(() => rowView("Epic Games"), (v) => v.picture === "data:image/png;base64,", "Epic icon");
  const rust = await rowView("Rust");
  assert.deepEqual([rust.picture, rust.initials], ["", "R"]);
  assert.equal((await rowView("Counter-Strike 2")).initials, "C2");
  const cs2 = await rowView("Counter-Strike 2");
  assert.deepEqual([cs2.on, cs2.label, cs2.state, cs2.disabled, cs2.downloads], ["true", "Use Kelvor for Counter-Strike 2", "Ready when opened", false, null]);

  // Launchers start off; their download switch waits for the app switch.
  const epic = await rowView("Epic Games");
  assert.deepEqual([epic.on, epic.state], ["false", "Normal internet"]);
  assert.deepEqual(epic.downloads, { on: "false", label: "Tunnel known downloads for Epic Games", disabled: true, note: "Known download servers only. Unrecognized traffic follows the app switch." });
  assert.equal((await rowView("Battle.net")).downloads.note, "Separate download routing is not available for this launcher yet.");
});

test("switches go to the program, and the rows are updated in place", async () => {
  const cs2Row = () => [...document.querySelectorAll(".app-row")].find((r) => r.textContent.includes("Counter-Strike 2"));
  assert.equal(await p.evaluate(`(${cs2Row})() !== undefined && (window.__cs2 = (${cs2Row})(), true)`), true);
  await row("Counter-Strike 2").locator(".app-switch").click();
  await until(() => rowView("Counter-Strike 2"), (v) => v.on === "false" && !v.disabled, "CS2 off");
  assert.equal((await catalogue()).find((a) => a.name === "Counter-Strike 2").enabled, false);
  assert.equal((await rowView("Counter-Strike 2")).state, "Normal internet");
  assert.equal(await p.evaluate(`window.__cs2 === (${cs2Row})()`), true, "the same row element");
  // The focus stays on the switch through the change.
  assert.equal(await p.evaluate(() => document.activeElement.classList.contains("app-switch") && document.activeElement.closest(".app-row").textContent.includes("Counter-Strike 2")), true);

  await row("Epic Games").locator(".app-switch").click();
  await until(() => rowView("Epic Games"), (v) => v.on === "true" && v.downloads.disabled === false, "Epic on, downloads switch free");
  await row("Epic Games").locator(".dl-switch").click();
  await until(() => rowView("Epic Games"), (v) => v.downloads.on === "true", "Epic downloads on");
  assert.equal((await catalogue()).find((a) => a.name === "Epic Games").downloads_enabled, true);
  await row("Battle.net").locator(".app-switch").click();
  await until(() => rowView("Battle.net"), (v) => v.on === "true", "Battle.net on");
  assert.equal((await rowView("Battle.net")).downloads.disabled, true, "no download routing for this launcher");
  const apps = await catalogue();
  assert.equal(await text("#apps-summary"), `${apps.length} apps · ${apps.filter((a) => a.enabled).length} enabled`);

  // Each icon was asked for once, whatever was drawn since.
  for (const a of apps) assert.ok((iconCalls.get(a.id) || 0) <= 1, a.id + " asked " + iconCalls.get(a.id) + " times");
  assert.equal(iconCalls.get(apps.find((a) => a.name === "Dota 2").id), 1);
});

test("search and category", async () => {
  // Text content: rows scrolled out of view are not rendered, so they have no inner text.
  const shown = () => p.locator(".app-row .app-name").allTextContents();
  await p.fill("#apps-search", "DOTA");
  assert.deepEqual(await shown(), ["Dota 2"]);
  await p.fill("#apps-search", "");
  await p.selectOption("#apps-category", "launcher");
  assert.deepEqual((await shown()).sort(), ["Battle.net", "Epic Games"]);
  await p.fill("#apps-search", "zzz");
  assert.deepEqual(await shown(), []);
  assert.equal(await p.locator("#apps-view").textContent(), "No apps match your search.");
  await p.fill("#apps-search", "");
  await p.selectOption("#apps-category", "");
  assert.equal((await shown()).length, 6);
});

test("switches wait while a route test runs", async () => {
  // The plan answer is held back, so the test run lasts at least that long.
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/plan", mode: "slow", delay_ms: 1500, times: 0 });
  try {
    await p.click("#tab-connection");
    await p.click("#test-routes-btn");
    await p.click("#servers-close");
    await p.click("#tab-apps");
    const during = await p.evaluate(() => {
      const sw = [...document.querySelectorAll(".app-row")].find((r) => r.textContent.includes("Dota 2")).querySelector(".app-switch");
      return [page.loadingTest, sw.disabled, sw.title];
    });
    assert.deepEqual(during, [true, true, "Wait for the connection or route test to finish."]);
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
  await until(() => p.evaluate(() => page.loadingTest), false, "test finished", 60000);
  assert.deepEqual((await rowView("Dota 2")).disabled, false);
  await w.shot("10-apps");
});

test("Add app +: added once, then already listed", async () => {
  await p.click("#add-app");
  await until(() => text("#apps-status"), "App added.", "added");
  await until(() => p.locator(".app-row:not(.placeholder)").count(), 7, "the new row");
  assert.equal((await rowView("Skyline")).on, "true");
  // The program answers the same app again: nothing was added, and the page says so.
  await p.click("#add-app");
  await until(() => text("#apps-status"), "Skyline is already in your apps.", "already listed");
  assert.equal(await p.locator(".app-row:not(.placeholder)").count(), 7);
  assert.equal(await p.locator("#add-app").isDisabled(), false);
});

test("Apps using Kelvor while connected, and sign-out forgets the session", async () => {
  // Test-only injection: a connected status naming three of the apps, as the app router
  // reports them (this world has no tunnel); the program's own records are held back meanwhile.
  const apps = await catalogue();
  const id = (name) => apps.find((a) => a.name === name).id;
  await p.evaluate(() => {
    window.__heldEvents = new Set(["status"]);
  });
  await p.click("#tab-connection");
  const since = await p.evaluate(() => Math.floor(Date.now() / 1000) - 30);
  await p.evaluate((st) => onStatus(st), {
    route_mode: "iran", state: "connected", quality: "passed", samples: 6, ping: 40, loss: 0, jitter_ms: 2, since, rx_rate: 250000, tx_rate: 30000, route_id: "liara>main", route_country: "AT", suggest: "", suggest_ms: 0, error: "", warning: "",
    routed_apps: [
      { id: id("Dota 2"), name: "Dota 2", state: "tunneling", running: true, tcp: 3, udp: 1, pending: false },
      { id: id("Rust"), name: "Rust", state: "idle", running: false, tcp: 1, udp: 0, pending: false },
      { id: id("Apex Legends"), name: "Apex Legends", state: "direct", running: false, tcp: 0, udp: 0, pending: false },
    ],
  });
  const live = () => p.evaluate(() => [...document.querySelectorAll("#apps-list .live-app")].map((el) => [el.querySelector(".app-name").textContent, el.querySelector(".app-state").textContent, !!el.querySelector("img")]));
  assert.deepEqual(await live(), [["Dota 2", "Tunneling", true], ["Rust", "Idle", false]]);
  await p.click("#tab-apps");
  assert.deepEqual([(await rowView("Dota 2")).state, (await rowView("Rust")).state], ["Tunneling", "Idle"]);
  assert.equal(await p.evaluate(() => page.history.points.length), 1);

  await p.click("#account-btn");
  await p.click("#m-logout");
  await p.waitForSelector("#signin:not([hidden])");
  const left = await p.evaluate(() => ({
    status: page.lastStatus,
    points: page.history.points.length,
    telemetry: document.getElementById("telemetry").hidden,
    rows: document.querySelectorAll(".app-row").length,
    live: document.getElementById("apps-list").textContent,
    catalogue: page.apps.cat.rows,
    icons: page.apps.icons.size,
    search: document.getElementById("apps-search").value,
  }));
  assert.deepEqual(left, { status: null, points: 0, telemetry: true, rows: 0, live: "Connect, then open a game or app.", catalogue: null, icons: 0, search: "" });
  await p.evaluate(() => {
    window.__heldEvents = new Set();
  });
  await p.fill("#f-user", "ari");
  await p.fill("#f-pass", "password-a");
  await p.press("#f-pass", "Enter");
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await p.isVisible("#view-connection"), true);
  await p.click("#tab-apps");
  await until(() => p.locator(".app-row:not(.placeholder)").count(), 7, "listed again");
});

