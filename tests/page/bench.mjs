// Page benchmarks in Chromium against the real program and service (./run bench):
//  - start to first paint of the main screen (a signed-in page loaded afresh), and
//  - the page's time per status event with the chart full (300 points) and the Servers dialog
//    open over 500 rows, taken from the browser's performance timeline (target: under 2 ms).
import { World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (x) => x.toFixed(2);

const w = await World.start({ world: { invites: [{ code: "BENCH" }] }, plan: PLAN });
try {
  const p = w.page;
  // Marks the first frame after the main screen is shown, on every load.
  await p.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const main = document.getElementById("main");
      if (main && !main.hidden) {
        obs.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("main-painted")));
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
  });
  await w.open({ clock: false });
  await p.click("#tab-signup");
  await p.fill("#f-user", "bench");
  await p.fill("#f-pass", "password-b");
  await p.fill("#f-repeat", "password-b");
  await p.fill("#f-invite", "BENCH");
  await p.click("#auth-submit");
  await p.waitForSelector("#main:not([hidden])");

  const paints = [];
  for (let i = 0; i < 15; i++) {
    await p.reload();
    await p.waitForSelector("#main:not([hidden])");
    const t = await p.evaluate(async () => {
      for (;;) {
        const m = performance.getEntriesByName("main-painted");
        if (m.length) return m[0].startTime;
        await new Promise((r) => setTimeout(r, 10));
      }
    });
    paints.push(t);
  }
  console.log(`page: start to first paint of the main screen: median ${fmt(quantile(paints, 0.5))} ms, p90 ${fmt(quantile(paints, 0.9))} ms (${paints.length} loads)`);

  // 500 rows of the current mode in the open Servers dialog.
  await p.evaluate(() => {
    const rows = [];
    for (let i = 0; i < 500; i++) {
      const entry = ["respina", "liara", "arvan"][i % 3];
      rows.push({ id: entry + ">exit" + i, entry, exit: "exit" + i, country: ["DE", "FR", "AT", "SE"][i % 4], up: i % 7 !== 0, eligible: true, via: "", iran_ip: false, measured: 40 + (i % 30), reason: "", test: { quality: i % 5 ? "passed" : "unstable", tested_at: Math.floor(Date.now() / 1000), handshake: true, rtt_ms: 40 + (i % 30), loss: (i % 4) / 100, jitter_ms: 2, p95_ms: 60, samples: 20, received: 20, large_sent: 3, large_received: 3, dns_sent: 2, dns_received: 2, test_reason: "Route carries game traffic." } });
    }
    document.getElementById("servers").showModal();
    page.rows = rows;
    rebuildEntryFilter();
    renderRows();
    renderControls();
  });
  // A full chart: 300 points within the last minute.
  const status = (i) => ({ route_mode: "iran", state: "connected", quality: "passed", samples: 20, ping: 40 + (i % 9), loss: 0.004, jitter_ms: 2, since: 1000, rx_rate: 200000 + (i % 50) * 3000, tx_rate: 30000, route_id: "respina>exit1", route_country: "DE", suggest: "", suggest_ms: 0, error: "", warning: "" });
  await p.evaluate((st) => {
    toggleHistory();
    onStatus(st);
    // The minute before now, one point every 200 ms, as the page would have collected them.
    const now = Date.now();
    page.history.points = [];
    for (let i = 0; i < 300; i++) {
      page.history.points.push({ t: now - 59800 + i * 200, down: 200000 + (i % 50) * 3000, up: 30000 });
    }
    page.history.last = page.history.points[299].t;
  }, status(0));
  const points = await p.evaluate(() => page.history.points.length);
  const times = [];
  for (let i = 0; i < 200; i++) {
    // One event a frame or so; each drops the oldest point and adds one.
    await p.waitForTimeout(20);
    times.push(
      await p.evaluate((st) => {
        performance.mark("status-start");
        onStatus(st);
        void document.body.offsetHeight; // style and layout of what the event changed
        performance.mark("status-end");
        return performance.measure("status", "status-start", "status-end").duration;
      }, status(300 + i)),
    );
  }
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  console.log(`page: status event with ${points} chart points and ${await p.evaluate(() => document.querySelectorAll("#route-list .row").length)} rows: mean ${fmt(mean)} ms, p95 ${fmt(quantile(times, 0.95))} ms, max ${fmt(Math.max(...times))} ms (target under 2 ms)`);
} finally {
  await w.close();
}
