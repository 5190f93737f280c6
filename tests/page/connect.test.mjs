// The page over a real connection, run by connect_lab.sh inside a network namespace of its
// own: Chromium on the real Kelvor.exe (headless shell), devservice with two WireGuard exits,
// and the tunnel service Kelvor starts. Every status the page shows here comes from the
// program's monitor: the handshake, live pings answered by the exit, a delay and a loss
// changed at the exit, the traffic of the tunnel.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";
import { waitFor, World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

const LAB = process.env.KELVOR_PAGE_NETNS;
const EXIT_ADDRESS = "198.51.100.7";
const SERVER_ADDRESS = "10.66.66.1";

let w;
let p;
// Pings through the tunnel to the exit's address: traffic for the chart. Each is ended by its
// own process id.
const loads = new Set();
function ping(...args) {
  const child = spawn("ping", ["-q", "-s", "1200", ...args, SERVER_ADDRESS], { stdio: "ignore" });
  loads.add(child);
  child.on("exit", () => loads.delete(child));
  return child;
}
before(async () => {
  if (!LAB) return;
  w = await World.start({
    world: { invites: [{ code: "INV-1" }] },
    plan: PLAN,
    exits: [
      { name: "main", listen: EXIT_ADDRESS },
      { name: "germany", listen: EXIT_ADDRESS },
    ],
  });
  await w.open({ clock: false });
  p = w.page;
});
after(async () => {
  for (const child of loads) child.kill();
  if (w) {
    assert.deepEqual(w.errors, [], "script errors on the page");
    await w.close();
  }
});

const text = (sel) => p.locator(sel).innerText();
const visible = (sel) => p.locator(sel).isVisible();
// Status events come once a second, so the waits' limits are a few of them.
const until = waitFor;
// The page's own record of the last status event from the program.
const lastStatus = () => p.evaluate(() => page.lastStatus);
const exit = (impairments) => w.admin("/admin/exit", { name: "main", ...impairments });
const skipOutsideLab = { skip: LAB ? false : "runs inside connect_lab.sh's namespace" };

test("sign up with an invite, log out and in, switch modes, choose a route", skipOutsideLab, async () => {
  await p.click("#tab-signup");
  await p.fill("#f-user", "sam");
  await p.fill("#f-pass", "password-1");
  await p.fill("#f-repeat", "password-1");
  await p.fill("#f-invite", "INV-1");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await text("#account-btn"), "sam ▾");

  await p.click("#account-btn");
  await p.click("#m-logout");
  await p.waitForSelector("#signin:not([hidden])");
  await p.fill("#f-user", "sam");
  await p.fill("#f-pass", "password-1");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  assert.equal(await text("#state-title"), "Not connected");

  const pressed = () => p.evaluate(() => [...document.querySelectorAll(".mode")].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.mode));
  await p.click('.mode[data-mode="iran-only"]');
  await until(pressed, ["iran-only"], "iran-only pressed");
  await p.click('.mode[data-mode="iran"]');
  await until(pressed, ["iran"], "back to iran");

  // The served plan carries the exits' real endpoints and keys.
  await p.click("#more-btn");
  await until(() => text("#servers-status"), "6 Iran routes · 0 ready", "routes loaded");
  const row = p.locator('.row[data-id="liara>main"]');
  await row.locator(".select").click();
  await until(() => row.locator(".select").innerText(), "Selected", "route selected");
  await p.click("#servers-close");
  assert.equal(await text("#strip-title"), "Austria");
});

test("the power button connects: connecting, then connected with live figures", skipOutsideLab, async () => {
  // A silent exit holds the attempt at "connecting" long enough to be seen, with the monitor's
  // warning about the missing handshake.
  await exit({ silent: true });
  await p.click("#power");
  await until(() => text("#state-title"), "Connecting…", "connecting");
  assert.equal(await text("#state-tag"), "WORKING");
  assert.equal(await p.locator("#power").isDisabled(), true);
  assert.equal(await visible("#telemetry"), false);
  await until(() => text("#warning-text"), (t) => t.startsWith("Waiting for the tunnel handshake."), "handshake warning");
  await w.shot("03-connecting");

  await exit({});
  await until(() => text("#state-title"), "Connected", "connected");
  // A steady stream through the tunnel from here to the end of the chart's test.
  ping("-i", "0.2", "-w", "90");
  assert.equal(await text("#state-tag"), "TUNNEL ACTIVE");
  assert.equal(await visible("#banner-warning"), false);
  const st = await until(lastStatus, (s) => s.ping >= 0 && s.samples > 0, "a live ping");
  assert.equal(st.route_id, "liara>main");
  // Five answered samples give the route a live grade: "Live route" on a quiet machine. A busy
  // one's scheduling jitter can grade even this loopback exit "unstable", which the chip then
  // says, with a real measurement behind it.
  const grade = await until(
    () => text("#route-chip"),
    (t) => t === "Live route" || t === "Unstable",
    "live grade after five samples",
  );
  if (grade === "Unstable") {
    const s = await lastStatus();
    assert.ok(s.samples >= 5 && (s.jitter_ms > 0 || s.loss > 0), "unstable from a measurement: " + JSON.stringify(s));
  }
  assert.equal((await text("#path")).replace(/\s+/g, " "), "Liara → Austria");
  assert.match(await text("#session-time"), /^\d+:\d\d$/);
  // The tile shows the monitor's own figure, classed from it.
  const shown = await until(() => text("#rtt-value"), (t) => /^\d+$/.test(t), "ping tile");
  assert.ok(Number(shown) < 60, "a loopback exit answers fast: " + shown);
  assert.equal(await p.locator("#rtt").getAttribute("class"), "tile-value good");

  // Modes are refused while connected, with the reason in the tooltip.
  for (const mode of ["direct", "iran-only"]) {
    const b = p.locator(`.mode[data-mode="${mode}"]`);
    assert.equal(await b.isDisabled(), true);
    assert.equal(await b.getAttribute("title"), "Disconnect to change connection mode.");
  }
});

