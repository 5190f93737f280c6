// The page end to end: Chromium on the real Kelvor.exe (headless shell) and the devservice
// program. Sign-up with an invite, sign-in, modes, the Servers dialog over the service's plan,
// choosing a route, sign-out and a session the service ends. The real connection, with its
// status events, is the connection lab's (connect.test.mjs, run in a network namespace).
//
// Records the program cannot produce in this world (test progress with chosen results, a
// route test 300 s old, a better route to suggest, a silent status stream) are handed to the
// page's own handlers (onStatus, showProgress), marked "test-only injection" below. None of
// them is in a screenshot: those show the program's own records only.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { HEIGHT, waitFor, WIDTH, World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

let w;
let p;
before(async () => {
  w = await World.start({ world: { invites: [{ code: "INV-1" }] }, plan: PLAN });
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
async function eventually(fn, want, what, ms = 10000) {
  const deadline = performance.now() + ms;
  let got;
  for (;;) {
    got = await fn();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (performance.now() > deadline) assert.deepEqual(got, want, what);
    await p.waitForTimeout(50);
  }
}
const inject = (name, ...args) => p.evaluate(([n, a]) => window[n](...a), [name, args]);
const nowSec = () => p.evaluate(() => Math.floor(Date.now() / 1000));

test("the program serves every file the page names, each with its type", async () => {
  const url = (name) => new URL(name, w.bridge.url);
  const index = await fetch(url("/"));
  assert.equal(index.status, 200);
  const html = await index.text();
  const names = [...html.matchAll(/<(?:script src|link rel="stylesheet" href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(names.includes("state.js") && names.includes("main.js") && names.includes("styles.css"), names.join(" "));
  for (const name of names) {
    const res = await fetch(url(name));
    assert.equal(res.status, 200, name);
    const want = name.endsWith(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    assert.equal(res.headers.get("content-type"), want, name);
    assert.ok((await res.text()).length > 0, name);
  }
});

test("sign-in form: validation, service errors, sign-up with an invite", async () => {
  assert.equal(await visible("#signin"), true);
  assert.equal(await text(".tagline"), "Low-ping gaming VPN");
  await w.shot("01-sign-in");

  const cases = [
    { tab: "#tab-login", user: "  ", pass: "x", want: "Enter a username and password." },
    { tab: "#tab-login", user: "ana", pass: "", want: "Enter a username and password." },
    { tab: "#tab-signup", user: "ana", pass: "password-1", repeat: "password-2", want: "Passwords don't match." },
    { tab: "#tab-login", user: "ana", pass: "password-1", want: "Wrong username or password." },
  ];
  for (const c of cases) {
    await p.click(c.tab);
    await p.fill("#f-user", c.user);
    await p.fill("#f-pass", c.pass);
    if (c.repeat !== undefined) await p.fill("#f-repeat", c.repeat);
    await p.click("#auth-submit");
    await eventually(() => text("#auth-error"), c.want, JSON.stringify(c));
    assert.equal(await p.evaluate(() => document.activeElement.id), "auth-error");
  }

  await p.click("#tab-signup");
  assert.equal(await text("#auth-submit"), "Create account");
  await p.fill("#f-user", "  ana  ");
  await p.fill("#f-pass", "password-1");
  await p.fill("#f-repeat", "password-1");
  await p.fill("#f-invite", " WRONG ");
  await p.click("#auth-submit");
  await eventually(async () => (await text("#auth-error")).length > 0, true, "refused invite");
  const refused = await text("#auth-error");
  // The form keeps what was typed after a refusal.
  assert.equal(await p.inputValue("#f-pass"), "password-1");

  await p.fill("#f-invite", " INV-1 ");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  assert.notEqual(refused, "");
  assert.equal(await text("#account-btn"), "ana ▾");
  assert.equal(await text("#version-line"), "v1.6.1");
  for (const id of ["#f-pass", "#f-repeat", "#f-invite", "#f-referral"]) assert.equal(await p.inputValue(id), "");
  const world = await w.admin("/admin/world");
  assert.ok(JSON.stringify(world).includes('"ana"'), "the service has the account");
});

test("log out and log in again", async () => {
  await p.click("#account-btn");
  await p.click("#m-logout");
  await p.waitForSelector("#signin:not([hidden])");
  assert.equal(await text("#auth-submit"), "Log in");
  await p.fill("#f-user", "ana");
  await p.fill("#f-pass", "password-1");
  await p.press("#f-pass", "Enter");
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await text("#state-title"), "Not connected");
  assert.equal(await text("#state-tag"), "TUNNEL INACTIVE");
  assert.equal(await text("#strip-title"), "Automatic");
  assert.equal(await text("#path"), "Best available Iran route");
  await w.shot("02-disconnected");
});

test("modes switch through the program and survive a reload", async () => {
  const pressed = () => p.evaluate(() => [...document.querySelectorAll(".mode")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.mode));
  await p.click('.mode[data-mode="iran-only"]');
  await eventually(pressed, ["iran-only"], "iran-only pressed");
  assert.equal(await text("#strip-kind"), "IRAN IP");
  assert.equal(await text("#path"), "Best available Iran server");
  await p.reload();
  await p.waitForSelector("#main:not([hidden])");
  await eventually(pressed, ["iran-only"], "mode kept by the program");
  await p.click('.mode[data-mode="direct"]');
  await eventually(pressed, ["direct"], "direct pressed");
  assert.equal(await text("#mode-description"), "Connect from your PC straight to a VPN exit.");
  await p.click('.mode[data-mode="iran"]');
  await eventually(pressed, ["iran"], "back to iran");
  assert.equal(await text("#strip-kind"), "DESTINATION SERVER");
});

test("Servers dialog lists the plan's routes and saves a selection", async () => {
  await p.click("#more-btn");
  assert.equal(await p.locator("#servers").evaluate((d) => d.open), true);
  await eventually(() => text("#servers-status"), "6 Iran routes · 0 ready", "loaded");
  const ids = await p.evaluate(() => [...document.querySelectorAll("#route-list .row")].map((r) => r.dataset.id));
  assert.deepEqual(ids.sort(), ["arvan>aws-sto", "arvan>turkey", "liara>genuva", "liara>main", "respina>france", "respina>germany"]);
  const down = p.locator('.row[data-id="arvan>aws-sto"]');
  assert.equal(await down.locator(".tag").innerText(), "Unavailable");
  assert.equal(await down.locator(".select").isDisabled(), true);
  assert.equal(await down.locator(".tag").getAttribute("title"), "Maintenance until 18:00.");
  assert.equal(await p.locator("#connect-best").isDisabled(), true);
  assert.equal(await p.locator("#test-selected").isDisabled(), true);

  // The entry filter holds the entries of the rows, sorted.
  assert.deepEqual(await p.locator("#entry-filter option").allInnerTexts(), ["All entries", "Arvan", "Liara", "Respina"]);
  await p.selectOption("#entry-filter", "liara");
  assert.equal(await p.locator("#route-list .row").count(), 2);
  await p.selectOption("#entry-filter", "");

  const row = p.locator('.row[data-id="liara>main"]');
  assert.equal(await row.locator(".select").getAttribute("aria-label"), "Select Liara → Austria");
  await row.locator(".select").click();
  await eventually(() => text("#servers-status"), "Route saved. Close this panel and connect.", "saved");
  assert.equal(await row.locator(".select").innerText(), "Selected");
  assert.equal(await p.evaluate(() => document.activeElement.closest(".row").dataset.id), "liara>main");
  assert.equal(await text("#strip-title"), "Austria");
  assert.equal(await p.locator("#test-selected").isDisabled(), false);

  await p.click("#servers-close");
  await p.reload();
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await text("#strip-title"), "Austria");
  assert.equal((await text("#path")).replace(/\s+/g, " "), "Liara → Austria");
});

test("route tests: the program's own runs, then progress records shown live", async () => {
  // This service has no exits: the program's real runs end with every route unreachable.
  await p.click("#test-routes-btn");
  assert.equal(await p.locator("#servers").evaluate((d) => d.open), true);
  await eventually(() => text("#progress-title"), "Test complete", "selected route tested", 30000);
  assert.equal(await text("#test-all"), "Test all servers");
  await p.click("#servers-close");
  await p.click("#more-btn");
  await eventually(() => text("#servers-status"), "6 Iran routes · 0 ready", "loaded");
  await p.click("#test-all");
  await eventually(() => text("#progress-count"), "6 / 6", "all routes tested", 60000);
  await eventually(() => text("#test-all"), "Test all servers", "run finished");
  assert.equal(await text("#progress-title"), "Test complete");
  assert.match(await p.locator('.row[data-id="liara>main"] .tag').innerText(), /^(No tunnel reply|Check failed)/);

  // Test-only injection: progress records as the route test run reports them, carrying the
  // plan's real rows with test results.
  const now = await nowSec();
  const rows = await p.evaluate(() => page.rows.map((r) => ({ ...r })));
  const tested = (id, test) => ({ ...rows.find((r) => r.id === id), test: { tested_at: now - 10, handshake: true, loss: 0, jitter_ms: 1.2, p95_ms: 50, rtt_ms: 44, samples: 20, received: 20, large_sent: 3, large_received: 3, dns_sent: 2, dns_received: 2, test_reason: "Route carries game traffic.", ...test }, measured: test.rtt_ms ?? 44 });
  const marked = await p.evaluate(() => {
    window.__rowMark = document.querySelector('.row[data-id="respina>germany"]');
    return window.__rowMark !== null;
  });
  assert.equal(marked, true, "the row to follow is listed");
  // The run started 30 s ago by the page's clock.
  await p.evaluate((record) => showProgress({ ...record, started: Math.floor(Date.now() / 1000) - 30 }), {
    mode: "iran", scan_id: 1, running: true, done: 3, total: 10, passed: 1, unstable: 1, failed: 1, cancelled: false,
    rows: [
      tested("respina>germany", { quality: "passed", rtt_ms: 41.6 }),
      tested("respina>france", { quality: "unstable", rtt_ms: 75, loss: 0.05, jitter_ms: 19, test_reason: "Jitter is high." }),
      tested("liara>genuva", { quality: "failed", handshake: false, rtt_ms: -1, loss: 1, received: 0, test_reason: "No reply through the tunnel." }),
    ],
  });
  assert.equal(await text("#progress-count"), "3 / 10");
  assert.equal(await text("#progress-title"), "Testing routes");
  assert.equal(await text("#progress-left"), "~70s left");
  assert.equal(await text("#progress-counts"), "1 ready · 1 unstable · 1 failed");
  assert.equal(await p.locator("#progress-bar").getAttribute("aria-valuenow"), "30");
  const best = p.locator('.row[data-id="respina>germany"]');
  assert.equal(await best.locator(".tag").innerText(), "Best tested");
  assert.equal(await best.locator(".rtt-value").innerText(), "42 ms");
  assert.equal(await p.locator('.row[data-id="respina>france"] .tag').innerText(), "Unstable · 5% loss");
  assert.equal(await p.locator('.row[data-id="liara>genuva"] .tag').innerText(), "No tunnel reply · 100% loss");
  assert.equal(await p.evaluate(() => window.__rowMark === document.querySelector('.row[data-id="respina>germany"]')), true, "rows are updated in place");
  assert.equal(await p.locator("#connect-best").isDisabled(), false);

  // A record for another mode is not this page's.
  await inject("showProgress", { mode: "direct", running: true, done: 9, total: 10, started: now });
  assert.equal(await text("#progress-count"), "3 / 10");

  // Cancel asks the program and the run's last record says how it ended.
  await p.click("#progress-cancel");
  assert.equal(await text("#progress-title"), "Cancelling…");
  // A record of the run still going does not take "Cancelling…" back, nor offer Cancel again.
  await inject("showProgress", { mode: "iran", running: true, done: 4, total: 10, started: now, passed: 1, unstable: 1, failed: 1 });
  assert.equal(await text("#progress-title"), "Cancelling…");
  assert.equal(await p.locator("#progress-cancel").isDisabled(), true);
  await inject("showProgress", { mode: "iran", running: false, cancelled: true, done: 4, total: 10, started: now, passed: 1, unstable: 1, failed: 1 });
  assert.equal(await text("#progress-title"), "Test cancelled");
  assert.equal(await visible("#progress-cancel"), false);
  assert.equal(await text("#progress-left"), "");

  // Connect best goes to the program; a refusal is shown and the selection read again.
  // The cancel answer above left the same text in the status line, so wait for the button to
  // come back, which happens only once the program has answered.
  // While it runs, every other choice waits: the program's answer is held back until they
  // have been looked at.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const hold = async (route) => {
    if (JSON.parse(route.request().postData() || "{}").method === "ConnectBestRoute") await held;
    // Once the route is removed the browser may already have let the request go on.
    await route.continue().catch(() => {});
  };
  await p.route("**/bridge/call", hold);
  try {
    await p.click("#connect-best");
    await eventually(() => text("#connect-best"), "Connecting…", "connect best running");
    const during = await p.evaluate(() =>
      ["#test-all", "#test-selected", "#auto-btn", "#power", '.row[data-id="respina>france"] .select', ".mode"].map((sel) => document.querySelector(sel).disabled),
    );
    assert.deepEqual(during, [true, true, true, true, true, true]);
  } finally {
    release();
    await p.unroute("**/bridge/call", hold);
  }
  await eventually(() => text("#connect-best"), "Connect best", "connect best finished");
  // The program's own results hold no passed route.
  assert.equal(await text("#servers-status"), "No route passed a recent test. Test all servers or select a route manually.");
  await eventually(() => p.evaluate(() => page.selected), "liara>main", "selection read again");

  // The row turns "Old test" on a status event once its test is 300 s old, without a reload.
  const age = await p.evaluate((at) => Date.now() / 1000 - at, now - 10);
  await p.clock.fastForward(Math.round((299.5 - age) * 1000));
  await inject("onStatus", { state: "disconnected", route_mode: "iran", ping: -1, loss: -1, jitter_ms: -1 });
  assert.equal(await best.locator(".tag").innerText(), "Best tested");
  await p.clock.fastForward(1000);
  await inject("onStatus", { state: "disconnected", route_mode: "iran", ping: -1, loss: -1, jitter_ms: -1 });
  assert.equal(await best.locator(".tag").innerText(), "Old test");
  assert.equal(await best.locator(".tag").getAttribute("title"), "Old test. Retest to refresh quality.");
  assert.equal(await best.locator(".rtt-value").innerText(), "–");
  assert.equal(await p.locator("#connect-best").isDisabled(), true);
  await p.click("#servers-close");
});

test("a list loaded after a cancelled test is not marked cancelled", async () => {
  await p.click("#more-btn");
  await eventually(() => p.evaluate(() => page.loading), false, "loaded");
  assert.match(await text("#servers-status"), /^6 Iran routes · \d+ ready$/);
  await p.click("#servers-close");
});

test("a list loading behind the closed dialog after a mode change blocks nothing", async () => {
  const pressed = () => p.evaluate(() => [...document.querySelectorAll(".mode")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.mode));
  const controls = () =>
    p.evaluate(() => ({
      loading: page.loading,
      power: document.getElementById("power").disabled,
      modes: [...document.querySelectorAll(".mode")].map((b) => [b.disabled, b.title]),
    }));
  // The plan is held back: the new mode's list is still loading while the page is looked at.
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/plan", mode: "slow", delay_ms: 3000, times: 0 });
  try {
    await p.click('.mode[data-mode="direct"]');
    await eventually(pressed, ["direct"], "direct pressed");
    await eventually(() => p.evaluate(() => page.switching), false, "switched");
    assert.deepEqual(await controls(), { loading: true, power: false, modes: [[false, ""], [false, ""], [false, ""]] });
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
  await eventually(() => p.evaluate(() => page.loading), false, "list loaded");
  // A list that fails behind the closed dialog leaves no message in it.
  const refusal = "Plan service down for a moment.";
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/plan", mode: "status", status: 503, text: refusal, times: 0 });
  try {
    await p.click('.mode[data-mode="iran"]');
    await eventually(pressed, ["iran"], "back to iran");
    await eventually(() => p.evaluate(() => page.loading || page.switching), false, "list load ended");
    assert.ok(!(await p.locator("#servers-status").textContent()).includes(refusal));
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
});

test("at 380 to 399 px each route still shows its round-trip time", async () => {
  const row = { id: "respina>germany", entry: "respina", exit: "germany", country: "DE", up: true, eligible: true, via: "", iran_ip: false, measured: 41.6, reason: "" };
  try {
    for (const width of [380, 399]) {
      await p.setViewportSize({ width, height: 760 });
      const shown = await p.evaluate((r) => {
        document.getElementById("servers").showModal();
        const test = { quality: "passed", handshake: true, rtt_ms: 41.6, loss: 0, tested_at: Math.floor(Date.now() / 1000), test_reason: "" };
        page.rows = [{ ...r, test }];
        renderRows();
        const value = document.querySelector('.row[data-id="respina>germany"] .rtt-value');
        const box = value.getBoundingClientRect();
        const list = document.getElementById("route-list").getBoundingClientRect();
        return { text: value.textContent, visible: box.width > 0 && box.right <= list.right };
      }, row);
      assert.deepEqual(shown, { text: "42 ms", visible: true }, width + " px");
    }
  } finally {
    await p.evaluate(() => closeServers());
    await p.setViewportSize({ width: WIDTH, height: HEIGHT });
  }
});

test("answers for an older route revision are dropped", async () => {
  // The plan answer is held back by the service while the page changes mode twice.
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/plan", mode: "slow", delay_ms: 1500, times: 0 });
  try {
    const r = await p.evaluate(async () => {
      page.rows = [];
      const load = loadRoutes("routes");
      adoptMode("direct", "", true);
      adoptMode("iran", "liara>main", true);
      await load;
      return { rows: page.rows.length, loading: page.loading };
    });
    assert.deepEqual(r, { rows: 0, loading: false });
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
});

test("a refused connect, and the records the program cannot produce here", async () => {
  // The power button asks the program; the service refuses the device registration, and its
  // own text is shown as it is while the state falls back.
  assert.equal(await p.locator("#servers").evaluate((d) => d.open), false);
  const refusal = "Servers are busy. Try again in a minute.";
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/device", mode: "status", status: 503, text: refusal, times: 0 });
  try {
    await p.click("#power");
    await eventually(() => text("#error-text"), refusal, "connect refused");
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
  assert.equal(await text("#state-title"), "Not connected");
  await w.shot("08-banner-error");
  await p.click("#error-dismiss");
  assert.equal(await visible("#banner-error"), false);

  // A real connection is the connection lab's (connect.test.mjs). What remains here needs a
  // record the program does not produce without tested routes (a better route to suggest) or
  // a silence of the status stream seen on a moved page clock, so it is handed to the page's
  // own handler (test-only injection), with the program's records held back meanwhile.
  await p.evaluate(() => {
    window.__heldEvents = new Set(["status"]);
  });
  const since = await nowSec();
  const st = (fields) => ({ route_mode: "iran", state: "connected", quality: "passed", samples: 6, ping: 40, loss: 0, jitter_ms: 2.4, since, rx_rate: 250000, tx_rate: 30000, route_id: "liara>main", route_country: "AT", suggest: "", suggest_ms: 0, error: "", warning: "", ...fields });
  for (let i = 0; i < 3; i++) {
    await inject("onStatus", st({}));
    await p.clock.fastForward(1000);
  }
  await p.click("#history-btn");
  // A 5 s silence breaks the lines.
  await p.clock.fastForward(5000);
  await inject("onStatus", st({}));
  await p.clock.fastForward(1000);
  await inject("onStatus", st({}));
  assert.equal((await p.locator("#chart-down").getAttribute("d")).split("M").length - 1, 2);

  await inject("onStatus", st({ suggest: "Respina → Germany", suggest_ms: 38.4 }));
  assert.equal(await text("#suggest-text"), "Better tested route quality: Respina → Germany / ping ~38 ms");
  await inject("onStatus", st({}));
  assert.equal(await visible("#banner-suggest"), false);

  // Under a Servers dialog tall enough to cover them, the figures wait; they show the latest
  // status the moment the dialog closes, and follow every status while it is short.
  const figures = () => p.evaluate(() => [document.getElementById("rtt-value").textContent, document.getElementById("rate-down").textContent, document.getElementById("chart-down").getAttribute("d")]);
  const many = await p.evaluate(() => {
    const rows = [];
    for (let i = 0; i < 60; i++) rows.push({ id: "respina>x" + i, entry: "respina", exit: "x" + i, country: "DE", up: true, eligible: true, via: "", iran_ip: false, measured: -1, reason: "" });
    return rows;
  });
  const fill = (rows) => p.evaluate((r) => { page.rows = r; renderRows(); }, rows);
  await p.evaluate(() => document.getElementById("servers").showModal());
  await fill(many);
  await inject("onStatus", st({ ping: 41 }));
  const shown = await figures();
  for (const ping of [52, 63]) {
    await p.clock.fastForward(1000);
    await inject("onStatus", st({ ping, rx_rate: ping * 10000 }));
  }
  assert.deepEqual(await figures(), shown, "covered figures wait");
  await p.click("#servers-close");
  const [rtt, down, d] = await figures();
  assert.deepEqual([rtt, down], ["63", "5.0 Mbps"]);
  assert.notEqual(d, shown[2]);
  await p.evaluate(() => document.getElementById("servers").showModal());
  await fill([]);
  await inject("onStatus", st({ ping: 44 }));
  assert.equal(await text("#rtt-value"), "44", "a short dialog covers nothing");
  await p.click("#servers-close");

  await p.click("#history-btn");
  await inject("onStatus", st({ state: "disconnected", quality: "", route_id: "", since: 0 }));
  assert.equal(await p.evaluate(() => page.history.points.length), 0);
  await p.evaluate(() => {
    window.__heldEvents = new Set();
  });
});

test("an event stream the program refuses is opened again", async () => {
  // Fills the program's event streams up to its limit: each is opened until one is refused.
  const streams = [];
  const openStream = async () => {
    const controller = new AbortController();
    const res = await fetch(new URL("/bridge/events?secret=" + encodeURIComponent(w.bridge.secret), w.bridge.url), { signal: controller.signal });
    if (res.status !== 200) {
      controller.abort();
      return false;
    }
    streams.push(controller);
    return true;
  };
  try {
    // The page's tab closes, its stream is let go, and every stream the program allows is
    // taken.
    await p.close();
    for (let i = 0; i < 64 && (await openStream()); i++);
    await waitFor(openStream, true, "the page's stream let go", 30000);
    assert.equal(await openStream(), false, "every stream taken");
    // The page opens again in a new tab; its stream is refused. One stream is given back, and
    // the page's next attempt has it: the status events flow again.
    w.page = await w.context.newPage();
    w.page.on("pageerror", (e) => w.errors.push(e.message));
    p = w.page;
    await w.open({ clock: false });
    await p.waitForFunction(() => page.screen === "main");
    assert.equal(await p.evaluate(() => page.lastStatus), null);
    streams.pop().abort();
    await eventually(() => p.evaluate(() => page.lastStatus !== null), true, "status events again", 30000);
  } finally {
    for (const c of streams) c.abort();
  }
});

test("a session the service ends brings back the sign-in screen", async () => {
  await w.admin("/admin/revoke", { username: "ana" });
  // "Refresh credit" asks for the account. The account load that followed the last state change
  // may already have met the ended session and brought back the sign-in screen, so the menu
  // item is pressed through the page rather than by pointer.
  await p.evaluate(() => document.getElementById("m-refresh").click());
  await p.waitForSelector("#signin:not([hidden])");
  assert.equal(await text("#auth-error"), "Your session ended. Please log in again.");
  assert.equal(await p.evaluate(() => document.activeElement.id), "f-user");
});
