// The page's figures and row rules, run in the real page in Chromium: one table of cases per
// rule, each case naming the function, its arguments and what the page must show.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { World } from "./harness.mjs";

let w;
before(async () => {
  w = await World.start();
  await w.open();
});
after(async () => {
  if (w) await w.close();
});

// Runs KelvorUI[fn](...args) in the page.
const ui = (fn, ...args) => w.page.evaluate(([f, a]) => KelvorUI[f](...a), [fn, args]);
// Runs a table of [fn, args, want] in the page at once and checks every answer.
async function check(cases) {
  const got = await w.page.evaluate((cs) => cs.map(([f, a]) => KelvorUI[f](...a)), cases);
  cases.forEach(([fn, args, want], i) => assert.deepEqual(got[i], want, fn + " " + JSON.stringify(args)));
}

const on = (fields) => ({ state: "connected", samples: 4, ...fields });

test("status figures", async () => {
  const cases = [
    ["formatPing", [on({ ping: 59.6 })], { text: "60", cls: "good" }],
    ["formatPing", [on({ ping: 60 })], { text: "60", cls: "ok" }],
    ["formatPing", [on({ ping: 119.6 })], { text: "120", cls: "ok" }],
    ["formatPing", [on({ ping: 120 })], { text: "120", cls: "bad" }],
    ["formatPing", [on({ ping: 40, samples: 0 })], { text: "–", cls: "none" }],
    ["formatPing", [on({ ping: -1 })], { text: "–", cls: "none" }],
    ["formatPing", [{ state: "connecting", samples: 4, ping: 40 }], { text: "–", cls: "none" }],
    ["formatLoss", [on({ loss: 0.004 })], "0.4%"],
    ["formatLoss", [on({ loss: 0.05 })], "5%"],
    ["formatLoss", [on({ loss: 0 })], "0%"],
    ["formatLoss", [on({ loss: 1 })], "100%"],
    ["formatLoss", [on({ loss: 1.2 })], "–"],
    ["formatLoss", [on({ loss: -1 })], "–"],
    ["formatLoss", [on({ loss: 0.05, samples: 0 })], "–"],
    ["formatJitter", [on({ jitter_ms: 3.5 })], "4 ms"],
    ["formatJitter", [on({ jitter_ms: -1 })], "–"],
    ["tilesTooltip", [on({})], "4 recent tunnel probes. This is not game-server latency."],
    ["tilesTooltip", [on({ samples: 0 })], "Waiting for tunnel measurements."],
    ["routeChip", [{ state: "disconnected" }], { text: "Planned route", cls: "idle" }],
    ["routeChip", [on({ quality: "failed" })], { text: "Data timeout", cls: "red" }],
    ["routeChip", [on({ quality: "unstable" })], { text: "Unstable", cls: "amber" }],
    ["routeChip", [on({ quality: "passed", samples: 5 })], { text: "Live route", cls: "green" }],
    ["routeChip", [on({ quality: "passed", samples: 4 })], { text: "Checking", cls: "amber" }],
    ["stateTitle", ["connected", "failed"], "Connected · data timeout"],
    ["stateTitle", ["connected", "unstable"], "Connected · unstable"],
    ["stateTitle", ["connecting", "failed"], "Connecting…"],
    ["formatRate", [0], "0 Kbps"],
    ["formatRate", [124], "0 Kbps"],
    ["formatRate", [125], "1 Kbps"],
    ["formatRate", [124999], "1000 Kbps"],
    ["formatRate", [125000], "1.0 Mbps"],
    ["formatRate", [1200000], "9.6 Mbps"],
    ["formatRate", [1250000], "10 Mbps"],
    ["formatRate", [-5], "0 Kbps"],
    ["formatSession", [1000, 1000 * 1000 + 65000], "1:05"],
    ["formatSession", [1000, 1000 * 1000 + 3723000], "1:02:03"],
    ["formatSession", [0, 5000], ""],
    ["suggestionText", [on({ suggest: "Respina → Germany", suggest_ms: 41.6 })], "Better tested route quality: Respina → Germany / ping ~42 ms"],
    ["suggestionText", [{ state: "connecting", suggest: "x", suggest_ms: 1 }], ""],
    ["escapeHtml", [`<b a="1">'&'</b>`], "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;"],
  ];
  await check(cases);
});