test("the traffic chart moves with each status event, and pauses", skipOutsideLab, async () => {
  try {
    await p.click("#history-btn");
    assert.equal(await text("#history-btn"), "Hide history");
    const d1 = await until(() => p.locator("#chart-down").getAttribute("d"), (d) => /^M/.test(d), "chart drawn");
    const d2 = await until(() => p.locator("#chart-down").getAttribute("d"), (d) => d !== d1, "chart moves");
    assert.match(d2, /^M[\d.]+ [\d.]+( L[\d.]+ [\d.]+)+/);
    await until(() => text("#rate-down"), (t) => /Kbps|Mbps/.test(t), "download rate from the tunnel's counters");

    await p.click("#pause-btn");
    assert.equal(await text("#axis-now"), "Paused");
    const frozen = await p.locator("#chart-down").getAttribute("d");
    const n = await p.evaluate(() => page.history.points.length);
    await until(() => p.evaluate(() => page.history.points.length), (m) => m > n, "points still collected");
    assert.equal(await p.locator("#chart-down").getAttribute("d"), frozen);
    await p.click("#pause-btn");
    assert.notEqual(await p.locator("#chart-down").getAttribute("d"), frozen);

    // A second stream for a few seconds steps the rates up and down again on the chart.
    const before = await p.evaluate(() => page.history.points.at(-1).down);
    const second = ping("-i", "0.2", "-c", "25");
    await until(() => p.evaluate(() => page.history.points.at(-1).down), (v) => v > before * 1.5, "the second stream in the rates");
    await new Promise((resolve) => (second.exitCode === null ? second.once("exit", resolve) : resolve()));
    await until(() => p.evaluate(() => page.history.points.at(-1).down), (v) => v < before * 1.5, "the rate falls back");
    await p.evaluate(() => document.scrollingElement.scrollTo(0, 0));
    await w.shot("04-connected-chart");
  } finally {
    for (const child of loads) child.kill();
  }
});

test("the live figures follow the exit: slower, lossy, silent", skipOutsideLab, async () => {
  await exit({ delay_ms: 130 });
  await until(() => text("#rtt-value"), (t) => Number(t) >= 120, "ping follows the exit's delay", 30000);
  assert.equal(await p.locator("#rtt").getAttribute("class"), "tile-value bad");

  await exit({ loss: 0.5 });
  await until(() => text("#warning-text"), (t) => t.startsWith("Packet loss or jitter detected"), "unstable warning", 30000);
  assert.equal(await text("#state-title"), "Connected · unstable");
  assert.match(await text("#loss"), /^\d+%$/);
  await w.shot("07-banner-warning");

  // An exit that goes silent after the handshake: the data probes time out.
  await exit({ silent: true });
  await until(() => text("#route-chip"), "Data timeout", "data timeout", 30000);
  assert.equal(await text("#state-title"), "Connected · data timeout");
  assert.equal(await text("#rtt-value"), "–");
  assert.match(await text("#warning-text"), /^Tunnel handshake exists, but data probes are timing out\./);
  await exit({});
  await until(() => text("#route-chip"), (c) => c !== "Data timeout", "probes answered again", 30000);
});

test("the power button disconnects", skipOutsideLab, async () => {
  await p.click("#power");
  await until(() => text("#state-title"), "Not connected", "disconnected");
  assert.equal(await visible("#telemetry"), false);
  assert.equal(await p.evaluate(() => page.history.points.length), 0);
  assert.equal(await p.locator('.mode[data-mode="direct"]').isDisabled(), false);
  assert.equal((await lastStatus()).state, "disconnected");
});

