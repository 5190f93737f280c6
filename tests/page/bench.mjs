// Page benchmarks in Chromium against the real program and service (./run bench):
//  - start to first paint of the main screen (a signed-in page loaded afresh), and
//  - the page's time per status event with the chart full (300 points) and the Servers dialog
//    open over 500 rows, taken from the browser's performance timeline (target: under 2 ms):
//    the handler with the style and layout it forces, and the renderer's whole main-thread CPU
//    per event from a trace (paint and the hover hit test after layout included); then the same
//    with the dialog closed, the chart and figures in view, and with the inbox open.
// KELVOR_BENCH_PAGE=folder serves index.html, styles.css and the page's scripts from that
// folder instead of the program's own copies, so two versions of the page can be measured back
// to back over the same program.
import { steamGame } from "./apps.mjs";
import { World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fmt = (x) => x.toFixed(2);

// 200 Steam games on disk, each with its icon, for the program's own catalogue.
const APPS = 200;
const colors = [[222, 150, 40], [190, 40, 40], [40, 120, 200], [60, 160, 90]];
const w = await World.start({
  world: { invites: [{ code: "BENCH" }] },
  plan: PLAN,
  files: (root) => {
    for (let i = 0; i < APPS; i++) {
      steamGame(root, { appid: String(1000 + i), name: "Game " + (i + 1) + " Edition", dir: "Game" + i, exe: "bin/game" + i + ".exe", color: colors[i % 4] });
    }
  },
});
try {
  const p = w.page;
  const override = process.env.KELVOR_BENCH_PAGE;
  if (override) {
    await w.servePageFrom(override);
    console.log("page: served from " + override);
  }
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

  // The program's own status records (disconnected, once a second) are held back from here on:
  // each would end the bench's connection on the page, empty the chart and reload the account.
  await p.evaluate(() => {
    window.__heldEvents = new Set(["status"]);
  });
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
  const rows = await p.evaluate(() => document.querySelectorAll("#route-list .row").length);
  await measure(`${points} chart points and the Servers dialog open over ${rows} rows`, status);
  await p.evaluate(() => closeServers());
  await measure(`${points} chart points, dialog closed`, status);
  // The inbox open over 100 messages, as the program lists them (ids as decimal text), with the
  // update and credit panels drawn.
  await p.evaluate(() => {
    window.__heldEvents.add("notifications");
    const now = Math.floor(Date.now() / 1000);
    const items = [];
    for (let i = 0; i < 100; i++) {
      items.push({ id: String(9007199254740993n + BigInt(i)), title: "Maintenance on route " + i, body: "Route " + i + " is down for an hour tonight.", severity: i % 7 ? "info" : "warning", created_at: now - i * 3600, expires_at: i % 3 ? 0 : now + 86400, read: i % 2 === 0 });
    }
    takeMessages(items);
    // Opened without asking the program, whose own (empty) list would replace these.
    document.getElementById("inbox-dialog").showModal();
    renderInbox();
  });
  const cards = await p.evaluate(() => document.querySelectorAll("#inbox-list .message").length);
  await measure(`${points} chart points and the inbox open over ${cards} messages`, status);
  await p.evaluate(() => closeInbox());

  // The program's catalogue of 200 apps, and status records naming every one of them as
  // running through the tunnel: 200 rows in "Apps using Kelvor", then 200 in the Apps view.
  await p.evaluate(() => setView("apps"));
  await p.waitForFunction((n) => document.querySelectorAll(".app-row:not(.placeholder)").length === n, APPS);
  const ids = await p.evaluate(() => page.apps.cat.rows.map((a) => [a.id, a.name]));
  const routed = (i) => ids.map(([id, name], k) => ({ id, name, exe: "", state: (i + k) % 3 ? "tunneling" : "idle", tcp: 2, udp: 1, rx_rate: 1000 * ((i + k) % 7), tx_rate: 100, running: true, pending: false, enabled: true, icon_key: id, direct: 0 }));
  const withApps = (i) => ({ ...status(i), routed_apps: routed(i) });
  await p.evaluate(() => setView("connection"));
  await p.evaluate((st) => onStatus(st), withApps(0));
  const live = await p.evaluate(() => document.querySelectorAll("#apps-list .live-app").length);
  await measure(`${points} chart points, dialogs closed, ${live} apps using Kelvor`, withApps);
  await p.evaluate(() => setView("apps"));
  await measure(`dialogs closed, the Apps view over ${ids.length} apps`, withApps);
} finally {
  await w.close();
}

async function measure(what, status) {
  const p = w.page;
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const times = [];
  const scripts = [];
  for (let i = 0; i < 200; i++) {
    // One event a frame or so; each drops the oldest point and adds one.
    await p.waitForTimeout(20);
    const [script, total] = await p.evaluate((st) => {
      performance.mark("status-start");
      onStatus(st);
      performance.mark("status-script");
      void document.body.offsetHeight; // style and layout of what the event changed
      performance.mark("status-end");
      return [performance.measure("script", "status-start", "status-script").duration, performance.measure("status", "status-start", "status-end").duration];
    }, status(300 + i));
    scripts.push(script);
    times.push(total);
  }
  console.log(`page: status event, ${what}: handler + forced style/layout mean ${fmt(mean(times))} ms, median ${fmt(quantile(times, 0.5))} ms, p95 ${fmt(quantile(times, 0.95))} ms, max ${fmt(Math.max(...times))} ms; script alone mean ${fmt(mean(scripts))} ms`);

  // The whole of the renderer's main-thread work per event, style, layout, paint and the hover
  // hit test after layout included, as thread CPU time from the browser's trace (so a busy
  // machine does not count against the page). The events come from a timer inside the page,
  // four a second, with nothing else going on.
  const cdp = await p.context().newCDPSession(p);
  // The reloads and the loop above left garbage of their own; it is collected first so that a
  // full collection of it does not land inside the window and count against the events.
  await p.evaluate(() => {
    performance.clearMarks();
    performance.clearMeasures();
  });
  await cdp.send("HeapProfiler.collectGarbage");
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,toplevel", transferMode: "ReportEvents" });
  const n = 60;
  await p.evaluate(
    ([n, base]) =>
      new Promise((resolve) => {
        let i = 0;
        const tick = () => {
          onStatus({ ...base, ping: 40 + (i % 9), rx_rate: 200000 + (i % 50) * 3000 });
          if (++i < n) setTimeout(tick, 250);
          else setTimeout(resolve, 300);
        };
        tick();
      }),
    [n, status(0)],
  );
  await cdp.send("Tracing.end");
  await traced;
  await cdp.detach();
  // The renderer's main thread is the one that ran the page's timers.
  const timer = events.find((e) => e.name === "TimerFire");
  const main = events.filter((e) => timer && e.pid === timer.pid && e.tid === timer.tid && e.ph === "X" && e.tdur);
  const cpu = main.filter((e) => e.name === "ThreadControllerImpl::RunTask").reduce((a, e) => a + e.tdur, 0) / 1000 / n;
  const names = {
    FunctionCall: "script",
    UpdateLayoutTree: "style",
    Layout: "layout",
    PrePaint: "pre-paint",
    Paint: "paint",
    Layerize: "layerize",
    HitTest: "hit test",
    "IntersectionObserverController::computeIntersections": "intersection observers",
    MajorGC: "garbage collection",
    MinorGC: "garbage collection",
  };
  const parts = new Map();
  for (const e of main) {
    if (names[e.name]) parts.set(names[e.name], (parts.get(names[e.name]) || 0) + e.tdur / 1000 / n);
  }
  const named = [...parts.values()].reduce((a, b) => a + b, 0);
  const frames = main.filter((e) => e.name === "Paint").length;
  const of = [...parts].map(([k, v]) => `${k} ${fmt(v)}`).concat(`timers, frame set-up and commit ${fmt(Math.max(0, cpu - named))}`).join(", ");
  console.log(`page: main-thread CPU per status event, ${what}: ${fmt(cpu)} ms over ${n} events, ${frames} paints (target under 2 ms); of which ${of} ms`);
}