test("test progress and remaining time", async () => {
  const p = (fields) => ({ running: true, started: 1000, total: 10, ...fields });
  const cases = [
    [p({ done: 3 }), 1030, "~70s left", "3 / 10"],
    [p({ done: 1 }), 1030, "~5m left", "1 / 10"],
    [p({ done: 0 }), 1030, "", "0 / 10"],
    [p({ done: 0, total: 0 }), 1030, "", "Preparing…"],
    [p({ done: 12 }), 1030, "~0s left", "10 / 10"],
    [p({ done: 3, running: false }), 1030, "", "3 / 10"],
  ];
  for (const [progress, now, left, count] of cases) {
    const v = await ui("progressView", progress, now);
    assert.equal(v.remaining, left, JSON.stringify(progress));
    assert.equal(v.count, count, JSON.stringify(progress));
  }
  const done = await ui("progressView", { running: false, cancelled: true, done: 2, total: 4, passed: 1, unstable: 1, failed: 0 }, 0);
  assert.deepEqual(
    { title: done.title, cancel: done.cancel, fraction: done.fraction, counts: done.counts },
    { title: "Test cancelled", cancel: false, fraction: 0.5, counts: "1 ready · 1 unstable · 0 failed" },
  );
  assert.equal((await ui("progressView", { running: false, done: 4, total: 4 }, 0)).title, "Test complete");
  assert.equal((await ui("progressView", { running: true, done: 0, total: 0 }, 0)).fraction, null);
});

test("traffic chart: runs break after gaps, points leave after a minute", async () => {
  const r = await w.page.evaluate(() => {
    const h = KelvorUI.newHistory();
    const st = (rx, tx) => ({ state: "connected", since: 100, route_id: "respina>germany", rx_rate: rx, tx_rate: tx });
    const t0 = 1_000_000;
    for (const [dt, rx] of [[0, 100], [1000, 200], [2000, 300], [7000, 400], [8000, 500]]) {
      KelvorUI.addTrafficPoint(h, st(rx, 10), t0 + dt);
    }
    const gapRuns = KelvorUI.seriesRuns(h.points, "down").map((run) => run.length);
    // One status without a download value cuts the download line, not the upload line.
    KelvorUI.addTrafficPoint(h, st(null, 10), t0 + 9000);
    KelvorUI.addTrafficPoint(h, st(600, 10), t0 + 10000);
    const holeRuns = KelvorUI.seriesRuns(h.points, "down").map((run) => run.length);
    const upRuns = KelvorUI.seriesRuns(h.points, "up").map((run) => run.length);
    const g = KelvorUI.chartGeometry(h.points, t0 + 10000);
    const firstX = g.down[0][0].x;
    const top = Math.min(...g.down.flat().map((p) => p.y));
    // 60 s after the first point it is still there; 61 s after it has left.
    KelvorUI.addTrafficPoint(h, st(700, 10), t0 + 60000);
    const at60 = h.points[0].t - t0;
    KelvorUI.addTrafficPoint(h, st(700, 10), t0 + 61000);
    const at61 = h.points[0].t - t0;
    // A new session, or a clock that went backwards, starts over.
    KelvorUI.addTrafficPoint(h, { ...st(1, 1), since: 200 }, t0 + 62000);
    const newSession = h.points.length;
    KelvorUI.addTrafficPoint(h, { ...st(1, 1), since: 200 }, t0 + 63000);
    KelvorUI.addTrafficPoint(h, { ...st(1, 1), since: 200 }, t0 + 50000);
    const backwards = h.points.length;
    // At most 300 points, even when they come faster than one a second.
    const dense = KelvorUI.newHistory();
    for (let i = 0; i < 400; i++) KelvorUI.addTrafficPoint(dense, st(i, i), t0 + i * 100);
    const empty = KelvorUI.chartGeometry([], t0).message;
    const single = KelvorUI.chartGeometry([{ t: t0, down: 5, up: 5 }], t0).message;
    return { gapRuns, holeRuns, upRuns, firstX, top, peak: g.peak, at60, at61, newSession, backwards, dense: dense.points.length, denseFirst: dense.points[0].down, empty, single };
  });
  assert.deepEqual(r.gapRuns, [3, 2]);
  assert.deepEqual(r.holeRuns, [3, 2]);
  assert.deepEqual(r.upRuns, [3, 4]);
  assert.equal(Math.round(r.firstX), 383); // 50 s before the right edge of 460
  assert.equal(r.peak, 600);
  // The lone last point is no line, but it sets the scale: 49 - 500/600 * 43.
  assert.equal(Math.round(r.top * 10) / 10, 13.2);
  assert.equal(r.at60, 0);
  assert.equal(r.at61, 1000);
  assert.equal(r.newSession, 1);
  assert.equal(r.backwards, 1);
  assert.equal(r.dense, 300);
  assert.equal(r.denseFirst, 100);
  assert.equal(r.empty, "Waiting for traffic samples");
  assert.equal(r.single, "Collecting traffic samples");
});

