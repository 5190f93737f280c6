// The page by keyboard alone, on the real program: every visible control is reached with Tab,
// works with Enter or Space, and shows where the focus is.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { World } from "./harness.mjs";
import { PLAN } from "./plan.mjs";

let w;
let p;
before(async () => {
  w = await World.start({ world: { invites: [{ code: "INV-K" }] }, plan: PLAN });
  await w.open();
  p = w.page;
});
after(async () => {
  if (w) {
    assert.deepEqual(w.errors, [], "script errors on the page");
    await w.close();
  }
});

const focused = () => p.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  return { key: el.id || el.getAttribute("aria-label") || el.textContent.trim(), outline: getComputedStyle(el).outlineStyle };
});

// Every control a user can operate in `scope`: visible and enabled.
const controls = (scope) => p.evaluate((s) => {
  const root = document.querySelector(s);
  return [...root.querySelectorAll("button, input, select, summary")]
    .filter((el) => !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden")
    .map((el) => el.id || el.getAttribute("aria-label") || el.textContent.trim());
}, scope);

// Tabs through the page until the focus comes round again; returns what was reached, and
// checks that each focused control draws a focus ring.
async function tabCycle(limit = 80) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await p.keyboard.press("Tab");
    const f = await focused();
    if (!f) continue;
    if (seen.includes(f.key)) break;
    assert.notEqual(f.outline, "none", "focus ring on " + f.key);
    seen.push(f.key);
  }
  return seen;
}

const sorted = (a) => [...a].sort();

// Waits until `pred` holds in the page (polled from here: the page's own timers run on the
// test's clock).
async function until(pred, arg) {
  const deadline = Date.now() + 10000;
  while (!(await p.evaluate(pred, arg))) {
    if (Date.now() > deadline) assert.fail("timed out waiting for " + pred);
    await new Promise((r) => setTimeout(r, 30));
  }
}

test("sign-in by keyboard", async () => {
  const want = [...(await controls("#titlebar")), ...(await controls("#signin"))];
  const reached = await tabCycle();
  assert.deepEqual(sorted(reached), sorted(want));

  // Arrow keys move between the tabs; typing and Enter sign up.
  await p.focus("#tab-login");
  await p.keyboard.press("ArrowRight");
  assert.equal(await p.getAttribute("#tab-signup", "aria-selected"), "true");
  await p.focus("#f-user");
  await p.keyboard.type("kim");
  await p.keyboard.press("Tab");
  await p.keyboard.type("password-k");
  await p.keyboard.press("Tab");
  await p.keyboard.type("password-k");
  await p.keyboard.press("Tab");
  await p.keyboard.type("INV-K");
  await p.keyboard.press("Enter");
  await p.waitForSelector("#main:not([hidden])");
  // The focus does not stay behind on the hidden form: it is on the power button.
  await until(() => document.activeElement && document.activeElement.id === "power");
  assert.equal((await focused()).key, "power");
});

test("main screen by keyboard", async () => {
  const want = [...(await controls("#titlebar")), ...(await controls("#main"))];
  const reached = await tabCycle();
  assert.deepEqual(sorted(reached), sorted(want));

  // Space presses a mode button.
  await p.focus('.mode[data-mode="direct"]');
  await p.keyboard.press("Space");
  await until(() => document.querySelector('.mode[data-mode="direct"]').getAttribute("aria-pressed") === "true");
  // The new mode's routes load; the buttons wait for that.
  await until(() => !page.switching && !page.loading);
  await p.focus('.mode[data-mode="iran"]');
  await p.keyboard.press(" ");
  await until(() => page.mode === "iran" && !page.switching);

  // Arrow keys and End move between the view tabs.
  await p.focus("#tab-connection");
  await p.keyboard.press("End");
  assert.equal(await p.getAttribute("#tab-apps", "aria-selected"), "true");
  assert.equal(await p.isVisible("#view-apps"), true);
  await p.keyboard.press("ArrowLeft");
  assert.equal(await p.isVisible("#view-connection"), true);

  // Enter opens the account menu at its first item; arrows move; Escape closes it.
  await p.focus("#account-btn");
  await p.keyboard.press("Enter");
  assert.equal((await focused()).key, "m-redeem");
  await p.keyboard.press("ArrowDown");
  assert.equal((await focused()).key, "m-refresh");
  await p.keyboard.press("Escape");
  assert.equal(await p.isVisible("#account-menu"), false);
  assert.equal((await focused()).key, "account-btn");
  // Tab out of the menu closes it.
  await p.keyboard.press("Enter");
  await p.focus("#m-quit");
  await p.keyboard.press("Tab");
  assert.equal(await p.isVisible("#account-menu"), false);
  assert.notEqual((await focused()).key, "m-quit");
});

test("Servers dialog by keyboard", async () => {
  await p.focus("#more-btn");
  await p.keyboard.press("Enter");
  await until(() => document.querySelectorAll("#route-list .row .select").length === 6 && !page.loading);
  const want = await controls("#servers");
  const reached = await tabCycle();
  // The dialog is modal: Tab stays inside it and reaches each of its controls.
  assert.deepEqual(sorted(reached.filter((k) => want.includes(k))), sorted(want));
  const outside = reached.filter((k) => !want.includes(k));
  assert.deepEqual(outside, []);

  // A test run disables "Test all servers" under the focus: the focus waits in the dialog, not
  // on the page's body, and is back on the button when the run ends. The plan is held back so
  // the run is still going when the focus is looked at.
  await w.admin("/admin/faults", { endpoint: -1, path: "/api/plan", mode: "slow", delay_ms: 1500, times: 0 });
  try {
    await p.focus("#test-all");
    await p.keyboard.press("Enter");
    const during = await p.evaluate(() => [page.loadingTest, document.activeElement.id]);
    assert.deepEqual(during, [true, "servers"]);
  } finally {
    await w.admin("/admin/faults/clear", {});
  }
  await until(() => !page.loading);
  assert.equal((await focused()).key, "test-all");

  // Enter on a row's button selects it.
  await p.focus('.row[data-id="respina>france"] .select');
  await p.keyboard.press("Enter");
  await until(() => page.selected === "respina>france" && !page.saving);
  assert.equal(await p.innerText('.row[data-id="respina>france"] .select'), "Selected");
  await p.keyboard.press("Escape");
  assert.equal(await p.locator("#servers").evaluate((d) => d.open), false);
});
