import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

async function seriousViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => {
    // The preview's developer panel and meeting-window backdrop are not part of the product's pages.
    const r = await window.axe.run({ exclude: [[".dev-panel"], [".dev-toggle"], [".stage-host"]] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return result;
}

const Q = "lang=en&clean&platform=linux";
const pages = [
  ["home", `/?${Q}`, ".stage-card", [1280, 800]],
  ["live, wide", `/?${Q}&session=live#/live`, ".live-card", [1280, 800]],
  ["live, narrow", `/?${Q}&session=live#/live`, ".live-card", [400, 600]],
  ["summary", `/?${Q}#/meetings/__first__/summary`, ".notes-block", [1280, 800]],
  ["sign-in", `/?${Q}&account=signedOut`, ".signin-card", [1280, 800]],
  ["sign-in waiting", `/?${Q}&account=waiting`, ".signin-code", [1280, 800]],
  ["overlay", `/overlay.html?${Q}&controls=shown`, ".overlay-line", [820, 400]],
  ["tray", `/tray.html?${Q}`, ".tray-page", [500, 800]],
];

test("the shell's pages have no serious or critical accessibility violations", async () => {
  let firstMeeting = null;
  const failures = [];
  for (const [name, path, ready, [width, height]] of pages) {
    const page = await h.page();
    await page.setViewportSize({ width, height });
    if (path.includes("__first__")) {
      await page.goto(`${h.url}/?${Q}`);
      firstMeeting ??= (await page.locator(".recent-item").first().getAttribute("href")).replace(/^#\/meetings\//, "");
    }
    await page.goto(h.url + path.replace("__first__", firstMeeting));
    await page.locator(ready).first().waitFor();
    const found = await seriousViolations(page);
    if (found.length) failures.push(`${name}: ${found.join("; ")}`);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
  assert.deepEqual(failures, []);
});

test("the live page's controls are reached with Tab and its menus work from the keyboard", async () => {
  const page = await h.page(`/?${Q}&session=live#/live`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator(".live-card").first().waitFor();
  const names = new Set();
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    names.add(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim()));
  }
  for (const name of ["More", "Mute", "End translation"]) assert.ok(names.has(name), `${name} reached: ${[...names].join(" | ")}`);
  await page.getByRole("button", { name: "More" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("menu", { name: "More" }).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("menu").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "More");
  await page.close();
});