test("traffic chart: the drawn paths are the geometry's lines and the area under the download line", async () => {
  const t0 = 1_000_000;
  const cases = [
    ["no points", []],
    ["one point", [[0, 5, 5]]],
    ["a full minute", Array.from({ length: 300 }, (_, i) => [i * 200, 200000 + (i % 50) * 3000, 30000 + (i % 7) * 11])],
    ["a gap and holes in either line", [[0, 100, 10], [1000, 200, null], [2000, 300, 30], [7000, 400, 40], [8000, null, 50], [9000, 600, 60], [10000, 700, null]]],
    ["only upload", [[0, null, 1], [1000, null, 2], [2000, null, 3]]],
    ["points beyond the window's edges", [[-70000, 1, 1], [-65000, 2, 2], [5000, 3, 3], [70000, 4, 4]]],
  ];
  const got = await w.page.evaluate(
    ([t0, cases]) =>
      cases.map(([name, pts]) => {
        const points = pts.map(([dt, down, up]) => ({ t: t0 + dt, down, up }));
        const g = KelvorUI.chartGeometry(points, t0 + 10000);
        const lines = g.down.map(KelvorUI.linePath);
        const want = {
          down: lines.join(" "),
          area: lines.map((line, i) => KelvorUI.closeArea(line, g.down[i])).join(" "),
          up: g.up.map(KelvorUI.linePath).join(" "),
          message: g.message,
          anyValue: g.anyValue,
        };
        return [name, KelvorUI.chartPaths(points, t0 + 10000), want];
      }),
    [t0, cases],
  );
  for (const [name, paths, want] of got) assert.deepEqual(paths, want, name);
  assert.match(got[2][1].down, /^M\S+ \S+( L\S+ \S+){299}$/);
  assert.equal(got[3][1].down.split("M").length - 1, 2);
});

