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
  for (const { path, ready, size } of PAGES) {
    await page.setViewportSize(size);
    await page.goto(h.url + path);
    await page.waitForFunction(new Function(readyScript(ready)));
    for (const problem of await page.evaluate(new Function(checkScript))) found.push(`${path}: ${problem}`);
    if (shots) await page.screenshot({ path: shotName("chromium", path) });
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
    for (const { path, ready, size } of PAGES) {
      await webkit.goto(h.url + path, size);
      await webkit.waitFor(`${path} drawn`, readyScript(ready));
      await webkit.run(NEXT_FRAMES);
      for (const problem of await webkit.run(checkScript)) found.push(`${path}: ${problem}`);
      if (shots) writeFileSync(shotName("webkit", path), await webkit.screenshot());
    }
    assert.deepEqual(found, []);
  } finally {
    await webkit.close();
  }
});
