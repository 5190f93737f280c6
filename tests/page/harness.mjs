// The browser tests' world: the devservice program on loopback, the real Kelvor.exe with its
// headless shell pointed at it, and Debian's Chromium (driven by playwright-core) showing the
// page from Kelvor's bridge. Everything lives in a fresh temporary folder; close() ends the
// processes this harness started, by their own process ids, and removes the folder.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const BIN = path.join(process.env.KELVOR_BINARY_DIR || path.resolve("build"), "bin");
const CHROMIUM = process.env.KELVOR_CHROMIUM || "/usr/bin/chromium";
// A folder to serve the page's files from instead of the program's built-in copies.
const PAGE_DIST = process.env.KELVOR_PAGE_DIST || "";

// The window shell's size.
export const WIDTH = 524;
export const HEIGHT = 860;

// Where screenshots go: KELVOR_PAGE_SCREENSHOTS, else a folder in the build tree.
export const SHOTS =
  process.env.KELVOR_PAGE_SCREENSHOTS ||
  path.join(process.env.KELVOR_BINARY_DIR || path.resolve("build"), "page-screenshots");

// Resolves with the first line of `child`'s output that `match` accepts; rejects when the
// process ends first or nothing comes within `ms`.
export function waitForLine(child, match, ms, what) {
  return new Promise((resolve, reject) => {
    let buffered = "";
    const timer = setTimeout(() => done(new Error(what + ": no sign of life within " + ms + " ms\n" + buffered)), ms);
    const onData = (chunk) => {
      buffered += chunk.toString();
      for (const line of buffered.split("\n")) {
        if (match(line)) return done(null, line);
      }
    };
    const onExit = (code) => done(new Error(what + " ended with " + code + "\n" + buffered));
    const onError = (e) => done(new Error(what + ": " + e.message));
    function done(err, line) {
      clearTimeout(timer);
      child.stdout.off("data", onData);
      child.stderr.off("data", onData);
      child.off("exit", onExit);
      child.off("error", onError);
      err ? reject(err) : resolve(line);
    }
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", onExit);
    child.on("error", onError);
  });
}

// Resolves once `file` holds a JSON object (written atomically by its owner).
export async function waitForJsonFile(file, child, ms, what) {
  const deadline = performance.now() + ms;
  const dir = path.dirname(file);
  for (;;) {
    try {
      const j = JSON.parse(fs.readFileSync(file, "utf8"));
      if (j && typeof j === "object") return j;
    } catch {
      // not there yet
    }
    if (child.exitCode !== null) throw new Error(what + " ended with " + child.exitCode);
    if (performance.now() > deadline) throw new Error(what + ": " + file + " did not appear");
    // Wake on any change in the folder, or after a short while at the latest.
    await new Promise((resolve) => {
      const w = fs.watch(dir, () => {
        w.close();
        resolve();
      });
      setTimeout(() => {
        w.close();
        resolve();
      }, 100);
    });
  }
}

