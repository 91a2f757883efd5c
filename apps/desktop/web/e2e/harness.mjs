// Shared set-up of the browser tests: the built pages on 127.0.0.1 and Debian's Chromium.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "../scripts/static-server.mjs";

export const dist = fileURLToPath(new URL("../../dist", import.meta.url));

// Timing goals are held exactly by `scripts/bench`; the test run, which shares
// a small machine with everything else, allows VELM_PERF_SLACK times the goal
// so that only a gross regression fails it. The figures are printed either way.
const slack = Number(process.env.VELM_PERF_SLACK) || 1;
export function perfBudget(ms) {
  return ms * slack;
}

export async function openHarness() {
  const server = await startStaticServer(dist);
  const profile = mkdtempSync(join(tmpdir(), "velm-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELM_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    url: server.url,
    context,
    /** A fresh page with console errors collected. */
    async page(path) {
      const page = await context.newPage();
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(String(e)));
      if (path) await page.goto(server.url + path);
      return page;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Bundles a benchmark entry into one minified script (a global `name`) and returns its text. */
export async function bundleScript({ entry, name, define }) {
  // Loaded here so the tests that bundle nothing do not pay for loading Vite.
  const { build } = await import("vite");
  const outDir = mkdtempSync(join(tmpdir(), "velm-bench-"));
  try {
    await build({
      configFile: false,
      logLevel: "silent",
      define,
      build: { outDir, minify: true, lib: { entry: fileURLToPath(entry), formats: ["iife"], name, fileName: () => "bundle.js" } },
    });
    return readFileSync(join(outDir, "bundle.js"), "utf8");
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}
