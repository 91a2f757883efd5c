import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { bundleScript, openHarness, perfBudget } from "./harness.mjs";

let h;
let bench;
before(async () => {
  h = await openHarness();
  bench = await bundleScript({ entry: new URL("./bench/segments.ts", import.meta.url), name: "bench" });
});
after(async () => {
  await h?.close();
});

test("the session store merges 1000 segment events under 2 ms each at the 99th percentile", async () => {
  const page = await h.page("/?clean");
  await page.addScriptTag({ content: bench });
  const times = await page.evaluate(() => window.runSegmentBench(1000));
  const sorted = [...times].sort((a, b) => a - b);
  const p99 = sorted[Math.floor(sorted.length * 0.99)];
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`segment merge: median ${median.toFixed(3)} ms, p99 ${p99.toFixed(3)} ms, max ${sorted.at(-1).toFixed(3)} ms`);
  assert.ok(p99 < perfBudget(2), `p99 ${p99} ms`);
  await page.close();
});