test("route rows: which rows a mode keeps, their tags and figures", async () => {
  const base = { up: true, eligible: true, via: "", iran_ip: false };
  const keep = [
    ["iran", { ...base, id: "respina>germany", entry: "respina", exit: "germany", country: "DE" }, true],
    ["iran", { ...base, id: "respina>germany", entry: "respina", exit: "germany", country: "DE", mode: "direct" }, false],
    ["iran", { ...base, id: "respina>germany", entry: "liara", exit: "germany", country: "DE" }, false],
    ["iran", { ...base, id: "respina>arvan", entry: "respina", exit: "arvan", country: "IR" }, false],
    ["iran", { ...base, id: "respina>germany", entry: "respina", exit: "germany", country: "DE", via: "x" }, false],
    ["direct", { ...base, id: "direct>france", entry: "", exit: "france", country: "FR" }, true],
    ["direct", { ...base, id: "direct>france", entry: "", exit: "germany", country: "FR" }, false],
    ["direct", { ...base, id: "direct>france>x", entry: "", exit: "x", country: "FR" }, false],
    ["direct", { ...base, id: "direct>france", entry: "", exit: "france", country: "IR" }, false],
    ["iran-only", { ...base, id: "iran-only>arvan", entry: "", exit: "arvan", country: "IR", iran_ip: true }, true],
    ["iran-only", { ...base, id: "iran-only>arvan", entry: "", exit: "arvan", country: "IR", iran_ip: false }, false],
    ["iran-only", { ...base, id: "iran-only>arvan", entry: "", exit: "arvan", country: "DE", iran_ip: true }, false],
  ];
  await check(keep.map(([mode, row, want]) => ["rowFitsMode", [row, mode], want]));

  const t = (fields) => ({ quality: "passed", handshake: true, rtt_ms: 40, loss: 0, tested_at: 1000, test_reason: "", ...fields });
  const row = (fields) => ({ ...base, id: "respina>germany", entry: "respina", exit: "germany", country: "DE", measured: -1, reason: "route reason", ...fields });
  const tags = [
    [row({ up: false, test: t({}) }), false, { text: "Unavailable", cls: "amber", tip: "route reason" }],
    [row({ test: t({}) }), true, { text: "Best tested", cls: "green", tip: "route reason" }],
    [row({ test: t({}) }), false, { text: "Ready", cls: "", tip: "route reason" }],
    [row({ test: t({ quality: "unstable", loss: 0.034, test_reason: "Jittery." }) }), false, { text: "Unstable · 3% loss", cls: "amber", tip: "Jittery." }],
    [row({ test: t({ quality: "failed" }) }), false, { text: "Check failed", cls: "amber", tip: "route reason" }],
    [row({ test: t({ quality: "failed", handshake: false, loss: 1 }) }), false, { text: "No tunnel reply · 100% loss", cls: "amber", tip: "route reason" }],
    [row({ test: t({ quality: "cancelled", loss: 0.5 }) }), false, { text: "Cancelled", cls: "", tip: "route reason" }],
    [row({ test: t({ quality: "expired", loss: 0.5 }) }), false, { text: "Old test", cls: "", tip: "route reason" }],
    [row({}), false, { text: "Not tested", cls: "", tip: "route reason" }],
  ];
  await check(tags.map(([r, best, want]) => ["rowTag", [r, best], want]));

  const rtts = [
    [row({ measured: 33.4, test: t({}) }), { value: "33", unit: " ms", note: "VPN path" }],
    [row({ measured: -1, test: t({ rtt_ms: 41.5 }) }), { value: "42", unit: " ms", note: "VPN path" }],
    [row({ measured: -1, test: t({ rtt_ms: -1, handshake: false, quality: "failed" }) }), { value: "–", unit: "", note: "No reply" }],
    [row({ measured: 20, test: t({ quality: "expired" }) }), { value: "–", unit: "", note: "Not measured" }],
    [row({ measured: 20 }), { value: "–", unit: "", note: "Not measured" }],
  ];
  await check(rtts.map(([r, want]) => ["rowRtt", [r], want]));

  const details = await ui("testDetails", row({ test: t({ test_reason: "Fine.", loss: 0.025, jitter_ms: 2.4, p95_ms: 51.5, received: 19, samples: 20, large_received: 3, large_sent: 3, dns_received: 2, dns_sent: 2 }) }));
  assert.deepEqual(details, {
    reason: "Fine.",
    quality: "Loss 2.5% · Jitter 2 ms · P95 52 ms",
    packets: "Packets 19/20 · Large 3/3 · Internet UDP 2/2",
  });
  assert.equal((await ui("testDetails", row({ test: t({ loss: -1, jitter_ms: -1, p95_ms: -1 }) }))).quality, "Loss — · Jitter – ms · P95 – ms");

  const labels = [
    [{ id: "direct>france", entry: "", exit: "france" }, "Select Your PC → France"],
    [{ id: "respina>main", entry: "respina", exit: "main" }, "Select Respina → Austria"],
    [{ id: "iran-only>arvan", entry: "", exit: "arvan" }, "Select Arvan"],
    [{ id: "odd>mystery", entry: "odd", exit: "mystery" }, "Select odd → mystery"],
  ];
  await check(labels.map(([r, want]) => ["selectLabel", [r], want]));
  assert.deepEqual(await ui("pathHops", "direct>genuva", ""), [
    { kind: "pc", name: "Your PC", country: "" },
    { kind: "server", name: "Switzerland", country: "CH" },
  ]);
  assert.deepEqual(await ui("pathHops", "iran-only>liara", "IR"), [{ kind: "server", name: "Liara", country: "IR" }]);
  // Names from the service reach markup escaped only.
  const hops = await ui("hopsHtml", [{ kind: "server", name: "<img src=x onerror=alert(1)>", country: "<b>" }]);
  assert.ok(!hops.includes("<img") && !hops.includes("<b>"), hops);
  assert.ok(hops.includes("&lt;img src=x onerror=alert(1)&gt;") && hops.includes("&lt;b&gt;"), hops);
  assert.equal(await ui("listStatus", [row({ test: t({}) }), row({})], "iran", true), "2 Iran routes · 1 ready · Cancelled");
});

