// A world for the account, update and inbox panels: the harness's world plus a desktop session
// (a private session bus with a notification service and a status-notifier watcher, the
// desktop companion running as an unprivileged user), an installed copy of Kelvor.exe of
// build 13 that may install updates, and a build 14 published by the service. The processes
// the installed copy starts for itself after an update are ended by their process ids at close.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BIN, World, stop, waitForJsonFile, waitForLine } from "./harness.mjs";

const TESTS = path.join(path.dirname(BIN), "tests");
const DESKTOP_USER = "nobody";

// The desktop's side of the session bus: prints what it is shown ("notify ID TITLE|BODY",
// "item NAME") and acts on commands ("click ID" clicks a notice).
class BusPeer {
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    let buf = "";
    child.stdout.on("data", (chunk) => {
      buf += chunk.toString();
      let nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        this.lines.push(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        this.wake();
      }
    });
  }
  wake() {
    for (const w of [...this.waiters]) w();
  }
  // The next line that starts with `prefix` and that `match` accepts (lines before it are
  // passed over).
  expect(prefix, ms = 60000, match = () => true) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error("bus peer: no line starting with " + prefix)), ms);
      const look = () => {
        while (this.lines.length) {
          const l = this.lines.shift();
          if (l.startsWith(prefix) && match(l)) return done(null, l);
        }
      };
      const done = (err, line) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== look);
        err ? reject(err) : resolve(line);
      };
      this.waiters.push(look);
      look();
    });
  }
  async command(cmd) {
    this.child.stdin.write(cmd + "\n");
    await this.expect("done " + cmd.split(" ")[0]);
  }
}

export class PanelWorld extends World {
  // release: {version, notes, faults} of build 14, made from this build's Kelvor.exe; files:
  // what the program finds on disk (the harness's).
  static async start({ world, release, files } = {}) {
    PanelWorld.nextRelease = release;
    try {
      return await super.start({ world, files });
    } finally {
      PanelWorld.nextRelease = undefined;
    }
  }

  async startService(world, plan, exits) {
    // The root must be reachable by the companion, which runs as another user.
    fs.chmodSync(this.root, 0o755);
    await this.startDesktopSession();
    const programs = path.join(this.root, "programfiles", "Kelvor");
    fs.mkdirSync(programs, { recursive: true });
    this.installed = path.join(programs, "Kelvor.exe");
    fs.copyFileSync(path.join(BIN, "Kelvor.exe"), this.installed);
    fs.chmodSync(this.installed, 0o755);
    this.catalogue = path.join(this.root, "releases.json");
    fs.writeFileSync(this.catalogue, JSON.stringify({ none: true }));
    process.env.KELVOR_DEVSERVICE_RELEASES = this.catalogue;
    try {
      await super.startService(world, plan, exits);
    } finally {
      delete process.env.KELVOR_DEVSERVICE_RELEASES;
    }
    if (PanelWorld.nextRelease) this.publish(PanelWorld.nextRelease);
    this.kelvorExe = this.installed;
    this.kelvorEnv = {
      KELVOR_PORTABLE: undefined,
      KELVOR_DEV_BUILD: "13",
      KELVOR_DEV_RELEASE_KEY: this.info.release_key,
      KELVOR_DEV_DESKTOP_USER: DESKTOP_USER,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
    };
  }

  // Build 14: this build's program with a few bytes more, downloaded in full.
  publish({ version = "1.6.2", notes = "", faults = {} }) {
    const artifact = path.join(this.root, "kelvor-14.exe");
    if (!fs.existsSync(artifact)) {
      fs.copyFileSync(path.join(BIN, "Kelvor.exe"), artifact);
      fs.appendFileSync(artifact, "\nkelvor test build 14\n");
    }
    this.artifactSize = fs.statSync(artifact).size;
    const cat = { build: 14, version, notes, artifact, bases: [], faults };
    fs.writeFileSync(this.catalogue + ".new", JSON.stringify(cat));
    fs.renameSync(this.catalogue + ".new", this.catalogue);
  }

  async startDesktopSession() {
    const conf = path.join(this.root, "bus.conf");
    fs.writeFileSync(
      conf,
      '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
        '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
        "<busconfig><type>session</type><listen>unix:path=" +
        path.join(this.root, "bus") +
        '</listen><auth>EXTERNAL</auth><policy context="default"><allow user="*"/>' +
        '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
        '<allow own="*"/></policy></busconfig>\n',
    );
    this.bus = spawn("/usr/bin/dbus-daemon", ["--nofork", "--print-address=1", "--config-file=" + conf], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.busAddress = (await waitForLine(this.bus, (l) => l.startsWith("unix:"), 10000, "dbus-daemon")).trim();
    const peer = spawn(path.join(TESTS, "desktop_bus_peer"), [], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.busAddress },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.peer = new BusPeer(peer);
    await this.peer.expect("ready", 10000);
  }

  // After an installation the helper starts the new program; the page is opened anew from the
  // bridge file that program writes.
  async reopenAfterInstall() {
    await waitForJsonFile(path.join(this.root, "bridge.json"), { exitCode: null }, 120000, "updated Kelvor.exe").then(
      (b) => (this.bridge = b),
    );
    await this.page.goto(this.bridge.url);
    await this.page.waitForFunction(() => typeof page === "object" && page.screen !== "");
  }

  // Process ids of every program running from this world's folder (the installed copy the
  // helper started, its companion).
  processesUnder() {
    const pids = [];
    for (const d of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(d)) continue;
      try {
        if (fs.readlinkSync(path.join("/proc", d, "exe")).startsWith(this.root + "/")) pids.push(Number(d));
      } catch {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async close() {
    // The installed copy, the one the helper started after an update and their companions,
    // by their process ids; then what the harness started.
    for (let round = 0; round < 100; round++) {
      const pids = this.processesUnder();
      if (pids.length === 0) break;
      for (const pid of pids) {
        try {
          process.kill(pid, round < 50 ? "SIGTERM" : "SIGKILL");
        } catch {
          // already gone
        }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    if (this.peer) await stop(this.peer.child);
    await stop(this.bus);
    await super.close();
  }
}
