import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { openHarness, perfBudget } from "./harness.mjs";

let h;
let outDir;
before(async () => {
  h = await openHarness();
  outDir = mkdtempSync(join(tmpdir(), "velm-bench-"));
  await build({
    configFile: false,
    logLevel: "silent",
    build: {
      outDir,
      minify: true,
      lib: { entry: fileURLToPath(new URL("./bench/segments.ts", import.meta.url)), formats: ["iife"], name: "bench", fileName: () => "bench.js" },
    },
  });
});
after(async () => {
  await h?.close();
  rmSync(outDir, { recursive: true, force: true });
});

test("the session store merges 1000 segment events under 2 ms each at the 99th percentile", async () => {
  const page = await h.page("/?clean");
  await page.addScriptTag({ content: readFileSync(join(outDir, "bench.js"), "utf8") });
  const times = await page.evaluate(() => window.runSegmentBench(1000));
  const sorted = [...times].sort((a, b) => a - b);
  const p99 = sorted[Math.floor(sorted.length * 0.99)];
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`segment merge: median ${median.toFixed(3)} ms, p99 ${p99.toFixed(3)} ms, max ${sorted.at(-1).toFixed(3)} ms`);
  assert.ok(p99 < perfBudget(2), `p99 ${p99} ms`);
  await page.close();
});