test("a test turns old at 300 seconds", async () => {
  const r = await w.page.evaluate(() => {
    const mk = (at) => ({ id: "a>b" + at, test: { quality: "passed", tested_at: at, test_reason: "" }, measured: 30 });
    const rows = [mk(701), mk(700), { id: "none", measured: 5 }];
    const first = KelvorUI.expireRows(rows, 1000);
    const again = KelvorUI.expireRows(rows, 1000);
    return { first, again, q: rows.map((x) => x.test && x.test.quality), m: rows.map((x) => x.measured), reason: rows[1].test.test_reason };
  });
  assert.deepEqual(r, {
    first: true,
    again: false,
    q: ["passed", "expired", undefined],
    m: [30, -1, 5],
    reason: "Old test. Retest to refresh quality.",
  });
});

// The rules of the Apps view and its icons, one table: each case names the function, its
// arguments and the answer.
test("apps: states, switches, icons, texts", async () => {
  const png = (n) => "data:image/png;base64," + "A".repeat(n);
  const MiB = 1024 * 1024;
  const app = (fields) => ({ id: "steam:730", name: "Counter-Strike 2", category: "game", enabled: true, downloads_supported: false, downloads_enabled: false, pending: false, running: false, state: "not_running", ...fields });
  const launcher = (fields) => app({ id: "launcher:epic", name: "Epic Games", category: "launcher", enabled: false, downloads_supported: true, ...fields });
  const idle = { disabled: false, tip: "" };
  const on = { conn: "disconnected", saving: false, testing: false };
  const cases = [
    // A pending app keeps "Reconnect required" whatever the router's live entry says.
    ["appState", [app({ pending: true, state: "pending" }), { id: "steam:730", state: "tunneling", running: true, pending: false }], { text: "Reconnect required", cls: "amber" }],
    ["appState", [app({ pending: true, state: "pending", running: true }), undefined], { text: "Reconnect required", cls: "amber" }],
    ["appState", [app({}), { state: "tunneling", running: true, pending: true }], { text: "Reconnect required", cls: "amber" }],
    ["appState", [app({ enabled: false }), { state: "tunneling", running: true }], { text: "Normal internet", cls: "" }],
    ["appState", [app({}), { state: "tunneling", running: true }], { text: "Tunneling", cls: "green" }],
    ["appState", [app({}), { state: "idle", running: true }], { text: "Idle", cls: "green" }],
    ["appState", [app({}), { state: "direct", running: true }], { text: "Normal internet", cls: "" }],
    ["appState", [app({ state: "waiting", running: true }), undefined], { text: "Waiting for traffic", cls: "" }],
    ["appState", [app({ state: "waiting", running: true }), { state: "waiting", running: false }], { text: "Ready when opened", cls: "" }],
    ["appState", [app({}), undefined], { text: "Ready when opened", cls: "" }],
    // "Idle" reads the same in both lists.
    ["liveAppState", [{ state: "idle", tcp: 2 }], { text: "Idle", cls: "green" }],
    ["liveAppState", [{ state: "tunneling" }], { text: "Tunneling", cls: "green" }],
    ["liveAppState", [{ state: "direct", tcp: 3 }], { text: "Not tunneling", cls: "" }],
    ["liveApps", [{ state: "connected", routed_apps: [{ id: "a", running: false, tcp: 0, udp: 0 }, { id: "b", running: false, udp: 1 }, { id: "c", running: true }, { id: "d" }] }], [{ id: "b", running: false, udp: 1 }, { id: "c", running: true }, { id: "d" }]],
    ["liveApps", [{ state: "connecting", routed_apps: [{ id: "c", running: true }] }], []],
    ["liveEmptyText", ["connected"], "Open a selected app to see its connection."],
    ["liveEmptyText", ["connecting"], "Preparing your apps..."],
    ["liveEmptyText", ["disconnected"], "Connect, then open a game or app."],
    // A 3 MiB answer, a JPEG or anything but a PNG, WebP or icon in Base64 keeps the initials.
    ["iconUsable", [png(3 * MiB)], false],
    ["iconUsable", [png(2 * MiB)], false],
    ["iconUsable", [png(2 * MiB - 100)], true],
    ["iconUsable", ["data:image/jpeg;base64,/9j/4AAQ"], false],
    ["iconUsable", ["data:image/svg+xml;base64,PHN2Zz4="], false],
    ["iconUsable", ["data:image/webp;base64,UklGRg=="], true],
    ["iconUsable", ["data:image/x-icon;base64,AAABAA=="], true],
    ["iconUsable", ["data:image/png;base64,iVBOR w0K"], false],
    ["iconUsable", ["data:image/png;base64,iVBORw0KGgo=\"><img src=x>"], false],
    ["iconUsable", [""], false],
    ["iconUsable", [null], false],
    ["appInitials", ["Counter-Strike 2"], "C2"],
    ["appInitials", ["  dota  "], "D"],
    ["appInitials", ["ñandú app extra"], "ÑA"],
    ["appInitials", ["𝔸pex legends"], "𝔸L"],
    ["appInitials", [""], "App"],
    ["appInitials", [undefined], "App"],
    // A launcher's download switch is disabled while its app switch is off.
    ["appSwitches", [launcher({}), on], { ...idle, launcher: true, downloadsDisabled: true, downloadsNote: "Known download servers only. Unrecognized traffic follows the app switch." }],
    ["appSwitches", [launcher({ enabled: true }), on], { ...idle, launcher: true, downloadsDisabled: false, downloadsNote: "Known download servers only. Unrecognized traffic follows the app switch." }],
    ["appSwitches", [launcher({ enabled: true, downloads_supported: false }), on], { ...idle, launcher: true, downloadsDisabled: true, downloadsNote: "Separate download routing is not available for this launcher yet." }],
    ["appSwitches", [launcher({ enabled: true }), { ...on, saving: true }], { disabled: true, tip: "Applying change...", launcher: true, downloadsDisabled: true, downloadsNote: "Known download servers only. Unrecognized traffic follows the app switch." }],
    ["appSwitches", [app({}), { ...on, conn: "connecting" }], { disabled: true, tip: "Wait for the connection or route test to finish.", launcher: false, downloadsDisabled: true, downloadsNote: "Separate download routing is not available for this launcher yet." }],
    ["appSwitches", [app({}), { ...on, testing: true }], { disabled: true, tip: "Wait for the connection or route test to finish.", launcher: false, downloadsDisabled: true, downloadsNote: "Separate download routing is not available for this launcher yet." }],
    ["appSwitches", [app({}), { ...on, conn: "connected" }], { ...idle, launcher: false, downloadsDisabled: true, downloadsNote: "Separate download routing is not available for this launcher yet." }],
    ["filterApps", [[app({}), launcher({}), app({ id: "x", name: "Dota 2" })], " DOTA ", ""], [app({ id: "x", name: "Dota 2" })]],
    ["filterApps", [[app({}), launcher({})], "", "launcher"], [launcher({})]],
    ["appsSummary", [null], "Loading apps..."],
    ["appsSummary", [[app({}), launcher({})]], "2 apps · 1 enabled"],
    ["appsEmptyText", [[app({})]], "No apps match your search."],
    ["appsEmptyText", [[]], "No apps found. Add an app to get started."],
    // "App added." only when something was added.
    ["appAddedText", ["", [app({})], false], ""],
    ["appAddedText", ["steam:730", [app({})], true], "Counter-Strike 2 is already in your apps."],
    ["appAddedText", ["custom:1", [app({})], false], "App added."],
    ["appAddedText", ["custom:1", [app({})], true], "App added. Reconnect to apply its routing."],
    // The install hint names what really blocks installing.
    ["installBlocked", [{ can_install: false }, "connected"], "Open the installed Kelvor app to install this update."],
    ["installBlocked", [{ can_install: false }, "disconnected"], "Open the installed Kelvor app to install this update."],
    ["installBlocked", [{ can_install: true }, "connecting"], "Update is ready. Disconnect before installing."],
    ["installBlocked", [{ can_install: true }, "disconnected"], ""],
  ];
  await check(cases);

  // A catalogue answer that arrives after a newer request was made is ignored.
  const cat = await w.page.evaluate(() => {
    const c = KelvorUI.newCatalogue();
    const first = KelvorUI.catalogueRequest(c);
    const second = KelvorUI.catalogueRequest(c);
    const newer = KelvorUI.catalogueAnswer(c, second, [{ id: "new" }]);
    const stale = KelvorUI.catalogueAnswer(c, first, [{ id: "old" }]);
    const third = KelvorUI.catalogueRequest(c);
    const failed = KelvorUI.catalogueAnswer(c, third);
    return { newer, stale, failed, rows: c.rows, loading: c.loading };
  });
  assert.deepEqual(cat, { newer: true, stale: false, failed: true, rows: [{ id: "new" }], loading: false });
});
