// The page's presentation helpers: built-in tables (modes, countries, servers), the formatting
// of every figure the page shows, the traffic chart's geometry, the server list's row rules and
// the small drawings (mark, flags, icons, world map). Everything in KelvorUI is a pure function
// of its arguments (time is passed in, never read), so the browser tests can run the rules in
// the real page and the view scripts (state.js and the files after it) only decide when to
// draw what.
"use strict";

const KelvorUI = (() => {
  const DASH = "\u2013"; // "–": a value we do not have
  const EM_DASH = "\u2014";

  const MODES = ["iran", "direct", "iran-only"];
  const MODE_TEXT = {
    iran: {
      description: "Connect through Iran to a VPN exit.",
      hint: "Via Iran",
      dialog: "Choose your route through Iran.",
      automatic: "Choose an Iran route when connecting.",
      best: "Best available Iran route",
      plural: "Iran routes",
      button: "Iran Tunnel",
      buttonSub: "Via Iran",
    },
    direct: {
      description: "Connect from your PC straight to a VPN exit.",
      hint: "Straight to a VPN exit",
      dialog: "Connect straight to a foreign VPN server.",
      automatic: "Choose a Direct server when connecting.",
      best: "Best available Direct server",
      plural: "Direct servers",
      button: "Direct",
      buttonSub: "Foreign IP",
    },
    "iran-only": {
      description: "Use an Iran IP for your selected apps.",
      hint: "Iran IP",
      dialog: "Choose an Iran server. Your selected apps use an Iran IP.",
      automatic: "Choose an Iran server when connecting.",
      best: "Best available Iran server",
      plural: "Iran servers",
      button: "Iran Only",
      buttonSub: "Iran IP",
    },
  };

  const COUNTRIES = {
    IR: "Iran",
    FR: "France",
    DE: "Germany",
    AT: "Austria",
    CH: "Switzerland",
    SE: "Sweden",
    TR: "Turkey",
  };

  const SERVERS = {
    respina: ["Respina", "IR"],
    liara: ["Liara", "IR"],
    arvan: ["Arvan", "IR"],
    main: ["Austria", "AT"],
    france: ["France", "FR"],
    germany: ["Germany", "DE"],
    genuva: ["Switzerland", "CH"],
    "aws-sto": ["Sweden", "SE"],
    turkey: ["Turkey", "TR"],
  };

  const STATES = {
    disconnected: {
      title: "Not connected",
      tag: "Tunnel inactive",
      explanation: "Connect when you're ready to play.",
      button: "Connect",
    },
    connecting: {
      title: "Connecting\u2026",
      tag: "Working",
      explanation: "Connecting your selected apps\u2026",
      button: "Disconnect",
    },
    connected: {
      title: "Connected",
      tag: "Tunnel active",
      explanation: "Only your selected apps use the tunnel.",
      button: "Disconnect",
    },
    disconnecting: {
      title: "Disconnecting\u2026",
      tag: "Working",
      explanation: "Closing your tunnel\u2026",
      button: "Disconnect",
    },
  };

  const OLD_TEST_SECONDS = 300;
  const OLD_TEST_REASON = "Old test. Retest to refresh quality.";
  const CHART = { width: 460, height: 54, windowMs: 60000, maxPoints: 300, gapMs: 4000 };

  // ---- text safety ----

  function escapeHtml(text) {
    return String(text == null ? "" : text)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  const isNum = (v) => typeof v === "number" && Number.isFinite(v);

  // ---- servers and countries ----

  function serverName(name) {
    return SERVERS[name] ? SERVERS[name][0] : String(name || "");
  }
  function serverCountry(name) {
    return SERVERS[name] ? SERVERS[name][1] : "";
  }
  function countryName(code) {
    if (COUNTRIES[code]) return COUNTRIES[code];
    return code ? String(code) : "??";
  }
  function normalMode(mode) {
    return MODES.includes(mode) ? mode : "iran";
  }

  // The id's parts: [entry or "direct" or "iran-only", exit].
  function idParts(id) {
    return String(id || "").split(">");
  }
  function exitOf(id) {
    const parts = idParts(id);
    return parts[parts.length - 1] || "";
  }

  // Where an id's route ends, as the user reads it: an Iranian exit by its server name,
  // any other by its country (or the server's name when the country is unknown).
  function exitTitle(exit, country) {
    if (country === "IR") return serverName(exit);
    if (COUNTRIES[country]) return COUNTRIES[country];
    return serverName(exit);
  }

  // The hops of a route id for display: [{kind: "pc"|"server", name, country}].
  function pathHops(id, exitCountry) {
    const parts = idParts(id).filter((p) => p !== "iran-only" && p !== "");
    return parts.map((p, i) => {
      if (p === "direct") return { kind: "pc", name: "Your PC", country: "" };
      const last = i === parts.length - 1;
      const country = last ? exitCountry || serverCountry(p) : "IR";
      return { kind: "server", name: serverName(p), country };
    });
  }

  // "Select " and the route as a path: "Your PC → Germany" or "Respina → Germany".
  function selectLabel(row) {
    const names = [];
    const first = idParts(row.id)[0];
    if (first === "direct") names.push("Your PC");
    else if (row.entry) names.push(serverName(row.entry));
    if (row.via) names.push(serverName(row.via));
    names.push(serverName(row.exit || exitOf(row.id)));
    return "Select " + names.join(" \u2192 ");
  }

  // ---- status figures ----

  function hasSamples(st) {
    return !!st && st.state === "connected" && isNum(st.samples) && st.samples > 0;
  }

  // Tunnel RTT: the class comes from the unrounded value, so 59.6 shows 60 and stays "good".
  function formatPing(st) {
    if (!hasSamples(st) || !isNum(st.ping) || st.ping < 0) return { text: DASH, cls: "none" };
    const cls = st.ping < 60 ? "good" : st.ping < 120 ? "ok" : "bad";
    return { text: String(Math.round(st.ping)), cls };
  }

  function formatLoss(st) {
    if (!hasSamples(st) || !isNum(st.loss) || st.loss < 0 || st.loss > 1) return DASH;
    const pct = st.loss * 100;
    if (st.loss > 0 && st.loss < 0.01) return pct.toFixed(1) + "%";
    return Math.round(pct) + "%";
  }

  function formatJitter(st) {
    if (!hasSamples(st) || !isNum(st.jitter_ms) || st.jitter_ms < 0) return DASH;
    return Math.round(st.jitter_ms) + " ms";
  }

  function tilesTooltip(st) {
    if (!hasSamples(st)) return "Waiting for tunnel measurements.";
    return st.samples + " recent tunnel probes. This is not game-server latency.";
  }

  function routeChip(st) {
    if (!st || st.state !== "connected") return { text: "Planned route", cls: "idle" };
    if (st.quality === "failed") return { text: "Data timeout", cls: "red" };
    if (st.quality === "unstable") return { text: "Unstable", cls: "amber" };
    if (isNum(st.samples) && st.samples >= 5 && st.quality === "passed") {
      return { text: "Live route", cls: "green" };
    }
    return { text: "Checking", cls: "amber" };
  }

  function stateTitle(state, quality) {
    const s = STATES[state] || STATES.disconnected;
    if (state === "connected" && quality === "failed") return "Connected \u00b7 data timeout";
    if (state === "connected" && quality === "unstable") return "Connected \u00b7 unstable";
    return s.title;
  }

  // h:mm:ss from one hour on, else m:ss.
  function formatSession(sinceSec, nowMs) {
    if (!isNum(sinceSec) || sinceSec <= 0) return "";
    const total = Math.max(0, Math.floor(nowMs / 1000 - sinceSec));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    const two = (n) => String(n).padStart(2, "0");
    return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  }

  // Bytes per second shown in bits per second.
  function formatRate(bytesPerSec) {
    const bits = isNum(bytesPerSec) && bytesPerSec > 0 ? bytesPerSec * 8 : 0;
    if (bits < 1000) return "0 Kbps";
    if (bits < 1e6) return Math.round(bits / 1000) + " Kbps";
    const mbps = bits / 1e6;
    return (mbps < 10 ? mbps.toFixed(1) : String(Math.round(mbps))) + " Mbps";
  }

  function suggestionText(st) {
    if (!st || st.state !== "connected" || !st.suggest) return "";
    const ms = isNum(st.suggest_ms) ? Math.round(st.suggest_ms) : DASH;
    return "Better tested route quality: " + st.suggest + " / ping ~" + ms + " ms";
  }

  // ---- traffic chart ----

  function newHistory() {
    return { points: [], key: null, last: 0, paused: false };
  }

  // One status while connected adds one point. A new session (since and route) or a clock
  // that went backwards starts over; points older than the chart's minute leave, and at most
  // 300 stay.
  function addTrafficPoint(hist, st, nowMs) {
    const key = String(st.since) + ":" + String(st.route_id || "");
    if (key !== hist.key || (hist.points.length > 0 && nowMs < hist.last)) {
      hist.points = [];
      hist.key = key;
    }
    hist.last = nowMs;
    const value = (v) => (isNum(v) && v >= 0 ? v : null);
    hist.points.push({ t: nowMs, down: value(st.rx_rate), up: value(st.tx_rate) });
    const oldest = nowMs - CHART.windowMs;
    let drop = 0;
    while (drop < hist.points.length && hist.points[drop].t < oldest) drop++;
    drop = Math.max(drop, hist.points.length - CHART.maxPoints);
    if (drop > 0) hist.points.splice(0, drop);
    return hist;
  }

  function resetHistory(hist) {
    hist.points = [];
    hist.key = null;
    hist.last = 0;
  }

  // Runs of one series: a point without a value, or one more than 4 s after the previous
  // point, starts a new run; only runs of two or more points are drawn.
  function seriesRuns(points, field) {
    const runs = [];
    let run = [];
    let prev = null;
    for (const p of points) {
      const v = p[field];
      if (v == null || (prev && p.t - prev.t > CHART.gapMs)) {
        if (run.length >= 2) runs.push(run);
        run = [];
      }
      if (v != null) run.push(p);
      prev = p;
    }
    if (run.length >= 2) runs.push(run);
    return runs;
  }

  // The chart's scale: the highest rate of either line (at least 1), and whether any point has
  // a rate at all.
  function chartPeak(points) {
    let peak = 1;
    let anyValue = false;
    for (const p of points) {
      if (p.down != null) {
        anyValue = true;
        peak = Math.max(peak, p.down);
      }
      if (p.up != null) {
        anyValue = true;
        peak = Math.max(peak, p.up);
      }
    }
    return { peak, anyValue };
  }

  function chartGeometry(points, nowMs) {
    const { peak, anyValue } = chartPeak(points);
    const start = nowMs - CHART.windowMs;
    const px = (p) => ({
      x: Math.min(CHART.width, Math.max(0, ((p.t - start) / CHART.windowMs) * CHART.width)),
      yDown: 49 - (p.down / peak) * 43,
      yUp: 49 - (p.up / peak) * 43,
    });
    const down = seriesRuns(points, "down").map((run) =>
      run.map((p) => {
        const g = px(p);
        return { x: g.x, y: g.yDown };
      }),
    );
    const up = seriesRuns(points, "up").map((run) =>
      run.map((p) => {
        const g = px(p);
        return { x: g.x, y: g.yUp };
      }),
    );
    let message = "";
    if (down.length === 0 && up.length === 0) {
      message = anyValue ? "Collecting traffic samples" : "Waiting for traffic samples";
    }
    return { peak, down, up, message, anyValue };
  }

  const fix = (n) => String(Math.round(n * 10) / 10);
  function linePath(run) {
    let d = "";
    for (let i = 0; i < run.length; i++) d += (i ? " L" : "M") + fix(run[i].x) + " " + fix(run[i].y);
    return d;
  }
  // The filled area under a line already drawn: down to the base line and back.
  function closeArea(line, run) {
    return line + " L" + fix(run[run.length - 1].x) + " 49 L" + fix(run[0].x) + " 49 Z";
  }


  // The chart's three paths as chartGeometry, linePath and closeArea draw them, in one pass over
  // the points: the chart is drawn again with every status, and each point's place is turned into
  // text once and shared by the download line, its area and the upload line.
  function chartPaths(points, nowMs) {
    const { peak, anyValue } = chartPeak(points);
    const start = nowMs - CHART.windowMs;
    const down = { d: "", area: "", run: "", n: 0, firstX: "", lastX: "" };
    const up = { d: "", area: "", run: "", n: 0, firstX: "", lastX: "" };
    const end = (s, area) => {
      if (s.n >= 2) {
        s.d += (s.d ? " " : "") + s.run;
        if (area) s.area += (s.area ? " " : "") + s.run + " L" + s.lastX + " 49 L" + s.firstX + " 49 Z";
      }
      s.run = "";
      s.n = 0;
    };
    const add = (s, x, v) => {
      const y = fix(49 - (v / peak) * 43);
      if (s.n === 0) {
        s.run = "M" + x + " " + y;
        s.firstX = x;
      } else {
        s.run += " L" + x + " " + y;
      }
      s.lastX = x;
      s.n++;
    };
    let prev = null;
    for (const p of points) {
      const gap = prev !== null && p.t - prev.t > CHART.gapMs;
      if (p.down == null || gap) end(down, true);
      if (p.up == null || gap) end(up, false);
      if (p.down != null || p.up != null) {
        const x = fix(Math.min(CHART.width, Math.max(0, ((p.t - start) / CHART.windowMs) * CHART.width)));
        if (p.down != null) add(down, x, p.down);
        if (p.up != null) add(up, x, p.up);
      }
      prev = p;
    }
    end(down, true);
    end(up, false);
    let message = "";
    if (!down.d && !up.d) message = anyValue ? "Collecting traffic samples" : "Waiting for traffic samples";
    return { down: down.d, area: down.area, up: up.d, message, anyValue };
  }

  function chartDescription(geometry, downText, upText) {
    if (!geometry.anyValue) return "Waiting for tunnel traffic samples";
    return (
      "Tunnel traffic over the last 60 seconds. Download " +
      downText +
      ", upload " +
      upText +
      ". Solid line: download. Dashed line: upload."
    );
  }

  // ---- route rows (server list) ----

  function rowMode(row) {
    if (row.mode) return row.mode;
    const id = String(row.id || "");
    if (id.startsWith("iran-only>")) return "iran-only";
    if (id.startsWith("direct>")) return "direct";
    return "iran";
  }

  // A row belongs to the page's mode only when its id, entry, exit and country agree with it.
  function rowFitsMode(row, mode) {
    if (!row || typeof row !== "object") return false;
    if (rowMode(row) !== mode || row.via) return false;
    const parts = idParts(row.id);
    if (parts.length !== 2 || !parts[1] || parts[1] !== row.exit) return false;
    if (mode === "iran-only") {
      return parts[0] === "iran-only" && !row.entry && row.country === "IR" && row.iran_ip === true;
    }
    if (mode === "direct") return parts[0] === "direct" && !row.entry && row.country !== "IR";
    return !!parts[0] && parts[0] === row.entry && row.country !== "IR";
  }

  function rowsForMode(rows, mode) {
    return Array.isArray(rows) ? rows.filter((r) => rowFitsMode(r, mode)) : [];
  }

  function rowPassed(row) {
    return !!row.test && row.test.quality === "passed";
  }

  // The first eligible, up row with a passing test.
  function bestRow(rows) {
    return rows.find((r) => r.eligible && r.up && rowPassed(r)) || null;
  }

  function validTest(row) {
    return !!row.test && row.test.quality !== "expired" && row.test.quality !== "cancelled";
  }

  function msCell(v) {
    return isNum(v) && v >= 0 ? String(Math.round(v)) : DASH;
  }

  function rowTag(row, isBest) {
    let text;
    let cls = "";
    const q = row.test ? row.test.quality : "";
    if (!row.up) text = "Unavailable";
    else if (!row.test) text = "Not tested";
    else if (q === "passed") text = isBest ? "Best tested" : "Ready";
    else if (q === "unstable") text = "Unstable";
    else if (q === "failed") text = row.test.handshake ? "Check failed" : "No tunnel reply";
    else if (q === "cancelled") text = "Cancelled";
    else if (q === "expired") text = "Old test";
    else text = "Not tested";
    if (!row.up || !row.eligible || q === "failed" || q === "unstable") cls = "amber";
    else if (isBest) cls = "green";
    if (validTest(row) && isNum(row.test.loss) && row.test.loss > 0) {
      text += " \u00b7 " + Math.round(row.test.loss * 100) + "% loss";
    }
    const tip = (row.test && row.test.test_reason) || row.reason || "";
    return { text, cls, tip };
  }

  function rowRtt(row) {
    if (!validTest(row)) return { value: DASH, unit: "", note: "Not measured" };
    const v = isNum(row.measured) && row.measured >= 0 ? row.measured : row.test.rtt_ms;
    const value = msCell(v);
    return {
      value,
      unit: value === DASH ? "" : " ms",
      note: row.test.handshake ? "VPN path" : "No reply",
    };
  }

  function testDetails(row) {
    const t = row.test;
    if (!t) return null;
    const n = (v) => (isNum(v) ? v : 0);
    const loss = isNum(t.loss) && t.loss >= 0 ? (t.loss * 100).toFixed(1) + "%" : EM_DASH;
    return {
      reason: t.test_reason || "",
      quality:
        "Loss " +
        loss +
        " \u00b7 Jitter " +
        msCell(t.jitter_ms) +
        " ms \u00b7 P95 " +
        msCell(t.p95_ms) +
        " ms",
      packets:
        "Packets " +
        n(t.received) +
        "/" +
        n(t.samples) +
        " \u00b7 Large " +
        n(t.large_received) +
        "/" +
        n(t.large_sent) +
        " \u00b7 Internet UDP " +
        n(t.dns_received) +
        "/" +
        n(t.dns_sent),
    };
  }

  // Marks rows whose test is 300 s old or more as expired; true when any changed.
  function expireRows(rows, nowSec) {
    let changed = false;
    for (const r of rows) {
      const t = r.test;
      if (!t || t.quality === "expired" || !isNum(t.tested_at)) continue;
      if (nowSec - t.tested_at >= OLD_TEST_SECONDS) {
        r.test = Object.assign({}, t, { quality: "expired", test_reason: OLD_TEST_REASON });
        r.measured = -1;
        changed = true;
      }
    }
    return changed;
  }

  // Rows of a progress record replace the list's rows with the same id.
  function mergeRows(rows, update) {
    if (rows.length === 0) return update.slice();
    const byId = new Map(update.map((r) => [r.id, r]));
    return rows.map((r) => byId.get(r.id) || r);
  }

  function entryNames(rows) {
    return [...new Set(rows.map((r) => r.entry).filter(Boolean))].sort();
  }

  function listStatus(rows, mode, cancelled) {
    const passed = rows.filter(rowPassed).length;
    return (
      rows.length +
      " " +
      MODE_TEXT[mode].plural +
      " \u00b7 " +
      passed +
      " ready" +
      (cancelled ? " \u00b7 Cancelled" : "")
    );
  }

  // ---- test progress ----

  // Remaining time: below two minutes in seconds, from then on in whole minutes rounded up.
  function formatRemaining(p, nowSec) {
    if (!p || !p.running || !(p.done > 0) || !(p.total > 0)) return "";
    const done = Math.min(p.done, p.total);
    const elapsed = Math.max(0, nowSec - (p.started || nowSec));
    const secs = Math.ceil((elapsed / done) * (p.total - done));
    return "~" + (secs < 120 ? secs + "s" : Math.ceil(secs / 60) + "m") + " left";
  }

  function progressView(p, nowSec) {
    const total = isNum(p.total) ? p.total : 0;
    const done = Math.min(isNum(p.done) ? p.done : 0, total);
    return {
      count: total > 0 ? done + " / " + total : "Preparing\u2026",
      title: p.running ? "Testing routes" : p.cancelled ? "Test cancelled" : "Test complete",
      cancel: !!p.running,
      fraction: total > 0 ? done / total : null,
      counts:
        (p.passed || 0) +
        " ready \u00b7 " +
        (p.unstable || 0) +
        " unstable \u00b7 " +
        (p.failed || 0) +
        " failed",
      remaining: formatRemaining(p, nowSec),
    };
  }

  // ---- drawings ----

  const FLAGS = {
    IR:
      '<rect width="27" height="6" fill="#239f40"/><rect y="6" width="27" height="6" fill="#fff"/>' +
      '<rect y="12" width="27" height="6" fill="#da0000"/>' +
      '<circle cx="13.5" cy="9" r="2" fill="none" stroke="#da0000" stroke-width=".8"/>',
    FR:
      '<rect width="9" height="18" fill="#0055a4"/><rect x="9" width="9" height="18" fill="#fff"/>' +
      '<rect x="18" width="9" height="18" fill="#ef4135"/>',
    DE:
      '<rect width="27" height="6" fill="#000"/><rect y="6" width="27" height="6" fill="#dd0000"/>' +
      '<rect y="12" width="27" height="6" fill="#ffce00"/>',
    AT:
      '<rect width="27" height="18" fill="#ed2939"/><rect y="6" width="27" height="6" fill="#fff"/>',
    CH:
      '<rect width="27" height="18" fill="#d52b1e"/><rect x="12" y="4" width="3" height="10" fill="#fff"/>' +
      '<rect x="8.5" y="7.5" width="10" height="3" fill="#fff"/>',
    SE:
      '<rect width="27" height="18" fill="#006aa7"/><rect x="8" width="3.5" height="18" fill="#fecc00"/>' +
      '<rect y="7.25" width="27" height="3.5" fill="#fecc00"/>',
    TR:
      '<rect width="27" height="18" fill="#e30a17"/><circle cx="10.5" cy="9" r="4.5" fill="#fff"/>' +
      '<circle cx="11.7" cy="9" r="3.6" fill="#e30a17"/>' +
      '<path d="M16.2 9l3.4-1.1-2.1 2.9V7.2l2.1 2.9z" fill="#fff"/>',
  };

  function flagSvg(country) {
    if (FLAGS[country]) {
      return (
        '<svg class="flag" viewBox="0 0 27 18" width="27" height="18" aria-hidden="true">' +
        FLAGS[country] +
        "</svg>"
      );
    }
    return '<span class="flag flag-code" aria-hidden="true">' + escapeHtml(country || "??") + "</span>";
  }

  function compassSvg() {
    return (
      '<svg class="flag compass" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">' +
      '<circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="1.6"/>' +
      '<path d="M15.5 8.5l-2 5-5 2 2-5z" fill="currentColor"/></svg>'
    );
  }

  function pcSvg() {
    return (
      '<svg class="flag pc" viewBox="0 0 24 18" width="24" height="18" aria-hidden="true">' +
      '<rect x="3" y="1.5" width="18" height="11" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6"/>' +
      '<path d="M8 16.5h8M12 12.5v4" stroke="currentColor" stroke-width="1.6"/></svg>'
    );
  }

  // The hops as markup, arrows between them.
  function hopsHtml(hops) {
    return hops
      .map(
        (h) =>
          '<span class="hop">' +
          (h.kind === "pc" ? pcSvg() : flagSvg(h.country)) +
          '<span class="hop-name">' +
          escapeHtml(h.name) +
          "</span></span>",
      )
      .join('<span class="hop-arrow" aria-hidden="true">\u2192</span>');
  }

  // The dotted world map: a coarse land mask, one dot per land cell.
  const WORLD = [
    "..............................................................",
    "......########.....#####........####..........................",
    "...###########....####.........##########.####################",
    ".##############...##.........######################..######...",
    "..#############..............######################.######....",
    "...##########...............#######################...##......",
    "....#########..............#########################..........",
    ".....#######...............#######...###############..........",
    "......#####................######....##############...........",
    ".......####...............#########...##...#######............",
    "........##.###...........###########.......#####..............",
    "..........#####..........############.......###....#..........",
    "...........######.........##########.........#.....##.........",
    "...........#######..........#######...................##......",
    "............######...........######..............#######......",
    "............#####............#####..............#########.....",
    ".............####.............###...............#########.....",
    ".............###...............##.................#####...##..",
    ".............##...............................................",
    ".............#................................................",
  ];

  function worldDots() {
    const dots = [];
    WORLD.forEach((line, y) => {
      for (let x = 0; x < line.length; x++) {
        if (line[x] === "#") dots.push('<circle cx="' + (x * 7 + 4) + '" cy="' + (y * 7 + 4) + '" r="1.6"/>');
      }
    });
    return (
      '<svg class="world" viewBox="0 0 438 144" preserveAspectRatio="xMidYMid meet" aria-hidden="true">' +
      '<g class="world-dots">' +
      dots.join("") +
      "</g></svg>"
    );
  }

  // ---------- account, updates and inbox panels ----------

  // Byte sizes as the service counts them (1 MB = 1,000,000 bytes): whole MB below 1 GB, then
  // GB with two decimals, one from 10 GB and none from 100 GB. The unit follows the rounded
  // figure, so 999.6 MB reads "1.00 GB" rather than "1000 MB".
  function formatBytes(n) {
    if (!isNum(n) || n <= 0) return "0 MB";
    const mb = Math.round(n / 1e6);
    if (mb < 1000) return mb + " MB";
    const gb = n / 1e9;
    if (gb >= 99.5) return Math.round(gb) + " GB";
    if (gb >= 9.995) return gb.toFixed(1) + " GB";
    return gb.toFixed(2) + " GB";
  }

  // The credit footer from an account record; `locale` for the expiry date (undefined: the
  // user's own).
  function creditView(acct, locale) {
    const b = (acct && acct.balance) || {};
    const remaining = isNum(b.remaining) && b.remaining > 0 ? b.remaining : 0;
    const total = isNum(b.total) && b.total > 0 ? b.total : 0;
    // Nothing granted: an empty bar, not a division by zero.
    const share = total > 0 ? Math.min(100, (remaining / total) * 100) : 0;
    let detail = "Data remaining";
    if (acct && acct.disabled) {
      // Whatever is left, a disabled account cannot use it.
      detail = "Account disabled";
    } else if (remaining > 0 && isNum(b.next_expiry) && b.next_expiry > 0) {
      const server = isNum(acct.server_time) ? acct.server_time : 0;
      const days = Math.max(0, Math.ceil((b.next_expiry - server) / 86400));
      const date = new Date(b.next_expiry * 1000).toLocaleDateString(locale, { month: "short", day: "numeric" });
      detail = "Expires " + date + " (" + days + (days === 1 ? " day" : " days") + ")";
    }
    return {
      left: remaining > 0 ? formatBytes(remaining) + " left" : "No credit",
      right: total > 0 ? "of " + formatBytes(total) : "",
      pct: Math.round(share * 10) / 10,
      amber: share < 15,
      detail,
      used: "30 days: " + formatBytes(isNum(acct && acct.used_30d) ? acct.used_30d : 0),
    };
  }

  // The message after a redemption; refresh: show "Refresh balance".
  function redeemMessage(res, locale) {
    const grant = (res && res.grant) || {};
    let text;
    if (res && res.already_redeemed) text = "You already redeemed this code. No additional credit was added.";
    else if (isNum(grant.bytes_total) && grant.bytes_total > 0) text = formatBytes(grant.bytes_total) + " added to your account.";
    else text = "Credit added to your account.";
    if (isNum(grant.expires_at) && grant.expires_at > 0) {
      const when = new Date(grant.expires_at * 1000).toLocaleString(locale, {
        year: "numeric",
        month: "short",
        day: "numeric",
        hour: "numeric",
        minute: "2-digit",
      });
      text += " " + (res.already_redeemed ? "Original credit expiry:" : "Credit expires") + " " + when + ".";
    }
    const refresh = !(res && res.account);
    if (refresh) text += " Your balance could not be refreshed. Use Refresh balance to try again.";
    return { text, refresh };
  }

  // ---------- updates ----------

  const DOWNLOADED = ["ready", "downloaded", "verified"];
  const DOWNLOADING = ["downloading", "applying", "verifying"];

  function releasePhase(s) {
    const state = (s && s.state) || "idle";
    const downloaded = DOWNLOADED.includes(state);
    const downloading = DOWNLOADING.includes(state);
    return {
      state,
      downloaded,
      downloading,
      preparing: state === "applying" || state === "verifying",
      installing: state === "installing",
      checking: state === "checking",
      available: !!(s && s.available) || downloaded || downloading,
    };
  }

  // Everything the update badge and dialog show. ctx: {disconnected, busy}.
  function releaseView(s, ctx) {
    s = s || {};
    const p = releasePhase(s);
    const delta = s.download_kind === "delta";
    const total = isNum(s.total) && s.total > 0 ? s.total : 0;
    const received = isNum(s.received) && s.received > 0 ? s.received : 0;
    const v = {
      badge: "",
      version: "",
      summary: "",
      notes: s.notes || "",
      progress: null,
      error: s.error || "",
      main: { text: "Check for updates", disabled: !!ctx.busy, action: "check" },
      cancel: null,
      checkAgain: false,
    };
    if (p.available) {
      v.badge = p.preparing ? "Preparing update..." : p.downloading ? "Downloading..." : p.downloaded ? "Update ready" : "Update available";
    }
    if (p.available) v.version = s.version ? "Kelvor " + s.version : "Update available";
    else if (p.checking) v.version = "Checking for updates";
    else if (v.error) v.version = "Couldn't check for updates";
    else v.version = "You're up to date";

    if (s.portable) {
      if (!p.available && !v.error) v.version = "Portable edition";
      v.summary = "To update, get the latest portable ZIP, quit Kelvor, and replace the app files. Keep your data folder.";
      v.main = { text: "Check for updates", disabled: !!ctx.busy, action: "check" };
      return v;
    }

    if (p.installing) v.summary = "Installing and restarting Kelvor...";
    else if (p.downloaded) {
      if (!ctx.disconnected) v.summary = "Update is ready. Disconnect before installing.";
      else if (!s.can_install) v.summary = "Open the installed Kelvor app to install this update.";
      else v.summary = "Ready to install. Your settings will be kept.";
    } else if (p.state === "applying") v.summary = "Preparing the update using your installed files...";
    else if (p.state === "verifying") v.summary = "Checking the completed update...";
    else if (p.downloading) v.summary = delta ? "Downloading changes in the background." : "Downloading in the background.";
    else if (p.available) {
      const size = total > 0 ? " (" + formatBytes(total) + ")" : "";
      if (delta) v.summary = "Only changes will be downloaded" + size + ".";
      else if (s.download_kind === "full") v.summary = "A full download is needed for this version" + size + ".";
      else v.summary = "Download now and install when you're ready.";
    } else v.summary = "Your apps and settings stay with you.";

    if (p.downloading) {
      const known = !p.preparing && total > 0;
      v.progress = {
        pct: known ? Math.min(100, Math.floor((received / total) * 100)) : null,
        label: known ? Math.min(100, Math.floor((received / total) * 100)) + "%" : "Preparing...",
        sizes: total > 0 ? formatBytes(received) + " / " + formatBytes(total) : formatBytes(received),
      };
      v.cancel = {
        text: p.preparing ? "Cancel update" : "Cancel download",
        disabled: !!ctx.busy || p.state === "verifying",
      };
    }

    let main;
    if (p.installing) main = { text: "Installing...", action: "" };
    else if (p.downloaded) main = { text: "Install and restart", action: "install" };
    else if (p.preparing) main = { text: "Preparing...", action: "" };
    else if (p.downloading) main = { text: "Downloading...", action: "" };
    else if (p.available) main = { text: delta ? "Download changes" : "Download update", action: "download" };
    else main = { text: "Check for updates", action: "check" };
    main.disabled =
      !!ctx.busy || p.installing || p.downloading || (p.downloaded && (!ctx.disconnected || !s.can_install));
    v.main = main;
    v.checkAgain = p.available && !p.downloading && !p.downloaded && !p.installing;
    return v;
  }

  // Window focus asks the service again only when more than 10 s passed since it last did.
  const FOCUS_CHECK_MS = 10000;
  function focusCheckDue(lastMs, nowMs) {
    return !lastMs || nowMs - lastMs > FOCUS_CHECK_MS;
  }

  // ---------- inbox ----------

  // Messages without an expiry or with one still ahead; `now` in Unix seconds.
  function visibleMessages(items, now) {
    return (Array.isArray(items) ? items : []).filter((m) => m && (!isNum(m.expires_at) || m.expires_at === 0 || m.expires_at > now));
  }
  function unreadCount(items, now) {
    return visibleMessages(items, now).filter((m) => !m.read).length;
  }
  function badgeCount(n) {
    return n > 99 ? "99+" : n > 0 ? String(n) : "";
  }
  function bellLabel(n) {
    return n > 0 ? "Notifications, " + n + " unread" : "Notifications";
  }
  // The toast for unread visible messages the page has not seen (`seen`: ids as text, a Set
  // or a list); null when there is none.
  function toastText(items, seen, now) {
    const known = seen instanceof Set ? seen : new Set(seen);
    const fresh = visibleMessages(items, now).filter((m) => !m.read && !known.has(String(m.id)));
    if (fresh.length === 0) return null;
    return fresh.length === 1 ? String(fresh[0].title || "") : fresh.length + " new messages from Kelvor";
  }
  function inboxSummary(items, now) {
    const visible = visibleMessages(items, now);
    return unreadCount(items, now) + " unread \u00b7 " + visible.length + " messages";
  }
  function messageDate(sec, locale) {
    return isNum(sec) && sec > 0 ? new Date(sec * 1000).toLocaleDateString(locale, { month: "short", day: "numeric" }) : "";
  }
  // The earliest expiry still ahead, in Unix seconds (0: none), when the inbox must be drawn
  // again.
  function nextExpiry(items, now) {
    let next = 0;
    for (const m of Array.isArray(items) ? items : []) {
      if (m && isNum(m.expires_at) && m.expires_at > now && (!next || m.expires_at < next)) next = m.expires_at;
    }
    return next;
  }

  // ---- apps ----

  const APP_CATEGORIES = [
    ["", "All apps"],
    ["game", "Games"],
    ["launcher", "Launchers"],
    ["other", "Other"],
  ];
  // An icon is a picture only as a PNG, WebP or Windows icon in Base64, under 2 MiB; anything
  // else (a JPEG, an SVG that could carry script, a huge answer) keeps the initials.
  const ICON_LIMIT = 2 * 1024 * 1024;
  const ICON_URL = /^data:image\/(?:png|webp|x-icon|vnd\.microsoft\.icon);base64,[A-Za-z0-9+/]+={0,2}$/;
  const APP_BUSY_TIP = "Wait for the connection or route test to finish.";

  // The first letters of the first two words, upper case; "App" for a nameless app.
  function appInitials(name) {
    const words = String(name == null ? "" : name).trim().split(/\s+/).filter(Boolean);
    if (!words.length) return "App";
    return words
      .slice(0, 2)
      .map((w) => [...w][0].toUpperCase())
      .join("");
  }

  function iconUsable(data) {
    return typeof data === "string" && data.length < ICON_LIMIT && ICON_URL.test(data);
  }

  // The catalogue and its request counter: only the answer to the newest request may replace
  // the rows, so a slow answer cannot bring back an older list.
  function newCatalogue() {
    return { rows: null, request: 0, loading: false };
  }
  function catalogueRequest(cat) {
    cat.loading = true;
    return ++cat.request;
  }
  // The answer to request `n`: rows, or undefined for a failure (the rows stay). Answers
  // whether it was the newest request's and so was taken.
  function catalogueAnswer(cat, n, rows) {
    if (n !== cat.request) return false;
    cat.loading = false;
    if (rows !== undefined) cat.rows = Array.isArray(rows) ? rows : [];
    return true;
  }

  // The state of a catalogue row, with the app router's live entry for it (while connected).
  // A row the catalogue calls pending stays pending whatever the live entry says: the worker
  // reports only what the running router knows, and an app it does not know in its present
  // form takes effect at the next connect.
  function appState(row, live) {
    const pending = row.pending === true || (!!live && live.pending === true);
    const state = (live && live.state) || row.state || "";
    const running = live && typeof live.running === "boolean" ? live.running : row.running === true;
    if (pending) return { text: "Reconnect required", cls: "amber" };
    if (row.enabled !== true) return { text: "Normal internet", cls: "" };
    if (state === "tunneling") return { text: "Tunneling", cls: "green" };
    if (state === "idle") return { text: "Idle", cls: "green" };
    if (state === "direct") return { text: "Normal internet", cls: "" };
    if (running) return { text: "Waiting for traffic", cls: "" };
    return { text: "Ready when opened", cls: "" };
  }

  // The entries of "Apps using Kelvor": while connected, the apps running or with connections.
  function liveApps(status) {
    if (!status || status.state !== "connected" || !Array.isArray(status.routed_apps)) return [];
    return status.routed_apps.filter(
      (a) => a && typeof a.id === "string" && (a.running !== false || (Number(a.tcp) || 0) + (Number(a.udp) || 0) > 0),
    );
  }
  // An entry of that list reads as the Apps view reads the same state.
  function liveAppState(entry) {
    if (entry.state === "tunneling") return { text: "Tunneling", cls: "green" };
    if (entry.state === "idle") return { text: "Idle", cls: "green" };
    return { text: "Not tunneling", cls: "" };
  }
  function liveEmptyText(conn) {
    if (conn === "connected") return "Open a selected app to see its connection.";
    if (conn === "connecting") return "Preparing your apps...";
    return "Connect, then open a game or app.";
  }

  // The switches of one row. ctx: conn (the connection state), saving (this app's change is
  // in flight), testing (a route test runs; the program refuses changes meanwhile).
  function appSwitches(row, ctx) {
    const moving = ctx.conn === "connecting" || ctx.conn === "disconnecting";
    const disabled = !!ctx.saving || moving || !!ctx.testing;
    const tip = ctx.saving ? "Applying change..." : disabled ? APP_BUSY_TIP : "";
    const launcher = row.category === "launcher";
    return {
      disabled,
      tip,
      launcher,
      downloadsDisabled: disabled || row.enabled !== true || row.downloads_supported !== true,
      downloadsNote: row.downloads_supported === true
        ? "Known download servers only. Unrecognized traffic follows the app switch."
        : "Separate download routing is not available for this launcher yet.",
    };
  }

  function filterApps(rows, search, category) {
    const q = String(search || "").trim().toLowerCase();
    return (rows || []).filter(
      (a) => (!category || a.category === category) && (!q || String(a.name || "").toLowerCase().includes(q)),
    );
  }

  function appsSummary(rows) {
    if (!Array.isArray(rows)) return "Loading apps...";
    return rows.length + " apps \u00b7 " + rows.filter((a) => a.enabled === true).length + " enabled";
  }
  function appsEmptyText(rows) {
    return rows && rows.length ? "No apps match your search." : "No apps found. Add an app to get started.";
  }

  // What "Add app +" says for the id AddApp answered: nothing for a cancelled choice, and
  // "App added." only when the app was not listed before (an executable an app already covers
  // adds nothing).
  function appAddedText(id, before, connected) {
    if (!id) return "";
    const known = (before || []).find((a) => a.id === id);
    if (known) return (known.name || "This app") + " is already in your apps.";
    return "App added." + (connected ? " Reconnect to apply its routing." : "");
  }

  // ---- updates ----

  // Why a downloaded update cannot be installed now, or "" when it can. A copy that cannot
  // install at all says so first: disconnecting would not help it.
  function installBlocked(release, conn) {
    if (release && release.can_install === false) return "Open the installed Kelvor app to install this update.";
    if (conn !== "disconnected") return "Update is ready. Disconnect before installing.";
    return "";
  }

  return {
    DASH,
    MODES,
    MODE_TEXT,
    COUNTRIES,
    SERVERS,
    STATES,
    CHART,
    OLD_TEST_REASON,
    escapeHtml,
    serverName,
    serverCountry,
    countryName,
    normalMode,
    idParts,
    exitOf,
    exitTitle,
    pathHops,
    selectLabel,
    hasSamples,
    formatPing,
    formatLoss,
    formatJitter,
    tilesTooltip,
    routeChip,
    stateTitle,
    formatSession,
    formatRate,
    suggestionText,
    newHistory,
    addTrafficPoint,
    resetHistory,
    seriesRuns,
    chartGeometry,
    chartPaths,
    linePath,
    closeArea,
    chartDescription,
    rowMode,
    rowFitsMode,
    rowsForMode,
    bestRow,
    validTest,
    msCell,
    rowTag,
    rowRtt,
    testDetails,
    expireRows,
    mergeRows,
    entryNames,
    listStatus,
    formatRemaining,
    progressView,
    flagSvg,
    compassSvg,
    hopsHtml,
    worldDots,
    formatBytes,
    creditView,
    redeemMessage,
    releasePhase,
    releaseView,
    focusCheckDue,
    visibleMessages,
    unreadCount,
    badgeCount,
    bellLabel,
    toastText,
    inboxSummary,
    messageDate,
    nextExpiry,
    APP_CATEGORIES,
    appInitials,
    iconUsable,
    newCatalogue,
    catalogueRequest,
    catalogueAnswer,
    appState,
    liveApps,
    liveAppState,
    liveEmptyText,
    appSwitches,
    filterApps,
    appsSummary,
    appsEmptyText,
    appAddedText,
    installBlocked,
  };
})();