export function stop(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

const live = new Set();
// A test that dies half-way must not leave its programs behind.
process.on("exit", () => {
  for (const child of live) {
    if (child.exitCode === null) child.kill("SIGKILL");
  }
});

// Waits until fn's answer satisfies want (a value or a predicate), asking again every 50 ms;
// fails with the last answer after ms. The monotonic clock keeps a step of the wall clock from
// ending a wait early.
export async function waitFor(fn, want, what, ms = 15000) {
  const ok = typeof want === "function" ? want : (v) => JSON.stringify(v) === JSON.stringify(want);
  const deadline = performance.now() + ms;
  let got;
  for (;;) {
    got = await fn();
    if (ok(got)) return got;
    if (performance.now() > deadline) throw new Error(what + ": last " + JSON.stringify(got));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export class World {
  // world: the service's seed (invites, codes); plan: the routing plan it serves; exits: the
  // service's WireGuard exit peers (only inside a lab namespace, where their addresses exist).
  // files(root): writes what the program should find on disk (apps, libraries) before it
  // starts; env: more of the program's environment, or a function of the root giving it.
  static async start({ world, plan, exits, files, env } = {}) {
    const w = new this();
    w.root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvor-page-"));
    try {
      if (files) await files(w.root);
      await w.startService(world, plan, exits);
      await w.startKelvor(typeof env === "function" ? env(w.root) : env);
      await w.startBrowser();
    } catch (e) {
      await w.close();
      throw e;
    }
    return w;
  }

  async startService(world, plan, exits) {
    const args = [
      "--state", path.join(this.root, "service.json"),
      "--server-json", path.join(this.root, "server.json"),
      "--info", path.join(this.root, "info.json"),
      "--endpoints", "2",
      "--hash-iterations", "10000",
    ];
    if (world) {
      fs.writeFileSync(path.join(this.root, "world.json"), JSON.stringify(world));
      args.push("--world", path.join(this.root, "world.json"));
    }
    this.exits = exits;
    if (exits) {
      fs.writeFileSync(path.join(this.root, "exits.json"), JSON.stringify({ exits }));
      args.push("--exits", path.join(this.root, "exits.json"));
    }
    const env = { ...process.env };
    if (plan) {
      env.KELVOR_DEVSERVICE_PLAN = path.join(this.root, "plan.json");
      fs.writeFileSync(env.KELVOR_DEVSERVICE_PLAN, JSON.stringify(plan));
    }
    this.service = spawn(path.join(BIN, "devservice"), args, { env, stdio: ["ignore", "pipe", "pipe"] });
    live.add(this.service);
    await waitForLine(this.service, (l) => l.includes("devservice: ready"), 30000, "devservice");
    this.info = JSON.parse(fs.readFileSync(path.join(this.root, "info.json"), "utf8"));
  }

  // Replaces the routing plan the service serves; it reads the file on every request, so the
  // next plan download sees the new one.
  servePlan(plan) {
    const file = path.join(this.root, "plan.json");
    fs.writeFileSync(file + ".new", JSON.stringify(plan));
    fs.renameSync(file + ".new", file);
  }

  async startKelvor(extraEnv = {}) {
    const r = this.root;
    const run = path.join(r, "run");
    fs.mkdirSync(run, { mode: 0o700 });
    const env = {
      ...process.env,
      LOCALAPPDATA: path.join(r, "local"),
      APPDATA: path.join(r, "roaming"),
      PROGRAMDATA: path.join(r, "programdata"),
      ProgramFiles: path.join(r, "programfiles"),
      TEMP: r,
      XDG_RUNTIME_DIR: run,
      KELVOR_PORTABLE: "1",
      KELVOR_DEV_SHELL: "headless",
      KELVOR_DEV_BRIDGE_FILE: path.join(r, "bridge.json"),
      KELVOR_DEV_SERVER_JSON: path.join(r, "server.json"),
      ...extraEnv,
      // What a world of its own adds (a desktop session, an installed copy's settings).
      ...this.kelvorEnv,
    };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    this.kelvorLog = path.join(r, "kelvor-stderr.txt");
    const log = fs.openSync(this.kelvorLog, "w");
    this.kelvor = spawn(this.kelvorExe || path.join(BIN, "Kelvor.exe"), [], { env, stdio: ["ignore", log, log] });
    fs.closeSync(log);
    live.add(this.kelvor);
    this.bridge = await waitForJsonFile(env.KELVOR_DEV_BRIDGE_FILE, this.kelvor, 30000, "Kelvor.exe");
  }

  async startBrowser() {
    this.context = await chromium.launchPersistentContext(path.join(this.root, "browser"), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: WIDTH, height: HEIGHT },
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.errors = [];
    this.page.on("pageerror", (e) => this.errors.push(e.message));
  }

  // Opens the page from the bridge, with a clock the test can move forward (clock: false keeps
  // the browser's own, for measurements).
  async open({ clock = true } = {}) {
    if (clock) await this.page.clock.install();
    if (PAGE_DIST) await this.servePageFrom(PAGE_DIST);
    // Test-only: events named in window.__heldEvents do not reach the page's listeners, so a test
    // that hands its own records to the page is not overtaken by the program's real ones.
    await this.page.addInitScript(() => {
      const add = EventSource.prototype.addEventListener;
      EventSource.prototype.addEventListener = function (name, fn, ...rest) {
        const held = (ev) => {
          if (window.__heldEvents && window.__heldEvents.has(name)) return;
          fn.call(this, ev);
        };
        return add.call(this, name, held, ...rest);
      };
    });
    await this.page.goto(this.bridge.url);
    await this.page.waitForFunction(() => typeof page === "object" && page.screen !== "");
  }

  // Serves the page's own files (index.html with the program's bridge configuration put in,
  // the style sheet and the scripts) from `dir` instead of the copies built into the program,
  // so a page can be tried, or two versions measured, over the same program.
  async servePageFrom(dir) {
    const p = this.page;
    await p.route(/\/(index\.html)?(\?.*)?$/, async (route) => {
      const res = await route.fetch();
      const served = await res.text();
      const bridge = served.match(/<script id="kelvor-bridge"[^>]*>[^<]*<\/script>/);
      const body = fs.readFileSync(path.join(dir, "index.html"), "utf8").replace("<!--kelvor-bridge-->", bridge[0]);
      await route.fulfill({ response: res, body });
    });
    const files = fs.readdirSync(dir).filter((name) => /\.(css|js)$/.test(name));
    for (const name of files) {
      const type = name.endsWith(".css") ? "text/css" : "text/javascript";
      await p.route("**/" + name, (route) => route.fulfill({ path: path.join(dir, name), contentType: type }));
    }
  }

  // A request to the service's administration listener.
  async admin(pathname, body) {
    const res = await fetch(this.info.admin + pathname, {
      method: body === undefined ? "GET" : "POST",
      headers: { Authorization: "Bearer " + this.info.admin_token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error("admin " + pathname + ": " + res.status);
    return res.json();
  }

  // A bound operation of the program, called on the bridge as the page calls it.
  async call(method, ...args) {
    const res = await fetch(new URL("/bridge/call", this.bridge.url), {
      method: "POST",
      headers: { Authorization: "Bearer " + this.bridge.secret, "Content-Type": "application/json" },
      body: JSON.stringify({ method, args }),
    });
    const j = await res.json();
    if (j.error) throw new Error(method + ": " + j.error);
    return j.result;
  }

  async shot(name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    // Transitions finished and the turning ring stopped, so each picture shows the settled state.
    await this.page.screenshot({ path: path.join(SHOTS, name + ".png"), animations: "disabled" });
  }

  async close() {
    if (this.context) await this.context.close().catch(() => {});
    // A tunnel left up by a failed test goes with the program's own Disconnect; the lab ends
    // whatever is still in its namespace after that.
    if (this.exits && this.bridge) await this.call("Disconnect").catch(() => {});
    await stop(this.kelvor);
    await stop(this.service);
    live.delete(this.kelvor);
    live.delete(this.service);
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }
}
