// The page checks in both engines that show the pages: Chromium, which the other browser tests
// use, and WebKitGTK, which the desktop program shows them in.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";
import { PAGES, pageProblems, readyScript } from "./pageChecks.mjs";
import { openWebKit, WEBDRIVER, webkitAvailable } from "./webkit.mjs";

// Set VELM_PAGE_SHOTS to a folder to keep a screenshot of every page from each engine.
const shots = process.env.VELM_PAGE_SHOTS;
const shotName = (engine, path) => join(shots, `${engine}-${path.replace(/[^a-z0-9]+/gi, "_").replace(/^_|_$/g, "")}.png`);
// A page state's name in failures and screenshot names.
const stateName = ({ path, size, state }) => `${path} at ${size.width}x${size.height}${state ? ` with ${state}` : ""}`;
const checkScript = `return (${pageProblems.toString()})()`;
// Resolves once the page has painted what it drew, so a screenshot shows it.
const NEXT_FRAMES = "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))";

let h;
before(async () => {
  h = await openHarness();
  if (shots) mkdirSync(shots, { recursive: true });
});
after(async () => h?.close());

test("every page passes the page checks in Chromium", async () => {
  const page = await h.page();
  const found = [];
  for (const entry of PAGES) {
    const { path, ready, size, steps = [] } = entry;
    await page.setViewportSize(size);
    // A state reached by steps starts from a fresh page, not from the one before with its hash changed.
    if (steps.length > 0) await page.goto("about:blank");
    await page.goto(h.url + path);
    await page.waitForFunction(new Function(readyScript(ready)));
    for (const [act, then] of steps) {
      await page.evaluate(new Function(act));
      await page.waitForFunction(new Function(readyScript(then)));
    }
    await page.evaluate(new Function(NEXT_FRAMES));
    const state = stateName(entry);
    for (const problem of await page.evaluate(new Function(checkScript))) found.push(`${state}: ${problem}`);
    if (shots) await page.screenshot({ path: shotName("chromium", state) });
  }
  assert.deepEqual(found, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("every page passes the page checks in WebKitGTK", async () => {
  assert.ok(webkitAvailable(), `${WEBDRIVER} is missing: scripts/setup installs webkit2gtk-driver`);
  const webkit = await openWebKit();
  try {
    const found = [];
    for (const entry of PAGES) {
      const { path, ready, size, steps = [] } = entry;
      const state = stateName(entry);
      if (steps.length > 0) await webkit.goto("about:blank", size);
      await webkit.goto(h.url + path, size);
      await webkit.waitFor(`${path} drawn`, readyScript(ready));
      for (const [act, then] of steps) {
        await webkit.run(act);
        await webkit.waitFor(`${state}: ${then} drawn`, readyScript(then));
      }
      await webkit.run(NEXT_FRAMES);
      for (const problem of await webkit.run(checkScript)) found.push(`${state}: ${problem}`);
      if (shots) writeFileSync(shotName("webkit", state), await webkit.screenshot());
    }
    assert.deepEqual(found, []);
  } finally {
    await webkit.close();
  }
});
