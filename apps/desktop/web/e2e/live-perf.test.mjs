import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { bundleScript, openHarness, perfBudget } from "./harness.mjs";

let h;
let bench;
before(async () => {
  h = await openHarness();
  bench = await bundleScript({
    entry: new URL("./bench/live.tsx", import.meta.url),
    name: "liveBench",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
  });
});
after(async () => {
  await h?.close();
});

// Best of three runs, so that a busy machine (other jobs on the same cores) does not decide the figure.
const RUNS = 3;

test("the live page with 1000 lines shows each segment event within one frame at the 95th percentile", async () => {
  let best = null;
  for (let run = 0; run < RUNS && !(best && best.p95 < perfBudget(16)); run++) {
    // The main page's styles make the layout the real one; the bench draws its own live page over it.
    const page = await h.page("/?clean&lang=en#/meetings");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addScriptTag({ content: bench });
    const times = await page.evaluate(() => window.liveBench.runLiveBench(800));
    assert.deepEqual(page.errors, []);
    await page.close();
    const sorted = [...times].sort((a, b) => a - b);
    const figures = { p95: sorted[Math.floor(sorted.length * 0.95)], median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) };
    if (!best || figures.p95 < best.p95) best = figures;
  }
  console.log(`live page segment render: median ${best.median.toFixed(2)} ms, p95 ${best.p95.toFixed(2)} ms, max ${best.max.toFixed(2)} ms`);
  assert.ok(best.p95 < perfBudget(16), `p95 ${best.p95} ms`);
});