test("test all servers with the program's own progress", skipOutsideLab, async () => {
  await p.click("#more-btn");
  await until(() => text("#servers-status"), "6 Iran routes · 0 ready", "routes loaded");
  await p.click("#test-all");
  const state = () => p.evaluate(() => ({ status: document.getElementById("servers-status").textContent, count: document.getElementById("progress-count").textContent }));
  await until(state, (v) => /^\d+ \/ \d+$/.test(v.count), "test run started");
  // From here on only the program's progress records, polled by the page.
  assert.equal(await text("#progress-title"), "Testing routes");
  assert.match(await text("#progress-left"), /^(~\d+s left|~\d+m left|)$/);
  await w.shot("05-servers-during-test");
  await until(() => text("#test-all"), "Test all servers", "run finished", 120000);
  assert.equal(await text("#progress-title"), "Test complete");
  const [done, total] = (await text("#progress-count")).split(" / ");
  assert.equal(done, total);
  // The exits that exist answer through their tunnels; the others cannot be reached. A busy
  // machine's jitter can grade a loopback exit that answered every probe "Unstable".
  for (const id of ["liara>main", "respina>germany"]) {
    assert.match(await p.locator(`.row[data-id="${id}"] .tag`).innerText(), /^(Best tested|Ready|Unstable)/);
  }
  assert.match(await p.locator('.row[data-id="liara>genuva"] .tag').innerText(), /^(No tunnel reply|Check failed)/);
  // Back to automatic choice, which follows the tests.
  await p.click("#auto-btn");
  await until(() => text("#servers-status"), "Automatic route selection enabled.", "automatic");
  await p.click("#servers-close");
});

test("the service re-plans and the program suggests the other tested route", skipOutsideLab, async () => {
  // Connected in automatic choice on the best tested route. The service then takes that route
  // into maintenance in its plan and its exit slows down: the program's reports, a minute
  // apart, find the other tested route better and suggest it.
  await p.click("#power");
  await until(() => text("#state-title"), "Connected", "connected on the best tested route");
  const first = (await until(lastStatus, (s) => !!s.route_id, "a route")).route_id;
  const other = first === "liara>main" ? "respina>germany" : "liara>main";
  const slowed = first.split(">")[1];
  w.servePlan({ ...PLAN, routes: PLAN.routes.map((r) => (r.id === first ? { ...r, up: false, reason: "Maintenance until 18:00." } : r)) });
  await w.admin("/admin/exit", { name: slowed, delay_ms: 80 });
  const suggestion = await until(() => text("#suggest-text"), (t) => t !== "", "a suggestion from the program's reports", 200000);
  assert.match(suggestion, new RegExp("^Better tested route quality: " + other.replace(">", " → ") + " \\([A-Z]{2} IP\\) / ping ~\\d+ ms$"));
  await w.shot("06-banner-suggestion");
  // Reconnect takes the suggested route.
  await p.click("#suggest-reconnect");
  assert.equal(await visible("#banner-suggest"), false);
  await until(async () => [await text("#state-title"), (await lastStatus()).route_id], ["Connected", other], "reconnected on the suggestion", 30000);
  await w.admin("/admin/exit", { name: slowed });
  w.servePlan(PLAN);
  await p.click("#power");
  await until(() => text("#state-title"), "Not connected", "disconnected");
});

test("a cancelled test run shows the routes it stopped as old tests", skipOutsideLab, async () => {
  // Slow exits keep their probes running long enough to be stopped half-way.
  const exits = ["main", "germany"];
  for (const name of exits) await w.admin("/admin/exit", { name, delay_ms: 250 });
  try {
    await p.click("#more-btn");
    await until(() => text("#servers-status"), (t) => / Iran routes · \d+ ready$/.test(t), "routes loaded");
    await p.click("#test-all");
    // Cancelled once the program's run is under way (its progress has a total).
    await until(() => text("#progress-count"), (t) => /^\d+ \/ 6$/.test(t), "the run under way");
    await p.click("#progress-cancel");
    await until(() => text("#test-all"), "Test all servers", "run ended", 60000);
    assert.equal(await text("#progress-title"), "Test cancelled");
    assert.match(await text("#servers-status"), / · Cancelled$/);
    // The probes the cancel stopped are incomplete: the list offers them for a retest.
    const stopped = p.locator(".row", { has: p.locator(".tag", { hasText: /^Old test$/ }) });
    assert.ok((await stopped.count()) >= 1, (await p.locator("#route-list .tag").allInnerTexts()).join(", "));
    assert.equal(
      await stopped.first().locator(".tag").getAttribute("title"),
      "Test is old or incomplete. Retest to refresh quality.",
    );
    assert.equal(await stopped.first().locator(".rtt-value").innerText(), "–");
    await p.click("#servers-close");
  } finally {
    for (const name of exits) await w.admin("/admin/exit", { name });
  }
});

test("log out, log in, and a session the service ends", skipOutsideLab, async () => {
  await p.click("#account-btn");
  await p.click("#m-logout");
  await p.waitForSelector("#signin:not([hidden])");
  await p.fill("#f-user", "sam");
  await p.fill("#f-pass", "password-1");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");
  await w.admin("/admin/revoke", { username: "sam" });
  await p.evaluate(() => document.getElementById("m-refresh").click());
  await p.waitForSelector("#signin:not([hidden])");
  assert.equal(await text("#auth-error"), "Your session ended. Please log in again.");
});
